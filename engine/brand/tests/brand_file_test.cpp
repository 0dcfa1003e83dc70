// Brand records: made exactly as the independent Python account makes them, read back from
// files, module trailers and header copies with the right result for each kind of damage,
// and written so that a failure never leaves half a brand.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <openssl/bn.h>

#include "engine/brand/brand_file.h"
#include "engine/brand/dh_groups.h"
#include "engine/brand/tests/brand_fixture.h"
#include "platform/tests/test_util.h"
#include "platform/desktop/resource_file.h"

namespace fs = std::filesystem;
using namespace vmk_test;
using namespace vmk_brand_test;

namespace {

// Puts the brand record through creation, reading, writing and key agreement, and checks the
// results against outside programs rather than against the code's own answers. Creation runs on a
// fixed random stream and clock, so a Python program given the same stream can rebuild the record
// byte for byte. The damage and write tests start from a record cached per group, alter copies of
// it, and pass them through plain files, module trailers and memory. The last tests compare shared
// keys with the openssl command and check that both sides of an exchange arrive at one key.
std::string prime_hex(uint32_t group) {
    BIGNUM* p = group == 2    ? BN_get_rfc2409_prime_1024(nullptr)
                : group == 5  ? BN_get_rfc3526_prime_1536(nullptr)
                : group == 14 ? BN_get_rfc3526_prime_2048(nullptr)
                              : BN_get_rfc3526_prime_4096(nullptr);
    char* h = BN_bn2hex(p);
    // The string copies the digits, so both OpenSSL allocations can be released before returning.
    std::string s(h);
    OPENSSL_free(h);
    BN_free(p);
    return s;
}

// A random source that hands out a fixed stream and remembers it.
std::string g_delivered;
// State of the fixed stream. The creation test sets it to the group number, so each group gets its
// own repeatable bytes.
uint32_t g_counter = 0;
bool fixed_random(void* out, size_t n) {
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) {
        g_counter = g_counter * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state. Starting from 2, the state becomes 2207042835, or
        // 0x838CCD13, and the first byte handed out is 0x8C.
        bytes[i] = static_cast<uint8_t>(g_counter >> 16);
    }
    // Requests are joined in the order they come, so the Python program sees one continuous stream
    // and must consume it in the same order as create.
    g_delivered += hex(out, n);
    return true;
}
uint64_t fixed_clock() { return 134097120000000000ull; }
const BRAND_SOURCES k_fixed = {fixed_random, fixed_clock};

class BrandFile : public ::testing::Test {
protected:
    TempDir dir;
    // Runs even when an ASSERT ends a test early, so the fixed sources can't carry over into a
    // test that expects two creates to differ.
    void TearDown() override { set_brand_sources(nullptr); }
};

TEST_F(BrandFile, CreatedRecordMatchesIndependentComputation) {
    for (uint32_t group : {2u, 16u}) {
        // The stream log and the counter restart together. Without the clear, the second pass
        // would hand the Python program group 2's bytes ahead of group 16's.
        g_delivered.clear();
        g_counter = group;
        set_brand_sources(&k_fixed);
        C_BRAND_FILE brand;
        brand.set_dh_group(group);
        ASSERT_EQ(brand.create("Accounts \xC3\x84rzte", k_admin_password, "Call Ann", "Recoverable.", "acct"),
                  BRAND_SUCCESS);
        uint8_t mine[BRAND_RECORD_SIZE];
        brand.copy_record(mine);
        // The password goes in through standard input and the other values as arguments. The texts
        // with spaces are in single quotes so that the shell keeps each one whole.
        const std::string expected =
            run_capture("python3 " + k_oracle + " record " + prime_hex(group) + " " + std::to_string(group) + " " +
                            std::to_string(fixed_clock()) + " " + g_delivered +
                            " 'Accounts \xC3\x84rzte' 'Call Ann' 'Recoverable.' acct",
                        k_admin_password);
        EXPECT_EQ(hex(mine, sizeof mine), expected) << "group " << group;
        EXPECT_STREQ(brand.group_name(), "Accounts \xC3\x84rzte");
        EXPECT_TRUE(brand.verify_password(k_admin_password));

        // The secret derived from the password is the oracle's too.
        const std::string file = dir / "oracle.brand";
        // The Python program takes the record from this file, so the secret comparison also
        // depends on what write_file puts on disk.
        ASSERT_EQ(brand.write_file(file.c_str()), BRAND_SUCCESS);
        uint8_t secret[BRAND_SECRET_SIZE];
        ASSERT_TRUE(brand.derive_secret(k_admin_password, secret));
        EXPECT_EQ(hex(secret, sizeof secret),
                  run_capture("python3 " + k_oracle + " secret " + file + " " + prime_hex(group), k_admin_password));
    }
}

// No fixed sources are set here, so two brands made from the same inputs must still differ in
// serial, random data, password check and public key.
TEST_F(BrandFile, EachCreateIsNewAndPasswordsCompareExactly) {
    C_BRAND_FILE a, b;
    a.set_dh_group(2);
    b.set_dh_group(2);
    ASSERT_EQ(a.create("G", k_admin_password, "", "", ""), BRAND_SUCCESS);
    ASSERT_EQ(b.create("G", k_admin_password, "", "", ""), BRAND_SUCCESS);
    const S_BRAND_RECORD& ra = a.record();
    const S_BRAND_RECORD& rb = b.record();
    EXPECT_NE(std::memcmp(ra.group_serial, rb.group_serial, sizeof ra.group_serial), 0);
    EXPECT_NE(std::memcmp(ra.random_data, rb.random_data, sizeof ra.random_data), 0);
    EXPECT_NE(std::memcmp(ra.password_check, rb.password_check, sizeof ra.password_check), 0);
    EXPECT_NE(std::memcmp(ra.admin_public, rb.admin_public, sizeof ra.admin_public), 0);
    for (const C_BRAND_FILE* brand : {&a, &b}) {
        // The accepted range is 3000 to 4023, which is 1,024 possible counts. The two brands
        // aren't required to have different counts.
        EXPECT_GE(brand->record().iterations.get(), 3000u);
        EXPECT_LE(brand->record().iterations.get(), 4023u);
    }
    EXPECT_TRUE(a.verify_password(k_admin_password));
    // The near misses are the same letters without capitals, an empty password, and one with the
    // last letter missing.
    EXPECT_FALSE(a.verify_password("group admin pa55word"));
    EXPECT_FALSE(a.verify_password(""));
    EXPECT_FALSE(b.verify_password("Group Admin Pa55wor"));

    // Texts are cut to their fields, at a character boundary.
    const std::string long_name = std::string(62, 'n') + "\xC3\x84";
    a.set_group_name(long_name.c_str());
    EXPECT_EQ(std::string(a.group_name()), std::string(62, 'n'));

    // A group without a prime is refused before any key is made.
    for (uint32_t group : {0u, 1u, 3u, 15u, 17u}) {
        C_BRAND_FILE c;
        c.set_dh_group(group);
        EXPECT_EQ(c.create("G", k_admin_password, "", "", ""), BRAND_INCOMPATIBLE) << group;
        EXPECT_FALSE(c.is_loaded());
    }
}

// The fixed password of the self-test is chosen once.
TEST_F(BrandFile, SelfTestPasswordIsFixed) {
    // The text is written out again here so that any change to the constant fails the test.
    EXPECT_STREQ(BRAND_SELF_TEST_PASSWORD, "Vmk!SelfTest#16c");
    EXPECT_EQ(std::strlen(BRAND_SELF_TEST_PASSWORD), 16u);
}

TEST_F(BrandFile, ReadsReportEachKindOfDamage) {
    const std::vector<uint8_t>& good = made_record(2);
    // Takes the bytes by value, so the cached good record is never altered. The checksum isn't
    // renewed; callers wrap the result in resealed when the damage should be the only thing wrong.
    auto with = [&](size_t offset, std::vector<uint8_t> bytes, uint32_t value) {
        vmk::store_le32(bytes.data() + offset, value);
        return bytes;
    };
    std::vector<uint8_t> wrong_tag = good;
    wrong_tag[0] = 'v';
    // The order matters: the tag is changed and sealed, then the size is overwritten. The record
    // ends up with a wrong tag, a wrong size and a checksum that belongs to the earlier size.
    wrong_tag = with(36, resealed(wrong_tag), 2000);
    std::vector<uint8_t> public_one(good);
    // The public value fills bytes 1000 to 1511, lowest byte first, so clearing them and setting
    // the first to 1 gives the number 1, just below the smallest accepted value of 2.
    std::memset(public_one.data() + 1000, 0, 512);
    public_one[1000] = 1;
    std::vector<uint8_t> longer = good;
    // Makes 1516 + 100 = 1616 bytes. A file may have extra bytes after the record, while a
    // resource must have the exact size.
    longer.insert(longer.end(), 100, 0x5A);

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        // The two expected codes are kept apart because the same damage can be reported
        // differently: a record one byte short is invalid as a file but incompatible as a
        // resource.
        int from_file;
        int from_resource;
    } cases[] = {
        {"good", good, BRAND_SUCCESS, BRAND_SUCCESS},
        {"1,515 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), BRAND_INVALID, BRAND_INCOMPATIBLE},
        {"longer file", longer, BRAND_SUCCESS, BRAND_INCOMPATIBLE},
        {"version 2", resealed(with(32, good, 2)), BRAND_INCOMPATIBLE, BRAND_INCOMPATIBLE},
        {"size field 1517", resealed(with(36, good, 1517)), BRAND_INCOMPATIBLE, BRAND_INCOMPATIBLE},
        {"wrong tag and size", wrong_tag, BRAND_INVALID, BRAND_INCOMPATIBLE},
        {"group 3", resealed(with(964, good, 3)), BRAND_INCOMPATIBLE, BRAND_INCOMPATIBLE},
        {"public value 1", resealed(public_one), BRAND_INCOMPATIBLE, BRAND_INCOMPATIBLE},
        {"a billion iterations", resealed(with(960, good, 1000000000)), BRAND_INCOMPATIBLE, BRAND_INCOMPATIBLE},
        {"empty (no resource at all)", {}, BRAND_INVALID, BRAND_NO_RESOURCE},
    };
    const std::string body = dir / "module.so";
    for (const auto& c : cases) {
        const std::string file = dir / "case.brand";
        write_file(file, record_text(c.bytes));
        C_BRAND_FILE brand;
        EXPECT_EQ(brand.read_file(file.c_str()), c.from_file) << c.what;
        // Checked before the module reads below, so it reflects the file read alone.
        EXPECT_EQ(brand.is_loaded(), c.from_file == BRAND_SUCCESS) << c.what;

        // The module is written afresh for each case, so the trailer from the case before can't be
        // read by mistake.
        write_file(body, "a module's own bytes");
        ResourceUpdate update;
        ASSERT_EQ(update.begin(body), 0);
        // For the last case this passes zero bytes, and both module readers must then report that
        // there is no resource.
        ASSERT_EQ(update.update(k_resource_type_rcdata, BRAND_RESOURCE_NAME, 0, c.bytes.data(), c.bytes.size()), 0);
        ASSERT_EQ(update.commit(), 0);
        EXPECT_EQ(brand.read_module(body.c_str()), c.from_resource) << c.what;
        EXPECT_EQ(brand.read_resource(body.c_str()), c.from_resource) << c.what;
        // The longer file also reads successfully, but its 1616 bytes aren't an exact record, so
        // only the untouched record is tried from memory.
        if (c.from_file == BRAND_SUCCESS && c.bytes.size() == BRAND_RECORD_SIZE) {
            EXPECT_EQ(brand.read_record(c.bytes.data(), c.bytes.size()), BRAND_SUCCESS);
        }
    }

    // One flipped bit anywhere before the checksum.
    for (size_t bit = 0; bit < 1512 * 8; bit += 997) {
        std::vector<uint8_t> flipped = good;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        C_BRAND_FILE brand;
        const std::string file = dir / "flipped.brand";
        write_file(file, record_text(flipped));
        EXPECT_EQ(brand.read_file(file.c_str()), BRAND_INVALID) << "bit " << bit;
        EXPECT_EQ(brand.read_record(flipped.data(), flipped.size()), BRAND_INVALID) << "bit " << bit;
        write_file(body, "a module's own bytes");
        ResourceUpdate update;
        ASSERT_EQ(update.begin(body), 0);
        ASSERT_EQ(update.update(k_resource_type_rcdata, BRAND_RESOURCE_NAME, 0, flipped.data(), flipped.size()), 0);
        ASSERT_EQ(update.commit(), 0);
        // The same stale checksum that is invalid in a file or in memory counts as incompatible in
        // a module.
        EXPECT_EQ(brand.read_module(body.c_str()), BRAND_INCOMPATIBLE) << "bit " << bit;
    }

    C_BRAND_FILE brand;
    EXPECT_EQ(brand.read_file((dir / "missing.brand").c_str()), BRAND_CANNOT_OPEN);
    EXPECT_EQ(brand.read_module((dir / "missing.so").c_str()), BRAND_CANNOT_OPEN);
    write_file(body, "a module without resources");
    EXPECT_EQ(brand.read_module(body.c_str()), BRAND_NO_RESOURCE);
    // The path exists but can't be read as a file, and it must give the same code as a missing
    // one.
    EXPECT_EQ(brand.read_file(dir.path().c_str()), BRAND_CANNOT_OPEN) << "a folder";
}

TEST_F(BrandFile, WritesNeedABrandAndNeverLeaveHalfAFile) {
    const std::string file = dir / "out.brand";
    C_BRAND_FILE empty;
    EXPECT_EQ(empty.write_file(file.c_str()), BRAND_NOT_LOADED);
    EXPECT_FALSE(fs::exists(file));
    write_file(dir / "m.so", "module");
    EXPECT_EQ(empty.write_resource((dir / "m.so").c_str()), BRAND_NOT_LOADED);
    // A refused write must leave the module exactly as it was, not just return the right code.
    EXPECT_EQ(read_file(dir / "m.so"), "module");

    C_BRAND_FILE brand;
    load_record(&brand, 2);
    ASSERT_EQ(brand.write_file(file.c_str()), BRAND_SUCCESS);
    // The file holds the bare record, with nothing before or after it.
    EXPECT_EQ(read_file(file), record_text(made_record(2)));
    // Masks out everything except the write bits of group and others, so the read bits aren't
    // tested.
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    ASSERT_EQ(brand.write_resource((dir / "m.so").c_str()), BRAND_SUCCESS);
    C_BRAND_FILE back;
    EXPECT_EQ(back.read_module((dir / "m.so").c_str()), BRAND_SUCCESS);
    EXPECT_EQ(brand.write_resource((dir / "missing.so").c_str()), BRAND_CANNOT_OPEN);
    // Branding a module that isn't there must not create one. A stray file would also upset the
    // count at the end of this test.
    EXPECT_FALSE(fs::exists(dir / "missing.so"));
    EXPECT_EQ(brand.write_file((dir / "no folder/x.brand").c_str()), BRAND_CREATE_FAILED);

    // Another brand written over the first by a process that may write no byte: the old
    // file stays whole and no temp file is left.
    C_BRAND_FILE other;
    // Loaded before the fork, so the child has only the write left to do. A group 5 record differs
    // from the group 2 file, so a replaced file would show.
    load_record(&other, 5);
    // The size limit is set in a child because it holds for the whole process and would stop the
    // test program's own writes.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process. Ignored, it lets the write fail with an error
        // that write_file can turn into its own code.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{0, 0};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Carries the result out as the exit status and skips the test teardown and the flushing
        // of buffers copied from the parent.
        _exit(other.write_file(file.c_str()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), BRAND_WRITE_FAILED);
    EXPECT_EQ(read_file(file), record_text(made_record(2)));
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // The two are out.brand and m.so; a temp file left by the failed write would make three.
    EXPECT_EQ(files, 2u) << "only the brand and the module";
}

TEST_F(BrandFile, ErrorTexts) {
    EXPECT_STREQ(brand_error_text(0), "Success");
    EXPECT_STREQ(brand_error_text(2), "An unexpected error occured while attempting to access this file.");
    EXPECT_STREQ(brand_error_text(8), "The specified file or brand is not compatible with this version of Vellumark.");
    EXPECT_STREQ(brand_error_text(11), "This DLL file does not contain any embedded branding information.");
    // Numbers 12 and -1 lie just past either end of the known codes and must both give the
    // fallback text.
    EXPECT_STREQ(brand_error_text(12), "Unknown Error");
    EXPECT_STREQ(brand_error_text(-1), "Unknown Error");
}

// Keys made by the openssl command in group 14 meet ours: the shared key of (their secret,
// peer's public value) equals what "openssl pkeyutl -derive" gives.
TEST_F(BrandFile, SharedKeyAgreesWithOpenSsl) {
    C_BRAND_FILE brand;
    load_record(&brand, 14);
    const std::string a = dir / "a.pem", b = dir / "b.pem", b_pub = dir / "b.pub", derived = dir / "derived";
    int status = 0;
    // The steps are joined with &&, so a failure in any of them reaches status and the test stops
    // before it reads missing files.
    run_capture("openssl genpkey -algorithm DH -pkeyopt group:modp_2048 -out " + a + " 2>&1 && "
                "openssl genpkey -algorithm DH -pkeyopt group:modp_2048 -out " + b + " 2>&1 && "
                "openssl pkey -in " + b + " -pubout -out " + b_pub + " 2>&1 && "
                "openssl pkeyutl -derive -inkey " + a + " -peerkey " + b_pub + " -out " + derived + " 2>&1",
                "", &status);
    ASSERT_EQ(status, 0);
    // The values printed by "openssl pkey -text": hexadecimal bytes after a label.
    auto value = [&](const std::string& pem, const std::string& label) {
        const std::string text = run_capture("openssl pkey -in " + pem + " -text -noout");
        size_t at = text.find(label);
        std::string digits;
        // Starts at the line break after the label, so hex letters in the label's own line aren't
        // taken as digits. If the label is missing, no digits are collected and the value is all
        // zeros.
        for (at = text.find('\n', at); at < text.size(); ++at) {
            const char c = text[at];
            if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
            else if (c != ':' && !std::isspace(static_cast<unsigned char>(c))) break;
        }
        // The label that follows ("public-key", "P") starts with letters the loop stops at;
        // a trailing hex letter of the label itself is never reached.
        std::vector<uint8_t> be = unhex(digits);
        std::vector<uint8_t> le(512, 0);
        // The command prints the highest byte first and the brand code wants the lowest first.
        // Bytes 01 02 03 become 03 02 01 followed by zeros up to 512.
        for (size_t i = 0; i < be.size() && i < 512; ++i) le[i] = be[be.size() - 1 - i];
        return le;
    };
    const std::vector<uint8_t> a_private = value(a, "private-key:");
    const std::vector<uint8_t> b_public = value(b, "public-key:");
    uint8_t shared[BRAND_SECRET_SIZE];
    ASSERT_TRUE(brand.compute_shared_key(a_private.data(), b_public.data(), shared));
    // The command leaves out the leading zero bytes of the value (one time in 256).
    std::string theirs = read_file(derived);
    // A 2048-bit prime gives at most 256 bytes. This must hold before the padding below, where 256
    // minus a larger size would wrap to a huge count.
    ASSERT_LE(theirs.size(), 256u);
    // Catches an empty or cut output, which the padding would otherwise hide.
    ASSERT_GE(theirs.size(), 200u);
    theirs.insert(0, 256 - theirs.size(), '\0');
    uint8_t theirs_le[256];
    for (size_t i = 0; i < 256; ++i) theirs_le[i] = static_cast<uint8_t>(theirs[255 - i]);
    EXPECT_EQ(hex(shared, 256), hex(theirs_le, 256));
    for (size_t i = 256; i < 512; ++i) ASSERT_EQ(shared[i], 0) << "zero-extended";
}

TEST_F(BrandFile, VolumeKeysNeedABrandAndMeetTheAdministrator) {
    C_BRAND_FILE empty;
    uint8_t shared[BRAND_SECRET_SIZE], pub[BRAND_PUBLIC_SIZE], again[BRAND_SECRET_SIZE], secret[BRAND_SECRET_SIZE];
    // Caught by hand because the message is checked as well as the type.
    try {
        empty.make_volume_key(shared, pub);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Brand not loaded.");
    }
    EXPECT_THROW(empty.recover_volume_key(shared, secret, pub), std::runtime_error);

    C_BRAND_FILE brand;
    load_record(&brand, 5);
    brand.make_volume_key(shared, pub);
    EXPECT_TRUE(dh_public_in_range(5, pub));
    ASSERT_TRUE(brand.derive_secret(k_admin_password, secret));
    // The volume side raised the administrator's public value to its own secret; here the
    // administrator's secret is applied to the volume's public value. Both give the same power of
    // the generator, so the keys must match.
    brand.recover_volume_key(again, secret, pub);
    EXPECT_EQ(hex(shared, sizeof shared), hex(again, sizeof again));
    uint8_t other_shared[BRAND_SECRET_SIZE], other_pub[BRAND_PUBLIC_SIZE];
    brand.make_volume_key(other_shared, other_pub);
    EXPECT_NE(hex(shared, sizeof shared), hex(other_shared, sizeof other_shared)) << "a fresh secret each volume";
}

}  // namespace
