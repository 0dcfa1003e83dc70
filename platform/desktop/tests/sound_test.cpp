#include "platform/desktop/sound.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/files/file_util.h"

namespace {

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// A 16-bit stereo WAV with an extra chunk before the format, as editors write them.
std::vector<uint8_t> make_wav(uint32_t data_bytes, uint16_t tag = 1) {
    std::vector<uint8_t> v{'R', 'I', 'F', 'F'};
    put32(v, 0);
    for (char c : std::string("WAVELIST")) v.push_back(static_cast<uint8_t>(c));
    put32(v, 3);
    v.insert(v.end(), {'a', 'b', 'c', 0});  // odd length: padded
    for (char c : std::string("fmt ")) v.push_back(static_cast<uint8_t>(c));
    put32(v, 16);
    put16(v, tag);
    put16(v, 2);
    put32(v, 8000);
    put32(v, 8000 * 4);
    put16(v, 4);
    put16(v, 16);
    for (char c : std::string("data")) v.push_back(static_cast<uint8_t>(c));
    put32(v, data_bytes);
    v.resize(v.size() + data_bytes, 0);
    return v;
}

}  // namespace

TEST(Sound, ParsesPcmAndSkipsOtherChunks) {
    S_WAV_SOUND s;
    auto wav = make_wav(400);
    ASSERT_TRUE(parse_wav(wav, &s));
    EXPECT_EQ(s.channels, 2u);
    EXPECT_EQ(s.rate, 8000u);
    EXPECT_EQ(s.bits, 16u);
    EXPECT_EQ(s.data_size, 400u);
    EXPECT_EQ(s.data_offset + s.data_size, wav.size());
}

TEST(Sound, RejectsWhatIsNotPlainPcm) {
    S_WAV_SOUND s;
    EXPECT_FALSE(parse_wav({}, &s));
    EXPECT_FALSE(parse_wav(make_wav(8, 3), &s)) << "float samples";
    auto cut = make_wav(8);
    cut.resize(30);  // inside the format chunk
    EXPECT_FALSE(parse_wav(cut, &s));
    auto not_riff = make_wav(8);
    not_riff[0] = 'X';
    EXPECT_FALSE(parse_wav(not_riff, &s));
    // A data length that runs past the end plays what is there, in whole frames.
    auto long_claim = make_wav(10);
    long_claim.resize(long_claim.size() - 3);
    ASSERT_TRUE(parse_wav(long_claim, &s));
    EXPECT_EQ(s.data_size, 4u);
}

// A folder of stand-in players on PATH: each writes its name and arguments to a record.
class SoundPlayers : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vmk-sound-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        const char* path = getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", dir_.c_str(), 1);  // only the stand-ins
        auto wav = make_wav(1600);  // 50 ms
        wav_ = dir_ + "/tone.wav";
        ASSERT_EQ(write_file_atomically(wav_, wav.data(), wav.size()), 0);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void add_player(const std::string& name, const std::string& body = "exit 0") {
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" >> '" + dir_ +
                                   "/record'\n" + body + "\n";
        const std::string file = dir_ + "/" + name;
        ASSERT_EQ(write_file_atomically(file, script.data(), script.size()), 0);
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
    }
    std::string record() const {
        std::vector<uint8_t> bytes;
        if (read_whole_file(dir_ + "/record", &bytes, 1 << 20) != 0) return {};
        return std::string(bytes.begin(), bytes.end());
    }
    std::string dir_, old_path_, wav_;
};

TEST_F(SoundPlayers, TheFirstPlayerThereGetsTheFile) {
    struct CASE {
        std::vector<std::string> present;
        std::string expected;  // the record: the player's name, then its arguments
    } cases[] = {
        {{"pw-play", "paplay", "aplay"}, "pw-play\n--\n"},
        {{"paplay", "aplay"}, "paplay\n--\n"},
        {{"aplay"}, "aplay\n-q\n--\n"},
    };
    for (const CASE& c : cases) {
        for (const char* name : {"pw-play", "paplay", "aplay"}) remove_file(dir_ + "/" + name);
        remove_file(dir_ + "/record");
        for (const std::string& name : c.present) add_player(name);
        EXPECT_TRUE(play_wav_file(wav_)) << c.present.front();
        // "--" before the name: a file whose name starts with '-' is not taken for an option.
        EXPECT_EQ(record(), c.expected + wav_ + "\n") << c.present.front();
    }
}

TEST_F(SoundPlayers, SilentWithoutAPlayerOrAPlayableFile) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(play_wav_file(wav_)) << "no player on PATH";
    add_player("paplay");
    EXPECT_FALSE(play_wav_file(dir_ + "/none.wav"));
    const std::string text = dir_ + "/text.wav";
    ASSERT_EQ(write_file_atomically(text, "not a sound", 11), 0);
    EXPECT_FALSE(play_wav_file(text));
    EXPECT_EQ(record(), "") << "a player is not started for what is not a sound";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SoundPlayers, AFailingOrStuckPlayerNeverHoldsTheCallerUp) {
    add_player("paplay", "exit 1");
    EXPECT_FALSE(play_wav_file(wav_));
    remove_file(dir_ + "/record");
    // A player that never ends (a sound server that does not answer) is ended a short while
    // after the sound's own length.
    add_player("paplay", "exec /bin/sleep 60");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(play_wav_file(wav_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(record(), "paplay\n--\n" + wav_ + "\n");
}

TEST(Sound, MissingFileOrNoDeviceIsSilence) {
    char dir[] = "/tmp/vmk-sound-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    EXPECT_FALSE(play_wav_file(std::string(dir) + "/none.wav"));
    auto wav = make_wav(32);
    std::string path = std::string(dir) + "/short.wav";
    ASSERT_EQ(write_file_atomically(path, wav.data(), wav.size()), 0);
    play_wav_file(path);  // played or silent; it must come back either way
    remove_file(path);
    rmdir(dir);
}
