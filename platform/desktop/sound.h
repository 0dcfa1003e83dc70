// Sounds: WAV files played on the default sound device. No device, or a file that is not
// a plain PCM WAV, means silence, never an error.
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

// Plays a WAV file to its end; returns at once when it is missing or cannot be played.
// True when it was played.
bool play_wav_file(const std::string& path);
