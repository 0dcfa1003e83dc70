/*
 * Exercises C_HEADER_IMAGE as a model of the header in memory: load parses and checks bytes,
 * append_chunk extends the list, compose gives the bytes back and write puts them into a file.
 * Inputs come from build_header, which sets offsets, checksums and the chunk count, so a test that
 * wants a fault either describes a bad chunk or damages the finished bytes. The chunk tests check
 * sizes, roles and encrypted ranges without a header around them. The HeaderFile tests add a real
 * file with disk bytes behind the header, and one of them kills a writing process to look for
 * half-written headers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/header/header_image.h"
#include "engine/header/password_chunks.h"
#include "engine/header/tests/header_fixture.h"
#include "platform/files/host_file.h"

using namespace vmk_test;

namespace {

// Body takes offsets from the chunk's start, so fill(8, 24) covers the whole body of a 32-byte
// chunk.
RawChunk check_chunk() { return {CHUNK_CHECK, 32, Body(32).fill(8, 24, 0x11)}; }
// A type-14 chunk; its cipher is Twofish of the key's length unless one is named.
RawChunk native_chunk(uint16_t key_length = 32, uint16_t type = 0) {
    // Any length but 16 gets type 20, so native_chunk(33) and native_chunk(0) put a wrong length
    // beside a cipher that is itself valid.
    if (type == 0) type = key_length == 16 ? 19 : 20;
    return {CHUNK_PASS_NATIVE, 128, Body(128).u16(8, key_length).u16(10, type).fill(16, 112, 0x22)};
}
RawChunk serial_chunk() {
    Body b(64);
    const char text[] = "FFEEDDCCBBAA99887766554433221100";
    // Body offset 16 is chunk offset 24. sizeof counts the closing zero too, so 33 bytes are
    // copied and end at chunk offset 57, inside the 64.
    std::memcpy(b.bytes.data() + 16, text, sizeof text);
    return {CHUNK_SERIAL, 64, b};
}

// The chunks start at 256, 288, 432 and 560 and end at 624. Tests below address them by index, so
// their order matters.
std::vector<uint8_t> new_volume_header() {
    return build_header({check_chunk(), salt_chunk(), native_chunk(), serial_chunk()});
}

TEST(HeaderImage, LoadsANewVolumeHeader) {
    C_HEADER_IMAGE h;
    const auto image = new_volume_header();
    ASSERT_EQ(h.load(image), VE_SUCCESS);
    ASSERT_EQ(h.chunk_total(), 4u);
    EXPECT_EQ(h.used_end(), 256 + 32 + 144 + 128 + 64);
    EXPECT_EQ(h.chunk(0)->type(), CHUNK_CHECK);
    EXPECT_EQ(h.chunk(2)->role(), CHUNK_ROLE_PASSWORD);
    // The cast relies on load having built the class that belongs to the chunk's type, and on the
    // salt chunk being second in the list.
    EXPECT_EQ(static_cast<C_CHUNK_SALT*>(h.chunk(1))->iterations(), 4000u);
    EXPECT_EQ(static_cast<C_CHUNK_SERIAL*>(h.chunk(3))->serial_text(), "FFEEDDCCBBAA99887766554433221100");
    EXPECT_FALSE(h.is_changed());
    // A header that was loaded and not altered has to compose to the very bytes it came from.
    EXPECT_EQ(h.compose(), image);
}

TEST(HeaderImage, EmptyChunkListEndsAt256) {
    C_HEADER_IMAGE h;
    ASSERT_EQ(h.load(build_header({}, 1024)), VE_SUCCESS);
    EXPECT_EQ(h.chunk_total(), 0u);
    EXPECT_EQ(h.used_end(), 256);
}

// A table of damaged chunk lists: each starts from a good header and breaks one thing.
TEST(HeaderImage, DamagedChunkListsGive121) {
    struct Case {
        const char* what;
        std::vector<RawChunk> chunks;
        void (*damage)(std::vector<uint8_t>&);
    };
    // For cases whose chunk is already wrong as described. build_header computes the checksum over
    // the wrong chunk, so the checksum is not what gets it refused.
    auto none = [](std::vector<uint8_t>&) {};
    // The damage functions count from the first chunk at 256; im[256 + 32 + 40] is byte 40 of the
    // second chunk, behind a 32-byte check chunk. In the last two cases the lists end at 352 and
    // 288, while the bytes set at 512 and 1023 lie in the last 512 bytes of the 1024-byte header.
    const Case cases[] = {
        {"size 12", {{77, 12, {}}}, none},
        {"size not a multiple of 8", {{77, 20, {}}}, none},
        {"size 24 with a wrong offset word", {{77, 24, {}}},
         [](std::vector<uint8_t>& im) {
             vmk::store_le16(im.data() + 256 + 4, 264);
             // The checksum is made good again, so the offset word, 264 for a chunk at 256, is the
             // one fault left.
             set_chunk_checksum(im.data() + 256, 24);
         }},
        {"checksum off by one bit", {check_chunk()}, [](std::vector<uint8_t>& im) { im[256 + 6] ^= 0x01; }},
        {"body bit flipped", {check_chunk(), serial_chunk()}, [](std::vector<uint8_t>& im) { im[256 + 32 + 40] ^= 0x80; }},
        {"chunk count one too high", {check_chunk()},
         [](std::vector<uint8_t>& im) { fixed_of(im).chunk_count = 2; }},
        {"chunk count one too low", {check_chunk(), serial_chunk()},
         [](std::vector<uint8_t>& im) { fixed_of(im).chunk_count = 1; }},
        {"chunk runs past the header", {{77, 16, {}}},
         [](std::vector<uint8_t>& im) {
             // The size becomes 776, still a multiple of 8, but 256 + 776 = 1032 passes the
             // header's end at 1024. The checksum is not redone, because it would have to cover
             // bytes behind the image.
             vmk::store_le16(im.data() + 256, 1024 - 256 + 8);
         }},
        {"known type with the wrong size", {{CHUNK_SERIAL, 72, {}}}, none},
        {"salt length 129", {salt_chunk(4000, 129)}, none},
        {"salt length huge", {salt_chunk(4000, 0xFFFFFFFF)}, none},
        {"iteration count 0", {salt_chunk(0, 128)}, none},
        {"iteration count absurd", {salt_chunk(0xFFFFFFFF, 128)}, none},
        {"native key length 33", {native_chunk(33)}, none},
        {"native key length 0", {native_chunk(0)}, none},
        // The key length must be the inner cipher's key size, or the cipher reads past it.
        {"native key length 1 for AES 256", {native_chunk(1, 18)}, none},
        {"native key length 16 for AES 256", {native_chunk(16, 18)}, none},
        {"native key length 32 for Twofish 128", {native_chunk(32, 19)}, none},
        {"native inner type without a key", {native_chunk(16, 7)}, none},
        {"Blowfish key length 57", {{CHUNK_PASS_BF, 136, Body(136).u16(8, 57)}}, none},
        {"Triple-DES key length 20", {{CHUNK_PASS_TDES, 104, Body(104).u16(40, 20)}}, none},
        {"Triple-DES key length 32", {{CHUNK_PASS_TDES, 104, Body(104).u16(40, 32)}}, none},
        // The header's last sector behind the list is the filler before the disk: a byte
        // there is a disk sector's.
        {"a byte in the header's last sector", {check_chunk(), serial_chunk()},
         [](std::vector<uint8_t>& im) { im[512] = 0x01; }},
        {"a byte in the header's last place", {check_chunk()}, [](std::vector<uint8_t>& im) { im[1023] = 0x80; }},
    };
    for (const auto& c : cases) {
        // build_header does not check for room, so the chunks of a case must fit the 768 bytes
        // behind the fixed part.
        auto image = build_header(c.chunks, 1024);
        c.damage(image);
        C_HEADER_IMAGE h;
        EXPECT_EQ(h.load(image), VE_DAMAGED) << c.what;
        // A refused load must not leave a half-read header that a caller could go on using.
        EXPECT_FALSE(h.has_image()) << c.what;
    }
}

TEST(HeaderImage, LimitsThatAreAccepted) {
    // The accepted side of the limits tested above: Blowfish takes 56 where 57 is refused,
    // Triple-DES takes 16 and 24 where 20 and 32 are refused, and a salt may have length 0 with a
    // single iteration.
    const std::vector<RawChunk> good[] = {
        {salt_chunk(1, 0)},
        {salt_chunk(SALT_MAX_ITERATIONS, 128)},
        {native_chunk(16, 17)},
        {native_chunk(32, 18)},
        {{CHUNK_PASS_BF, 136, Body(136).u16(8, 56)}},
        {{CHUNK_PASS_TDES, 104, Body(104).u16(40, 16)}},
        {{CHUNK_PASS_TDES, 104, Body(104).u16(40, 24)}},
    };
    for (const auto& chunks : good) {
        C_HEADER_IMAGE h;
        EXPECT_EQ(h.load(build_header(chunks, 1024)), VE_SUCCESS) << chunks[0].type;
    }
}

TEST(HeaderImage, FixedPartFaultsComeFirst) {
    auto image = new_volume_header();
    fixed_of(image).header_version = 0x100;
    // One object serves all four loads, so a failed load must not influence the next.
    C_HEADER_IMAGE h;
    EXPECT_EQ(h.load(image), VE_INCOMPATIBLE_VERSION);

    image = new_volume_header();
    std::strcpy(fixed_of(image).magic, "Brennocks");
    EXPECT_EQ(h.load(image), VE_NOT_A_VOLUME);

    image = new_volume_header();
    // The fixed part is intact and still says 4096. The missing half makes this VE_NOT_A_VOLUME
    // and not VE_DAMAGED, which is kept for faults in the chunks and the filler.
    image.resize(2048);  // image shorter than its header_size
    EXPECT_EQ(h.load(image), VE_NOT_A_VOLUME);

    // 100 bytes do not even hold the fixed part, so its fields must not be read.
    EXPECT_EQ(h.load(std::vector<uint8_t>(100, 0)), VE_NOT_A_VOLUME);
}

TEST(HeaderImage, ListThatFillsTheHeaderExactly) {
    // 256 + 3 * 256 = 1024: no zero size word follows the last chunk.
    auto image = build_header({{77, 256, {}}, {78, 256, {}}, {79, 256, {}}}, 1024);
    C_HEADER_IMAGE h;
    ASSERT_EQ(h.load(image), VE_SUCCESS);
    EXPECT_EQ(h.chunk_total(), 3u);
    // The walk has to stop at the header's end; reading one more size word would leave the image.
    EXPECT_EQ(h.used_end(), 1024);
    EXPECT_EQ(h.compose(), image);
}

TEST(HeaderImage, UnknownChunkIsKeptByteForByte) {
    Body body(40);
    // The 32 values run from 3 to 220 in steps of 7 without a repeat, so moved or swapped bytes
    // show up.
    for (size_t i = 0; i < body.bytes.size(); ++i) body.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    const auto image = build_header({check_chunk(), {5, 40, body}, serial_chunk()});
    C_HEADER_IMAGE h;
    ASSERT_EQ(h.load(image), VE_SUCCESS);
    EXPECT_EQ(h.chunk(1)->role(), CHUNK_ROLE_UNKNOWN);

    // Appending after it and marking everything changed must not touch the opaque bytes.
    h.fixed().auto_size_notify = 1;
    h.mark_fixed_changed();
    h.chunk(0)->mark_changed();
    ASSERT_EQ(h.append_chunk(make_new_chunk(CHUNK_SALT)), VE_SUCCESS);
    const auto out = h.compose();
    const size_t at = 256 + 32;
    // The 40 bytes include the chunk's own 8-byte head, so its size, type, offset and checksum
    // words must come back unaltered too.
    EXPECT_EQ(0, std::memcmp(out.data() + at, image.data() + at, 40));
}

TEST(HeaderImage, NewestFirstSearch) {
    C_HEADER_IMAGE h;
    // Newest means last in the list: the 16-byte key sits in the chunk at 256 and the 32-byte key
    // in the one at 416, which has to be found first.
    ASSERT_EQ(h.load(build_header({native_chunk(16), check_chunk(), native_chunk(32)})), VE_SUCCESS);
    auto* newest = static_cast<C_CHUNK_PASS_NATIVE*>(h.newest_of_type(CHUNK_PASS_NATIVE));
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->stored_key_length(), 32);
    EXPECT_EQ(newest->offset(), 256 + 128 + 32);
    EXPECT_EQ(h.newest_of_type(CHUNK_ADMIN), nullptr);
}

TEST(HeaderImage, AppendGrowsTheListAndRefusesWhenFull) {
    S_HDR_200 fixed;
    init_fixed_header(&fixed, 1024, 20);
    C_HEADER_IMAGE h;
    ASSERT_EQ(h.create(fixed), VE_SUCCESS);
    EXPECT_EQ(h.used_end(), 256);
    // Unlike a loaded header, a created one counts as changed from the start, since no file holds
    // it yet.
    EXPECT_TRUE(h.is_changed());

    ASSERT_EQ(h.append_chunk(make_new_chunk(CHUNK_CHECK)), VE_SUCCESS);
    ASSERT_EQ(h.append_chunk(make_new_chunk(CHUNK_SALT)), VE_SUCCESS);
    ASSERT_EQ(h.append_chunk(make_new_chunk(CHUNK_PASS_NATIVE)), VE_SUCCESS);
    EXPECT_EQ(h.used_end(), 256 + 32 + 144 + 128);
    EXPECT_EQ(h.fixed().chunk_count, 3);
    EXPECT_EQ(h.chunk(1)->offset(), 256 + 32);

    // 1024 - 560 = 464 bytes left: a 2072-byte chunk does not fit, and nothing changes.
    const auto before = h.compose();
    EXPECT_EQ(h.append_chunk(make_new_chunk(CHUNK_ADMIN)), VE_HEADER_FULL);
    EXPECT_EQ(h.used_end(), 560);
    EXPECT_EQ(h.fixed().chunk_count, 3);
    EXPECT_EQ(h.compose(), before);

    // What was appended reads back as a valid header.
    auto* salt = static_cast<C_CHUNK_SALT*>(h.chunk(1));
    const uint8_t s[128] = {1, 2, 3};
    salt->fill(3000, s, 128);
    // load refuses key length 0, so a length and a matching cipher type are needed. Just the low
    // byte of each 16-bit word is set, which relies on a new chunk having zero high bytes.
    // mark_changed is not called after these writes, yet the checksum in the composed bytes must
    // match them.
    static_cast<C_CHUNK_PASS_NATIVE*>(h.chunk(2))->data()[8] = 32;
    static_cast<C_CHUNK_PASS_NATIVE*>(h.chunk(2))->data()[10] = 20;
    C_HEADER_IMAGE again;
    EXPECT_EQ(again.load(h.compose()), VE_SUCCESS);
    EXPECT_EQ(again.chunk_total(), 3u);
}

TEST(HeaderImage, TextsWithoutTheirZeroStayInsideTheField) {
    Body serial(64);
    // 40 letters fill the chunk from offset 24 to its end, and the text still has to stop after
    // 32.
    std::memset(serial.bytes.data() + 16, 'A', 64 - 24);
    Body contact(264);
    std::memset(contact.bytes.data(), 'c', 256);
    Body admin(2072);
    // The whole body is one run of letters, so neither text has a zero to stop at: the group name
    // ends at 63 and the contact at 255, each one byte short of its field.
    std::memset(admin.bytes.data(), 'g', 2072 - 8);
    C_HEADER_IMAGE h;
    ASSERT_EQ(h.load(build_header({{CHUNK_SERIAL, 64, serial}, {CHUNK_CONTACT, 264, contact}, {CHUNK_ADMIN, 2072, admin}})),
              VE_SUCCESS);
    EXPECT_EQ(static_cast<C_CHUNK_SERIAL*>(h.chunk(0))->serial_text(), std::string(32, 'A'));
    EXPECT_EQ(static_cast<C_CHUNK_CONTACT*>(h.chunk(1))->contact(), std::string(255, 'c'));
    EXPECT_EQ(static_cast<C_CHUNK_ADMIN*>(h.chunk(2))->group_name(), std::string(63, 'g'));
    EXPECT_EQ(static_cast<C_CHUNK_ADMIN*>(h.chunk(2))->contact(), std::string(255, 'g'));

    // Cut at the field's last byte, a character that would cross it is left out whole.
    Body contact_utf8(264);
    std::memset(contact_utf8.bytes.data(), 'c', 253);
    std::memcpy(contact_utf8.bytes.data() + 253, "\u20ac", 3);  // bytes 253..255 of the field
    C_HEADER_IMAGE u;
    ASSERT_EQ(u.load(build_header({{CHUNK_CONTACT, 264, contact_utf8}})), VE_SUCCESS);
    // A plain cut at 255 would keep two of the sign's three bytes, so the text ends at 253.
    EXPECT_EQ(static_cast<C_CHUNK_CONTACT*>(u.chunk(0))->contact(), std::string(253, 'c'));
}

TEST(ChunkClasses, FixedSizesRolesAndRanges) {
    struct Case {
        uint16_t type;
        uint16_t size;
        CHUNK_ROLE role;
        std::vector<std::pair<uint16_t, uint16_t>> ranges;
    };
    // Ranges are begin and end, the end not included. They are compared as a list, so {8, 24} and
    // {24, 80} joined into {8, 80} would fail although the same bytes are covered.
    const Case cases[] = {
        {CHUNK_CHECK, 32, CHUNK_ROLE_DATA, {{8, 32}}},
        {CHUNK_PASS_DES, 80, CHUNK_ROLE_PASSWORD, {{8, 24}, {24, 80}}},
        {CHUNK_CODED, 96, CHUNK_ROLE_RECOVERY, {{40, 48}}},
        {CHUNK_CONTACT, 264, CHUNK_ROLE_DATA, {}},
        {CHUNK_PASS_BF, 136, CHUNK_ROLE_PASSWORD, {{16, 80}, {80, 136}}},
        {CHUNK_PASS_TDES, 104, CHUNK_ROLE_PASSWORD, {{8, 40}, {48, 104}}},
        {CHUNK_PASS_NATIVE, 128, CHUNK_ROLE_PASSWORD, {{16, 64}, {64, 128}}},
        {CHUNK_SERIAL, 64, CHUNK_ROLE_DATA, {}},
        {CHUNK_SALT, 144, CHUNK_ROLE_DATA, {}},
        {CHUNK_ADMIN, 2072, CHUNK_ROLE_RECOVERY, {{2036, 2068}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_fixed_size(c.type), c.size) << c.type;
        EXPECT_EQ(chunk_role(c.type), c.role) << c.type;
        auto chunk = make_new_chunk(c.type);
        ASSERT_TRUE(chunk) << c.type;
        EXPECT_EQ(chunk->size(), c.size);
        EXPECT_EQ(chunk->type(), c.type);
        std::vector<std::pair<uint16_t, uint16_t>> got;
        for (const auto& r : chunk->encrypted_ranges()) {
            got.emplace_back(r.begin, r.end);
            // every encrypted range is whole 8-byte blocks inside the chunk
            EXPECT_EQ((r.end - r.begin) % 8, 0) << c.type;
            EXPECT_LE(r.end, c.size) << c.type;
        }
        EXPECT_EQ(got, c.ranges) << c.type;
    }
    EXPECT_EQ(chunk_fixed_size(5), 0);
    EXPECT_EQ(make_new_chunk(5), nullptr);
}

TEST(ChunkClasses, SerialFillWritesGuidAndText) {
    C_CHUNK_SERIAL serial;
    const uint8_t guid[16] = {0x01, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F};
    serial.fill(guid);
    // The text runs from the last byte to the first: 0x7F at index 15 leads, and indexes 1 and 0
    // close it as AB01. 2 + 26 + 4 digits make the 32.
    EXPECT_EQ(serial.serial_text(), "7F" + std::string(26, '0') + "AB01");
    EXPECT_EQ(0, std::memcmp(serial.guid(), guid, 16));
    EXPECT_TRUE(serial.is_changed());
}

class HeaderFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vmk-header-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/v.vmkv";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write_file(const std::vector<uint8_t>& header, size_t image_bytes = 8192) {
        std::ofstream f(path_, std::ios::binary);
        f.write(reinterpret_cast<const char*>(header.data()), header.size());
        // The disk behind the header is filled with 0x77, so a write that runs past the header is
        // noticed.
        std::vector<char> image(image_bytes, '\x77');
        f.write(image.data(), image.size());
    }
    std::vector<uint8_t> read_file() {
        std::ifstream f(path_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir_, path_;
};

TEST_F(HeaderFile, WriteLeavesTheImageBehindUntouchedAndZeroesTheTail) {
    auto header = new_volume_header();
    // stale bytes behind the used end, as a shrunk list would leave them
    std::memset(header.data() + 1000, 0xCC, 100);
    write_file(header);

    C_HEADER_IMAGE h;
    // The stale bytes at 1000 to 1099 pass because they lie before the header's last 512 bytes,
    // 3584 to 4095, where load refuses anything but zero.
    ASSERT_EQ(h.load(header), VE_SUCCESS);
    std::strcpy(h.fixed().description, "Accounts");
    h.mark_fixed_changed();
    HostFile f;
    ASSERT_EQ(f.open_existing(path_, true), 0);
    ASSERT_EQ(h.write(f), VE_SUCCESS);
    EXPECT_FALSE(h.is_changed());

    const auto disk = read_file();
    ASSERT_EQ(disk.size(), 4096u + 8192u);
    for (size_t i = h.used_end(); i < 4096; ++i) ASSERT_EQ(disk[i], 0) << i;
    for (size_t i = 4096; i < disk.size(); ++i) ASSERT_EQ(disk[i], 0x77) << i;
    C_HEADER_IMAGE back;
    ASSERT_EQ(back.load(std::vector<uint8_t>(disk.begin(), disk.begin() + 4096)), VE_SUCCESS);
    EXPECT_STREQ(back.fixed().description, "Accounts");
    EXPECT_EQ(back.chunk_total(), 4u);
}

TEST_F(HeaderFile, FailedWriteIs20AndKeepsTheChanges) {
    const auto header = new_volume_header();
    write_file(header);
    C_HEADER_IMAGE h;
    ASSERT_EQ(h.load(header), VE_SUCCESS);
    h.mark_fixed_changed();
    HostFile f;
    ASSERT_EQ(f.open_existing(path_, false), 0);  // read-only: the write fails
    EXPECT_EQ(h.write(f), VE_DISK_ERROR);
    // The changed state may be cleared after a successful write alone; otherwise the edit would be
    // lost without a later attempt to store it.
    EXPECT_TRUE(h.is_changed());
    EXPECT_EQ(read_file().size(), 4096u + 8192u);
}

// A writer killed at any moment leaves a header that loads, old or new.
TEST_F(HeaderFile, KilledWriterLeavesOldOrNewHeader) {
    // The two headers differ in iterations, key length and number of chunks, and end at 560 and
    // 624, so a mixture of both equals neither.
    const auto a = build_header({check_chunk(), salt_chunk(3000), native_chunk(16)});
    const auto b = build_header({check_chunk(), salt_chunk(6000), native_chunk(32), serial_chunk()});
    write_file(a);
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child loops until it is killed. It leaves by _exit on an error, so that it runs
        // neither the parent's test cleanup nor its exit handlers.
        if (pid == 0) {
            HostFile f;
            if (f.open_existing(path_, true) != 0) _exit(3);
            for (unsigned i = 0;; ++i) {
                C_HEADER_IMAGE h;
                // The file holds one of the two headers at any time; starting with b means the
                // first write already changes a file that holds a.
                if (h.load(i % 2 ? a : b) != VE_SUCCESS) _exit(4);
                h.mark_fixed_changed();
                for (size_t k = 0; k < h.chunk_total(); ++k) h.chunk(k)->mark_changed();
                if (h.write(f) != VE_SUCCESS) _exit(5);
            }
        }
        // The delay grows from 2 ms to 30.5 ms over the 20 rounds, so the kill falls at different
        // points of a write.
        usleep(2000 + 1500 * round);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child that exited by itself reports where: 3 for the open, 4 for the load, 5 for the
        // write.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);
        const auto disk = read_file();
        const std::vector<uint8_t> header(disk.begin(), disk.begin() + 4096);
        // Comparing all 4096 bytes is stricter than loading them. A kill does not take back what
        // the kernel has already accepted, so this covers an interrupted process and not a power
        // failure.
        ASSERT_TRUE(header == a || header == b) << "round " << round;
        C_HEADER_IMAGE h;
        ASSERT_EQ(h.load(header), VE_SUCCESS);
    }
}

}  // namespace
