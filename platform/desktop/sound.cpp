#include "platform/desktop/sound.h"

#include <algorithm>
#include <cstring>

#include "platform/files/file_util.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"

namespace {

constexpr size_t k_max_sound_file = 32u << 20;
// A result sound is a short tone; a longer file is cut off after this.
constexpr uint64_t k_longest_wait_ms = 10000;
// What a player may take beyond the sound's length to start and drain.
constexpr uint64_t k_player_grace_ms = 2000;

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool parse_wav(const std::vector<uint8_t>& image, S_WAV_SOUND* sound) {
    const size_t size = image.size();
    if (size < 12 || std::memcmp(image.data(), "RIFF", 4) != 0 || std::memcmp(image.data() + 8, "WAVE", 4) != 0)
        return false;
    S_WAV_SOUND found;
    bool have_format = false;
    size_t at = 12;
    while (size - at >= 8) {
        const uint8_t* head = image.data() + at;
        size_t length = get32(head + 4);
        size_t body = at + 8;
        size_t available = size - body;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (length < 16 || length > available)
                return false;
            unsigned tag = get16(head + 8);
            found.channels = get16(head + 10);
            found.rate = get32(head + 12);
            found.bits = get16(head + 22);
            // Tag 1 is integer PCM; 0xFFFE (extensible) carries the same samples here.
            if ((tag != 1 && tag != 0xFFFE) || found.channels == 0 || found.channels > 8 || found.rate < 1000 ||
                found.rate > 384000 || (found.bits != 8 && found.bits != 16 && found.bits != 24 && found.bits != 32))
                return false;
            have_format = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!have_format)
                return false;
            // A writer that never fixed up the length leaves it too long: play what is there.
            size_t frame = found.channels * (found.bits / 8);
            size_t data = length < available ? length : available;
            found.data_offset = body;
            found.data_size = data - data % frame;
            *sound = found;
            return true;
        }
        if (length > available)
            return false;
        at = body + length + (length & 1);
    }
    return false;
}

std::vector<std::string> sound_player_command(const std::string& path) {
    // The desktop's sound server first, the plain sound device last.
    for (const char* name : {"pw-play", "paplay", "aplay"}) {
        const std::string player = resolve_program_file(name);
        if (player.empty()) continue;
        if (std::strcmp(name, "aplay") == 0) return {player, "-q", "--", path};
        return {player, "--", path};
    }
    return {};
}

bool play_wav_file(const std::string& path) {
    std::vector<uint8_t> image;
    S_WAV_SOUND sound;
    if (read_whole_file(path, &image, k_max_sound_file) != 0 || !parse_wav(image, &sound))
        return false;
    std::vector<std::string> command = sound_player_command(path);
    if (command.empty())
        return false;
    const std::string player = command.front();
    command.erase(command.begin());
    ProgramRunner runner;
    runner.set_quiet(true);
    if (runner.start(player, command) != 0)
        return false;
    // Wait while the sound plays, but no longer: a player stuck on a busy or absent device
    // must not hold the program up.
    const size_t frame = sound.channels * (sound.bits / 8);
    const uint64_t frames = frame ? sound.data_size / frame : 0;
    const uint64_t length_ms = frames * 1000 / sound.rate;
    const int limit_ms = static_cast<int>(std::min<uint64_t>(length_ms, k_longest_wait_ms) + k_player_grace_ms);
    if (!runner.wait(limit_ms)) {
        runner.kill();
        return false;
    }
    return runner.exit_code() == 0;
}
