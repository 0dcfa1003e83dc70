#include "platform/desktop/sound.h"

#include <alsa/asoundlib.h>

#include <cstring>

#include "platform/files/file_util.h"

namespace {

constexpr size_t k_max_sound_file = 32u << 20;

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A missing device is the normal case on servers; the library's own complaints would only
// clutter standard error.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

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

bool play_wav_file(const std::string& path) {
    std::vector<uint8_t> image;
    S_WAV_SOUND sound;
    if (read_whole_file(path, &image, k_max_sound_file) != 0 || !parse_wav(image, &sound))
        return false;
    snd_pcm_format_t format = sound.bits == 8    ? SND_PCM_FORMAT_U8
                              : sound.bits == 16 ? SND_PCM_FORMAT_S16_LE
                              : sound.bits == 24 ? SND_PCM_FORMAT_S24_3LE
                                                 : SND_PCM_FORMAT_S32_LE;
    snd_lib_error_set_handler(quiet_alsa);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return false;
    bool played = snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, sound.channels, sound.rate, 1,
                                     500000) >= 0;
    const size_t frame = sound.channels * (sound.bits / 8);
    const uint8_t* data = image.data() + sound.data_offset;
    snd_pcm_uframes_t left = sound.data_size / frame;
    while (played && left > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, data, left);
        if (n < 0)
            n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
        if (n < 0) {
            played = false;
            break;
        }
        data += static_cast<size_t>(n) * frame;
        left -= static_cast<snd_pcm_uframes_t>(n);
    }
    if (played)
        snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
    return played;
}
