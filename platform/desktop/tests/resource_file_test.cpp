/*
 * Checks resources kept in a trailer behind a file's own bytes. A ResourceUpdate goes through
 * begin, update and commit, and a ResourceFile opened afterwards has to find what was committed.
 * Tests on the Resources fixture compare the front of the file with body_, since adding resources
 * must leave those bytes alone. They climb from raw entries to the helpers built on them, which
 * read text, dwords and version records. The last two tests stand apart: one pins the checksum to
 * known values, the other loads a real shared library after resources were added to it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/desktop/module_resources.h"
#include "platform/processes/process_heap.h"
#include "platform/desktop/resource_file.h"
#include "platform/tests/test_util.h"

using vmk_test::TempDir;

namespace {

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, the sequence
// repeats only after 256 bytes, and two different seeds differ at every position. A stale or
// swapped payload therefore cannot compare equal by chance.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        // 11 + 5000 = 5011 bytes, an odd length, so the tests do not depend on a body that ends at
        // an aligned offset.
        body_ = "#!/not/run\n" + std::string(5000, 'B');
        vmk_test::write_file(file_, body_);
        // A file created afresh with the usual 0666 has no execute bits, so a commit that lost the
        // mode would show.
        chmod(file_.c_str(), 0751);
    }
    // Runs one whole transaction and returns the first non-zero code. Each call begins from the
    // file as the previous commit left it, so successive calls accumulate entries, and one with
    // the same type, name and language replaces the earlier entry.
    int add(const std::string& type, const std::string& name, const std::vector<uint8_t>& data,
            uint16_t language = k_language_neutral) {
        ResourceUpdate u;
        int rc = u.begin(file_);
        if (rc) return rc;
        rc = u.update(type, name, language, data.data(), data.size());
        return rc ? rc : u.commit();
    }
    // dir_ has to be declared before file_, whose initializer uses it.
    TempDir dir_;
    std::string file_ = dir_ / "setup.bin";
    std::string body_;
};

}  // namespace

TEST_F(Resources, RoundTripKeepsTheFileAndItsMode) {
    const auto brand = pattern(1516, 1), pif = pattern(2829, 2), page = pattern(10, 3);
    ResourceUpdate u;
    ASSERT_EQ(u.begin(file_), 0);
    ASSERT_EQ(u.update(k_resource_type_rcdata, "VELLUMARKBRAND3", 0, brand.data(), brand.size()), 0);
    ASSERT_EQ(u.update(k_resource_type_rcdata, resource_id(104), 0, pif.data(), pif.size()), 0);
    ASSERT_EQ(u.update(k_resource_type_html, "WELCOME1.MHT", 0, page.data(), page.size()), 0);
    // A non-null pointer with length 0 stores an empty resource. A null pointer with length 0
    // means removal, as further down.
    ASSERT_EQ(u.update(k_resource_type_rcdata, "EMPTY", 0, "", 0), 0);
    ASSERT_EQ(u.commit(), 0);

    const std::string all = vmk_test::read_file(file_);
    EXPECT_EQ(all.substr(0, body_.size()), body_);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    ResourceFile f;
    ASSERT_EQ(f.open(file_), 0);
    EXPECT_TRUE(f.has_trailer());
    EXPECT_EQ(f.body_size(), body_.size());
    ASSERT_EQ(f.entries().size(), 4u);
    std::vector<uint8_t> got;
    const RESOURCE_ENTRY* e = f.find("#10", "vellumarkbrand3");  // names compare without case
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(f.read(*e, &got), 0);
    EXPECT_EQ(got, brand);
    // resource_id(104) and the text "#104" name the same entry, just as "#10" stands for
    // k_resource_type_rcdata.
    ASSERT_EQ(f.read(*f.find(k_resource_type_rcdata, "#104"), &got), 0);
    EXPECT_EQ(got, pif);
    ASSERT_EQ(f.read(*f.find(k_resource_type_html, "WELCOME1.MHT"), &got), 0);
    EXPECT_EQ(got, page);
    EXPECT_EQ(f.find(k_resource_type_rcdata, "WELCOME1.MHT"), nullptr);  // the type counts
    // got still holds the ten bytes of page, so this also shows that read replaces the old content
    // when the entry is empty.
    ASSERT_EQ(f.read(*f.find("#10", "EMPTY"), &got), 0);
    EXPECT_TRUE(got.empty());

    // Replace one, remove one; the rest stays.
    const auto brand2 = pattern(1516, 9);
    ASSERT_EQ(u.begin(file_), 0);
    ASSERT_EQ(u.update("#10", "VellumarkBrand3", 0, brand2.data(), brand2.size()), 0);
    ASSERT_EQ(u.update("#10", "#104", 0, nullptr, 0), 0);
    ASSERT_EQ(u.commit(), 0);
    ASSERT_EQ(f.open(file_), 0);
    // Four entries less the removed #104. Four here would mean that the name in other letter case
    // was added beside the old one instead of replacing it.
    ASSERT_EQ(f.entries().size(), 3u);
    ASSERT_EQ(f.read(*f.find("#10", "VELLUMARKBRAND3"), &got), 0);
    EXPECT_EQ(got, brand2);
    EXPECT_EQ(f.find("#10", "#104"), nullptr);

    // Discarded changes leave the file alone; removing everything gives back the original.
    ASSERT_EQ(u.begin(file_), 0);
    ASSERT_EQ(u.update("#10", "X", 0, "x", 1), 0);
    u.discard();
    // After discard there is no transaction to commit; a new begin is needed first.
    EXPECT_EQ(u.commit(), EINVAL);
    // With true, begin starts from an empty set instead of the file's present entries. Committing
    // nothing then drops the trailer altogether, and the file is byte for byte body_ again.
    ASSERT_EQ(u.begin(file_, true), 0);
    ASSERT_EQ(u.commit(), 0);
    EXPECT_EQ(vmk_test::read_file(file_), body_);
    ASSERT_EQ(f.open(file_), 0);
    EXPECT_FALSE(f.has_trailer());
    EXPECT_TRUE(f.entries().empty());
}

TEST_F(Resources, LanguagesAndBadNames) {
    // The German text goes in first, so finding the neutral one below cannot come from the order
    // of insertion.
    ASSERT_EQ(add("#10", "TEXT", {'d', 'e'}, 0x0407), 0);
    ASSERT_EQ(add("#10", "TEXT", {'n'}, k_language_neutral), 0);
    ResourceFile f;
    ASSERT_EQ(f.open(file_), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(f.read(*f.find("#10", "TEXT"), &got), 0);
    EXPECT_EQ(bytes(got), "n");  // neutral first
    ASSERT_EQ(f.read(*f.find("#10", "TEXT", 0x0407), &got), 0);
    EXPECT_EQ(bytes(got), "de");
    // A language that is asked for by number must match exactly; the neutral entry does not stand
    // in for it.
    EXPECT_EQ(f.find("#10", "TEXT", 0x0409), nullptr);

    ResourceUpdate u;
    ASSERT_EQ(u.begin(file_), 0);
    EXPECT_EQ(u.update("", "X", 0, "x", 1), EINVAL);
    EXPECT_EQ(u.update("#10", std::string(256, 'N'), 0, "x", 1), EINVAL);
    // Null data is accepted only with length 0, where it asks for removal.
    EXPECT_EQ(u.update("#10", "X", 0, nullptr, 3), EINVAL);
    // Refused updates and a failed begin do not spoil the object: the next begin starts over.
    EXPECT_EQ(u.begin(dir_ / "missing"), ENOENT);

    // Through a link, the file it names changes and the link stays a link.
    const std::string link = dir_ / "link.so";
    std::filesystem::create_symlink(file_, link);
    ASSERT_EQ(u.begin(link), 0);
    ASSERT_EQ(u.update("#10", "VIA_LINK", 0, "L", 1), 0);
    ASSERT_EQ(u.commit(), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // Opened by its real path, to show that the entry landed in the target. Renaming a new file
    // over the link's own path would have left the target without it.
    ASSERT_EQ(f.open(file_), 0);
    EXPECT_NE(f.find("#10", "VIA_LINK"), nullptr);
}

TEST_F(Resources, DamagedTrailersAreRefusedAndNeverRewritten) {
    ASSERT_EQ(add("#10", "VELLUMARKBRAND3", pattern(100, 5)), 0);
    const std::string good = vmk_test::read_file(file_);
    const size_t footer = good.size() - k_resource_footer_size;
    // One place in each region of the trailer. The directory ends where the footer starts, so
    // footer - 5 lies inside it. The footer fields are addressed by their distance from its start,
    // which ties this table to the layout on disk: moving a field means changing the offsets here.
    const struct {
        const char* what;
        size_t at;
    } flips[] = {
        {"resource data", body_.size() + 10}, {"directory", footer - 5},  {"version", footer + 8},
        {"entry count", footer + 12},         {"trailer start", footer + 16}, {"directory offset", footer + 24},
        {"directory size", footer + 32},      {"crc", footer + 36},
    };
    // Each round starts again from the good bytes, so exactly one bit is wrong at a time.
    for (const auto& flip : flips) {
        std::string bad = good;
        bad[flip.at] = static_cast<char>(bad[flip.at] ^ 0x01);
        vmk_test::write_file(file_, bad);
        ResourceFile f;
        EXPECT_EQ(f.open(file_), EBADMSG) << flip.what;
        ResourceUpdate u;
        // An update has to refuse as well, because a commit would build the new trailer from a
        // directory that cannot be relied on. The comparison after it shows that the refusal
        // leaves the damaged file as it was.
        EXPECT_EQ(u.begin(file_), EBADMSG) << flip.what;
        EXPECT_EQ(vmk_test::read_file(file_), bad) << flip.what;
    }
    // Cut short: the footer is gone, so the file simply has no resources.
    vmk_test::write_file(file_, good.substr(0, good.size() - 1));
    ResourceFile f;
    EXPECT_EQ(f.open(file_), 0);
    EXPECT_FALSE(f.has_trailer());
    // A footer alone, pointing nowhere sensible.
    EXPECT_EQ(f.open_bytes(reinterpret_cast<const uint8_t*>(good.data() + footer), k_resource_footer_size),
              EBADMSG);
    // A directory is a wrong argument, not a damaged file, hence the different code.
    EXPECT_EQ(f.open(dir_.path()), EINVAL);
}

TEST_F(Resources, RcdataRoutines) {
    const std::string text = "Hello, brand";
    // The first four bytes, low byte first, make the dword 1. The fifth is there to show that a
    // longer resource is accepted and the rest ignored.
    ASSERT_EQ(add("#10", "DEPLOYAPIVER", {1, 0, 0, 0, 9}), 0);
    ASSERT_EQ(add("#10", "WIZTEXT", {text.begin(), text.end()}), 0);
    ASSERT_EQ(add("#10", "SHORT", {1, 2}), 0);

    // 77 is a marker: the output may change only on success, so it must survive both the two-byte
    // resource and the missing one.
    uint32_t word = 77;
    EXPECT_TRUE(read_rcdata_dword("DEPLOYAPIVER", &word, file_.c_str()));
    EXPECT_EQ(word, 1u);
    word = 77;
    EXPECT_FALSE(read_rcdata_dword("SHORT", &word, file_.c_str()));
    EXPECT_FALSE(read_rcdata_dword("MISSING", &word, file_.c_str()));
    EXPECT_EQ(word, 77u);

    // The stored text has no terminator; the loader adds one. The block belongs to the caller, who
    // returns it with heap_free.
    char* loaded = load_rcdata_text("WIZTEXT", file_.c_str());
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(loaded, text.c_str());
    heap_free(loaded);
    EXPECT_EQ(load_rcdata_text("MISSING", file_.c_str()), nullptr);
    EXPECT_EQ(load_rcdata_text("WIZTEXT", (dir_ / "nofile").c_str()), nullptr);

    // The text has 12 characters, so 13 is the smallest buffer that takes it whole. Size 6 leaves
    // room for "Hello" and the terminator, size 1 for the terminator alone. A cut text still
    // counts as success.
    struct {
        size_t size;
        const char* expected;
    } cuts[] = {{1, ""}, {6, "Hello"}, {13, "Hello, brand"}, {100, "Hello, brand"}};
    for (const auto& c : cuts) {
        char buf[100];
        // Without a terminator the comparison would run on into the x characters and fail.
        memset(buf, 'x', sizeof buf);
        EXPECT_TRUE(copy_rcdata_text("WIZTEXT", buf, c.size, file_.c_str()));
        EXPECT_STREQ(buf, c.expected) << c.size;
    }
    char buf[8] = "keep";
    EXPECT_FALSE(copy_rcdata_text("MISSING", buf, sizeof buf, file_.c_str()));
    EXPECT_STREQ(buf, "");  // emptied first

    uint8_t raw[16] = {};
    // Returns the number of bytes copied: 3 when the buffer is smaller than the five stored, 5
    // when it is larger. Unlike the text form, nothing is emptied or terminated here.
    EXPECT_EQ(copy_rcdata_bytes("DEPLOYAPIVER", raw, 3, file_.c_str()), 3u);
    EXPECT_EQ(copy_rcdata_bytes("DEPLOYAPIVER", raw, sizeof raw, file_.c_str()), 5u);
    EXPECT_EQ(raw[4], 9);
    EXPECT_EQ(copy_rcdata_bytes("MISSING", raw, sizeof raw, file_.c_str()), 0u);
}

TEST_F(Resources, FileVersions) {
    // 0 means "no version", whether the file lacks a record or does not exist.
    EXPECT_EQ(get_file_version(file_.c_str()), 0u);
    EXPECT_EQ(get_file_version((dir_ / "missing").c_str()), 0u);
    // Four fields of 16 bits, the first in the highest: 3, 3, 0 and 12 give 0x000300030000000C.
    const uint64_t v = parse_version_text("3.3.0.12");
    EXPECT_EQ(v, 0x0003000300000000ull | 12);
    ASSERT_EQ(set_file_version(file_, v, parse_version_text("3.3.0.0")), 0);
    EXPECT_EQ(get_file_version(file_.c_str()), v);
    EXPECT_EQ(vmk_test::read_file(file_).substr(0, body_.size()), body_);

    // Takes the place of the record set_file_version stored, so the version read before must now
    // be gone.
    ASSERT_EQ(add(k_resource_type_version, "#1", {'V', 'M', 'K'}), 0);  // too short to be one
    EXPECT_EQ(get_file_version(file_.c_str()), 0u);

    // Covers the largest field value, absent fields, which count as zero, and a field above 255:
    // 19045 is 0x4A65.
    const struct {
        const char* text;
        uint64_t value;
    } texts[] = {{"1.2.3.4", 0x0001000200030004ull}, {"65535.0.0.65535", 0xFFFF00000000FFFFull},
                 {"1.2", 0x0001000200000000ull},     {"", 0},
                 {"10.0.19045.1", 0x000A00004A650001ull}};
    for (const auto& t : texts) EXPECT_EQ(parse_version_text(t.text), t.value) << t.text;
    EXPECT_EQ(parse_version_text(nullptr), 0u);
}

TEST_F(Resources, InternalNameRidesOnTheVersionRecordAndOldRecordsStillRead) {
    std::string name = "left over";
    EXPECT_FALSE(get_file_internal_name(file_.c_str(), &name));
    EXPECT_EQ(name, "");
    // A record written before the name existed: the version reads, the name is empty.
    uint8_t old_record[k_version_record_size];
    make_version_record(parse_version_text("3.2.0.7"), 0, old_record);
    ASSERT_EQ(add(k_resource_type_version, "#1", std::vector<uint8_t>(old_record, old_record + sizeof old_record)), 0);
    EXPECT_EQ(get_file_version(file_.c_str()), parse_version_text("3.2.0.7"));
    // True says that a version record was read, not that it carries a name.
    EXPECT_TRUE(get_file_internal_name(file_.c_str(), &name));
    EXPECT_EQ(name, "");

    ASSERT_EQ(set_file_version(file_, parse_version_text("3.3.0.1"), 0, "VMKCORE"), 0);
    EXPECT_EQ(get_file_version(file_.c_str()), parse_version_text("3.3.0.1"));
    EXPECT_TRUE(get_file_internal_name(file_.c_str(), &name));
    EXPECT_EQ(name, "VMKCORE");
    EXPECT_EQ(vmk_test::read_file(file_).substr(0, body_.size()), body_);

    // One character above the limit is refused rather than cut.
    EXPECT_EQ(set_file_version(file_, 1, 1, std::string(k_internal_name_limit + 1, 'N')), EINVAL);
    // A length that runs past the record gives no name and no read beyond it.
    uint8_t damaged[k_version_record_size + 4] = {};
    make_version_record(parse_version_text("3.2.0.7"), 0, damaged);
    // The leading 0xFF claims a name far longer than the 'A' and 'B' that follow it.
    const uint8_t tail[4] = {0xFF, 0x00, 'A', 'B'};
    memcpy(damaged + k_version_record_size, tail, sizeof tail);
    ASSERT_EQ(add(k_resource_type_version, "#1", std::vector<uint8_t>(damaged, damaged + sizeof damaged)), 0);
    // The fixed part of the record is intact, so the call still succeeds, only with an empty name.
    EXPECT_TRUE(get_file_internal_name(file_.c_str(), &name));
    EXPECT_EQ(name, "");
}

// The trailer's checksum is the standard CRC-32 that files already written carry: the
// check value, every length and alignment against the plain bit-by-bit form, and a run
// fed in pieces gives what it gives whole.
TEST(ResourceChecksum, IsTheStandardCrc32InPiecesAndWhole) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32_of(check.data(), check.size()), 0xCBF43926u);
    // The start value of all ones, inverted at the end, gives 0 for no input.
    EXPECT_EQ(crc32_of(nullptr, 0), 0u);

    // The plain reference form: bits are taken lowest first, hence the reflected polynomial and
    // the right shift, with all ones at the start and an inversion at the end.
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    std::vector<uint8_t> bytes(300);
    uint32_t x = 12345;
    // A fixed start value gives the same bytes in every run. Unsigned overflow wraps as defined,
    // and the top byte is used because the low bits of such a generator repeat after short
    // periods.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    // Eight start offsets cover each position within an eight-byte word, with lengths from nothing
    // up to several words, so a routine that works in larger steps has its head and tail checked
    // too.
    for (size_t start = 0; start < 8; ++start)
        for (size_t n = 0; n + start <= 80; ++n)
            ASSERT_EQ(crc32_of(bytes.data() + start, n), bitwise(bytes.data() + start, n)) << start << "+" << n;
    const uint32_t whole = crc32_of(bytes.data(), bytes.size());
    // The result for the first piece is the third argument for the second. At cut 0 the first
    // piece is empty and passes on 0, so 0 has to be the neutral start.
    for (size_t cut = 0; cut <= bytes.size(); cut += 7)
        ASSERT_EQ(crc32_of(bytes.data() + cut, bytes.size() - cut, crc32_of(bytes.data(), cut)), whole) << cut;
}

TEST(ResourceModule, SharedLibraryStaysLoadableWithAResource) {
    TempDir dir;
    const std::string lib = dir / "libvmkcore-copy.so";
    // Works on a copy, because the helper library itself must stay as built.
    std::filesystem::copy_file(vmk_test::helper("libvmk_test_module.so"), lib);
    const auto brand = pattern(1516, 4);
    ResourceUpdate u;
    ASSERT_EQ(u.begin(lib), 0);
    ASSERT_EQ(u.update(k_resource_type_rcdata, "VELLUMARKBRAND3", 0, brand.data(), brand.size()), 0);
    ASSERT_EQ(u.commit(), 0);
    // A second transaction on the same file; the brand read further down shows that it kept the
    // first one's entry.
    ASSERT_EQ(set_file_version(lib, parse_version_text("3.7.0.1"), 0), 0);

    // The loader maps what the ELF headers describe, so bytes appended behind them do not disturb
    // it. RTLD_NOW binds functions here, which makes an unresolved one fail at this line instead
    // of at a later call.
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto answer = reinterpret_cast<int (*)()>(dlsym(handle, "vmk_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // The library finds its own file and reads its resource from there.
    const std::string own = module_file_of(reinterpret_cast<void*>(answer));
    // Compared in canonical form, since the temporary directory may itself be reached through a
    // link.
    EXPECT_EQ(own, std::filesystem::canonical(lib).string());
    uint8_t got[1516];
    EXPECT_EQ(copy_rcdata_bytes("VELLUMARKBRAND3", got, sizeof got, own.c_str()), sizeof got);
    EXPECT_EQ(0, memcmp(got, brand.data(), sizeof got));
    dlclose(handle);

    EXPECT_EQ(get_file_version(lib.c_str()), parse_version_text("3.7.0.1"));
    EXPECT_EQ(get_dll_version(lib.c_str()), 0x00030007u);
    EXPECT_EQ(get_dll_version((dir / "missing.so").c_str()), 0u);
    EXPECT_EQ(get_dll_version(nullptr), 0u);
}
