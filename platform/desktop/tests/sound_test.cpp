#include "platform/desktop/sound.h"

#include <gtest/gtest.h>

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
