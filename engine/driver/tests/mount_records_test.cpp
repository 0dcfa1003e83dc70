/*
 * Checks the two layouts of the record that describes a volume to be mounted, by reading raw bytes
 * at fixed offsets, so a struct change that moves a checked field fails here even if everything
 * still compiles. The fixture writes a zero-filled volume file of exactly the size needed and a
 * source that describes it. Its tests alter that source, or a copy, pass it to fill_mount_nt or
 * fill_mount_95, and inspect the result. The last test needs no fixture and tries the UTF-16
 * conversions by themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/common/utf16.h"
#include "engine/driver/mount_records.h"

namespace {

// GoogleTest builds a new fixture object for each test, so a changed source_ or a shortened file
// in one test does not reach the next.
class MountRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen suffix over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vmk-mountrec-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/vol.vmkv";
        // 4096-byte header and an image of 512 x 8 x 2 x 3 = 24576 bytes.
        std::ofstream(path_, std::ios::binary) << std::string(4096 + 24576, '\0');
        // Distinct nonzero bytes, 0xA0 to 0xBF, so a key copied to the wrong place or cut short
        // shows up against the zeros around it.
        for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(0xA0 + i);
        source_.host_path = path_;
        // bytes_per_sector keeps its default. The NT test expects 512 for it at offset 528, and
        // the image size above counts on the same value.
        source_.sectors_per_track = 8;
        source_.tracks_per_cylinder = 2;
        source_.cylinders = 3;
        source_.signature = 0x12345678;
        source_.partition_type = 1;
        source_.key = key_;
        source_.key_length = 16;
        source_.data_offset = 4096;
        source_.encryption_type = 17;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_, path_;
    uint8_t key_[32];
    S_MOUNT_SOURCE source_;
};

TEST_F(MountRecordTest, NtRecordBytesAtTheirOffsets) {
    S_MOUNT_NT r{};
    source_.read_only = true;
    ASSERT_EQ(fill_mount_nt(source_, &r), VE_SUCCESS);
    ASSERT_EQ(set_mount_nt_drive(&r, 'm'), VE_SUCCESS);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
    std::string back;
    // The field is 260 UTF-16 units, 520 bytes. The conversion is given all of it and has to stop
    // at the first zero unit for the result to equal the path.
    ASSERT_TRUE(vmk::utf16le_to_utf8(b, 520, &back));
    EXPECT_EQ(back, path_);
    EXPECT_EQ(b[2 * path_.size()], 0);
    // The drive was set as 'm' and is stored in upper case, as the UTF-16LE text "M:" followed by
    // zeros up to offset 528.
    EXPECT_EQ(0, std::memcmp(b + 520, "M\0:\0\0\0\0\0", 8));
    EXPECT_EQ(vmk::load_le32(b + 528), 512u);
    EXPECT_EQ(vmk::load_le32(b + 532), 8u);
    EXPECT_EQ(vmk::load_le32(b + 536), 2u);
    EXPECT_EQ(vmk::load_le32(b + 540), 3u);
    EXPECT_EQ(vmk::load_le32(b + 544), 0x12345678u);
    EXPECT_EQ(b[548], 1);
    EXPECT_EQ(0, std::memcmp(b + 552, key_, 16));
    // The key field runs from 552 to 680, 128 bytes, so a 16-byte key ends at 568 and the rest
    // must be zero.
    EXPECT_EQ(std::vector<uint8_t>(b + 568, b + 680), std::vector<uint8_t>(112, 0)) << "AES-128 leaves 112 zero";
    EXPECT_EQ(vmk::load_le32(b + 680), 4096u);
    EXPECT_EQ(vmk::load_le32(b + 684), 17u);
    EXPECT_EQ(vmk::load_le32(b + 688), 1u);
}

TEST_F(MountRecordTest, NinetyFiveRecordBytesAtTheirOffsets) {
    S_MOUNT_95 r{};
    source_.key_length = 56;  // Blowfish-448
    ASSERT_EQ(fill_mount_95(source_, &r), VE_SUCCESS);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
    // This layout holds the path as single bytes, and twice: at 0 and again at 260.
    EXPECT_STREQ(reinterpret_cast<const char*>(b), path_.c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 260), path_.c_str());
    EXPECT_EQ(vmk::load_le32(b + 524), 8u);
    EXPECT_EQ(vmk::load_le32(b + 528), 2u);
    EXPECT_EQ(vmk::load_le32(b + 532), 3u);
    EXPECT_EQ(0, std::memcmp(b + 536, key_, 32));
    EXPECT_EQ(b[536 + 55], 0);  // the key source holds 32 bytes; past them the copy is of zeros only here
    EXPECT_EQ(vmk::load_le32(b + 664), 4096u);
    EXPECT_EQ(vmk::load_le32(b + 668), 17u);
    EXPECT_EQ(vmk::load_le32(b + 672), 0u);
}

// Both records start zeroed and must still compare equal to a zero record after a refusal, so a
// caller that gets an error finds no half-filled geometry or key bytes in them.
TEST_F(MountRecordTest, RefusedBeforeAnyFieldIsWritten) {
    struct Case {
        const char* what;
        void (*change)(S_MOUNT_SOURCE&, const std::string& path);
        VOLUME_ERROR nt, w95;
    };
    // The file needs 4096 + 24576 = 28672 bytes, so 28671 is already refused. In the last case the
    // product of the four factors is close to 2^128, far beyond what 64 bits hold.
    const Case cases[] = {
        {"file one byte short", [](S_MOUNT_SOURCE&, const std::string& p) { std::filesystem::resize_file(p, 4096 + 24575); }, VE_DAMAGED, VE_DAMAGED},
        {"file missing", [](S_MOUNT_SOURCE& s, const std::string&) { s.host_path += ".gone"; }, VE_DAMAGED, VE_DAMAGED},
        {"geometry overflows 64 bits", [](S_MOUNT_SOURCE& s, const std::string&) { s.bytes_per_sector = s.sectors_per_track = s.tracks_per_cylinder = s.cylinders = 0xFFFFFFFFu; }, VE_DAMAGED, VE_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        S_MOUNT_SOURCE s = source_;
        // The first case shortens the file on disk, which copying source_ does not undo, so the
        // full size is restored before each change.
        std::filesystem::resize_file(path_, 4096 + 24576);
        c.change(s, path_);
        S_MOUNT_NT nt{};
        S_MOUNT_95 w{};
        EXPECT_EQ(fill_mount_nt(s, &nt), c.nt);
        EXPECT_EQ(fill_mount_95(s, &w), c.w95);
        const S_MOUNT_NT zero_nt{};
        const S_MOUNT_95 zero_95{};
        EXPECT_EQ(0, std::memcmp(&nt, &zero_nt, sizeof nt));
        EXPECT_EQ(0, std::memcmp(&w, &zero_95, sizeof w));
    }
}

TEST_F(MountRecordTest, PathsThatDoNotFitOrConvertAndZeroGeometry) {
    S_MOUNT_NT nt{};
    S_MOUNT_95 w{};
    S_MOUNT_SOURCE s = source_;
    const std::string deep = dir_ + "/" + std::string(100, 'd') + "/" + std::string(100, 'e');
    std::filesystem::create_directories(deep);
    // Pads the whole path to 300 bytes, more than the 260 units of either field. With the 24-byte
    // dir_, deep has 226 bytes and the name gets 73. The length is spread over folders because
    // Linux file systems commonly limit one name to 255 bytes.
    s.host_path = deep + "/" + std::string(300 - deep.size() - 1, 'x');
    std::ofstream(s.host_path, std::ios::binary) << std::string(4096 + 24576, '\0');
    // Too long for the fields: they stay empty, and the path travels after the record.
    std::memset(&nt, 0xAA, sizeof nt);
    // With 0xAA everywhere beforehand, a zero at the start of a path field proves that the fill
    // wrote it.
    std::memset(&w, 0xAA, sizeof w);
    EXPECT_EQ(fill_mount_nt(s, &nt), VE_SUCCESS);
    EXPECT_EQ(fill_mount_95(s, &w), VE_SUCCESS);
    EXPECT_EQ(nt.host_path[0] | nt.host_path[1], 0);
    EXPECT_EQ(w.host_path[0], 0);
    const std::string request = mount_request(&nt, sizeof nt, s.host_path);
    // The path follows the record directly, with no separator or closing zero, so its length is
    // the request size minus the record size.
    ASSERT_EQ(request.size(), sizeof nt + s.host_path.size());
    EXPECT_EQ(request.substr(sizeof nt), s.host_path);
    EXPECT_EQ(std::memcmp(request.data(), &nt, sizeof nt), 0);
    // Not UTF-8: no UTF-16 form, so the NT field stays empty too.
    s.host_path = dir_ + "/caf\xE9.vmkv";
    std::ofstream(s.host_path, std::ios::binary) << std::string(4096 + 24576, '\0');
    EXPECT_EQ(fill_mount_nt(s, &nt), VE_SUCCESS);
    EXPECT_EQ(nt.host_path[0] | nt.host_path[1], 0);
    // More than a path can be here.
    s.host_path = "/" + std::string(MOUNT_FULL_PATH_MAX, 'p');
    EXPECT_NE(fill_mount_nt(s, &nt), VE_SUCCESS);
    EXPECT_NE(fill_mount_95(s, &w), VE_SUCCESS);
    s = source_;
    s.host_path = dir_ + "/\xC3\xA9t\xC3\xA9.vmkv";  // é is one UTF-16 unit
    std::ofstream(s.host_path, std::ios::binary) << std::string(4096 + 24576, '\0');
    ASSERT_EQ(fill_mount_nt(s, &nt), VE_SUCCESS);
    // The folder and its slash are ASCII, one unit of two bytes each, so the first é begins at
    // twice their count. Its low byte comes first: 0xE9 of U+00E9.
    EXPECT_EQ(nt.host_path[2 * (dir_.size() + 1)], 0xE9);
    s.data_offset = 0;
    s.bytes_per_sector = 0;
    // With no offset and empty sectors the image would need 0 bytes, which the existing file could
    // satisfy, yet zero geometry is refused.
    EXPECT_EQ(fill_mount_nt(s, &nt), VE_DAMAGED);
    EXPECT_EQ(set_mount_nt_drive(&nt, '1'), VE_DRIVER_BAD_PARAMETER);
}

TEST(Utf16Text, RejectsMalformedAndRoundTrips) {
    uint8_t out[16];
    EXPECT_FALSE(vmk::utf8_to_utf16le("\xC0\x80", out, sizeof out)) << "overlong zero";
    EXPECT_FALSE(vmk::utf8_to_utf16le("\xED\xA0\x80", out, sizeof out)) << "surrogate";
    EXPECT_FALSE(vmk::utf8_to_utf16le("\xE2\x82", out, sizeof out)) << "cut short";
    // 16 bytes hold 8 units; the eight letters would fill them and leave none for the closing
    // zero.
    EXPECT_FALSE(vmk::utf8_to_utf16le("abcdefgh", out, sizeof out)) << "no room for the zero";
    // U+1F512 lies above U+FFFF and becomes the pair D83D DD12. With the z and the zero that makes
    // 4 units, 8 of the 16 bytes.
    ASSERT_TRUE(vmk::utf8_to_utf16le("\xF0\x9F\x94\x92z", out, sizeof out));
    std::string back;
    ASSERT_TRUE(vmk::utf16le_to_utf8(out, sizeof out, &back));
    EXPECT_EQ(back, "\xF0\x9F\x94\x92z");
    // Little-endian 0xDC00, the second half of a surrogate pair without its first.
    const uint8_t lone[] = {0x00, 0xDC, 0, 0};
    EXPECT_FALSE(vmk::utf16le_to_utf8(lone, sizeof lone, &back));
}

}  // namespace
