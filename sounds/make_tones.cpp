// make_tones FOLDER: writes the result sounds the utilities play, as short synthesised
// tones (16-bit mono PCM WAV at 22050 Hz). A success climbs, a failure falls and is lower
// and rougher; each utility has its own notes so that the two can be told apart by ear.
//   VMKMS / VMKMF  a volume opened / not opened
//   VMKUS / VMKUF  a volume closed / not closed
//   VMKCS          a volume created (played whatever the result)
//   VMKES / VMKEF  a volume resized / not resized
//   VMKHS / VMKHF  a password changed / not changed
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int k_rate = 22050;
constexpr double k_pi = 3.14159265358979323846;

struct NOTE {
    double hertz;
    int milliseconds;
};

struct TONE {
    const char* name;
    bool failure;
    std::vector<NOTE> notes;
};

// One note: a quick rise, then an exponential fall; a failure adds odd overtones.
void add_note(std::vector<int16_t>& samples, const NOTE& note, bool failure) {
    const int count = note.milliseconds * k_rate / 1000;
    const int attack = k_rate / 200;  // 5 ms
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / k_rate;
        const double rise = i < attack ? static_cast<double>(i) / attack : 1.0;
        const double fall = std::exp(-4.0 * i / count);
        const double tail = i > count - attack ? static_cast<double>(count - i) / attack : 1.0;
        double v = std::sin(2 * k_pi * note.hertz * t) + 0.25 * std::sin(4 * k_pi * note.hertz * t);
        if (failure) v += 0.3 * std::sin(6 * k_pi * note.hertz * t) + 0.15 * std::sin(10 * k_pi * note.hertz * t);
        const double level = 0.45 * rise * fall * tail * v;
        samples.push_back(static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, level)) * 32767)));
    }
}

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
    put16(out, static_cast<uint16_t>(v >> 16));
}

std::string wav_image(const std::vector<int16_t>& samples) {
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    put32(out, 36 + data);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);  // integer PCM
    put16(out, 1);  // mono
    put32(out, k_rate);
    put32(out, k_rate * 2);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, data);
    for (int16_t s : samples) put16(out, static_cast<uint16_t>(s));
    return out;
}

bool write_file(const std::string& path, const std::string& bytes) {
    const std::string temp = path + ".new";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && !std::strcmp(argv[1], "--help")) {
        std::printf("usage: make_tones FOLDER\nWrites the nine result sounds (VMK??.WAV) into FOLDER.\n");
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "make_tones: expected the output folder (see --help)\n");
        return 1;
    }
    const std::vector<TONE> tones = {
        {"VMKMS.WAV", false, {{523.25, 90}, {659.25, 90}, {783.99, 160}}},
        {"VMKMF.WAV", true, {{392.00, 150}, {261.63, 260}}},
        {"VMKUS.WAV", false, {{783.99, 90}, {659.25, 90}, {523.25, 160}}},
        {"VMKUF.WAV", true, {{329.63, 150}, {220.00, 260}}},
        {"VMKCS.WAV", false, {{440.00, 80}, {554.37, 80}, {659.25, 80}, {880.00, 200}}},
        {"VMKES.WAV", false, {{587.33, 100}, {739.99, 100}, {880.00, 180}}},
        {"VMKEF.WAV", true, {{349.23, 150}, {261.63, 260}}},
        {"VMKHS.WAV", false, {{659.25, 110}, {987.77, 200}}},
        {"VMKHF.WAV", true, {{311.13, 150}, {233.08, 260}}},
    };
    const std::string folder = argv[1];
    for (const TONE& tone : tones) {
        std::vector<int16_t> samples;
        for (const NOTE& note : tone.notes) add_note(samples, note, tone.failure);
        samples.resize(samples.size() + k_rate / 50, 0);  // 20 ms of quiet at the end
        const std::string path = folder + "/" + tone.name;
        if (!write_file(path, wav_image(samples))) {
            std::fprintf(stderr, "make_tones: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
