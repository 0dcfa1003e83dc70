// Sounds: WAV files played through the desktop's player (pw-play, paplay or aplay, the
// first found along PATH). No player, or a file that is not a plain PCM WAV, means
// silence, never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct S_WAV_SOUND {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;  // 8, 16, 24 or 32 (integer PCM)
    size_t data_offset = 0;
    size_t data_size = 0;  // whole frames only
};

// Reads the format and sample data of a PCM WAV image; false for anything else.
bool parse_wav(const std::vector<uint8_t>& image, S_WAV_SOUND* sound);

// The player's command line for the file (program path first); empty without a player.
std::vector<std::string> sound_player_command(const std::string& path);

// Plays a WAV file to its end; returns at once when it is missing, not plain PCM or no
// player is there. A player still busy a short while after the sound's length is ended.
// True when the player played it to its end.
bool play_wav_file(const std::string& path);
