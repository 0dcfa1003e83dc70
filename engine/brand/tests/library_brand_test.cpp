// The brand a copy of libvmkcore.so finds when a process loads it, each case in a child
// process of its own: its own resource first, else a DEFAULT.BRAND beside it that only
// root or the library's owner can have written; anything else leaves it unbranded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <filesystem>

#include "engine/brand/tests/brand_fixture.h"
#include "platform/tests/test_util.h"
#include "platform/desktop/resource_file.h"

namespace fs = std::filesystem;
using namespace vmk_test;
using namespace vmk_brand_test;

namespace {

// Builds copies of the library in one brand state after another, runs a probe program on each and
// compares the line it prints with the expected one. Each table row describes one state, and the
// test sets it up in a fixed order: library with or without a resource, then the brand file, then
// mode and owners, and last the probe. Every row gets a fresh temporary folder, so no brand file
// is left over from the row before. A second test runs the brand-making tool by itself and checks
// its exit status, its message and whether it left a file.
struct CASE {
    const char* what;
    const char* embedded;                  // group name of an embedded brand, or null
    bool embedded_version_2 = false;
    const char* default_brand = nullptr;   // "good", "version 2", "folder", or null
    // Set with chmod after the file is made, so the umask of the test run has no say in it.
    unsigned mode = 0644;
    uid_t owner = 0;                       // of DEFAULT.BRAND; 0 = the test's own user
    uid_t library_owner = 0;
    // The probe's whole output. It stands last and rows are filled by position, so a row has to
    // spell out every field before it.
    const char* expected;
};

TEST(LibraryBrand, ResourceFirstThenATrustedDefaultBrand) {
    const bool root = geteuid() == 0;
    const CASE cases[] = {
        {"nothing", nullptr, false, nullptr, 0644, 0, 0, "branded=0|name=|notice="},
        {"default brand", nullptr, false, "good", 0644, 0, 0,
         "branded=1|name=Accounts Dept|notice=Volumes here are recoverable."},
        {"resource beats default brand", "Embedded Group", false, "good", 0644, 0, 0,
         "branded=1|name=Embedded Group|notice=Embedded notice"},
        {"damaged resource, default brand", "Embedded Group", true, "good", 0644, 0, 0,
         "branded=1|name=Accounts Dept|notice=Volumes here are recoverable."},
        {"default brand of version 2", nullptr, false, "version 2", 0644, 0, 0, "branded=0|name=|notice="},
        {"group-writable default brand", nullptr, false, "good", 0664, 0, 0, "branded=0|name=|notice="},
        {"world-writable default brand", nullptr, false, "good", 0646, 0, 0, "branded=0|name=|notice="},
        {"default brand is a folder", nullptr, false, "folder", 0755, 0, 0, "branded=0|name=|notice="},
        {"owned by a stranger", nullptr, false, "good", 0644, 4321, 0, "branded=0|name=|notice="},
        {"owned by the library's owner", nullptr, false, "good", 0644, 4321, 4321,
         "branded=1|name=Accounts Dept|notice=Volumes here are recoverable."},
    };
    for (const CASE& c : cases) {
        // Run as an ordinary user, the test covers the first eight rows and passes over the two
        // with a foreign owner.
        if ((c.owner != 0 || c.library_owner != 0) && !root) continue;  // chown needs root
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string library = dir / "libvmkcore.so";
        const std::string record = dir / "embedded.brand";
        if (c.embedded) {
            int status = -1;
            // Nothing is at the library path yet: the tool writes the branded copy there itself.
            // The password goes in on standard input, and the last argument is the group number.
            run_capture(std::string(MAKE_BRAND_PATH) + " --name '" + c.embedded + "' --notice 'Embedded notice' --embed " +
                            library + " " + record + " 2",
                        "embedded password\n", &status);
            ASSERT_EQ(status, 0);
            if (c.embedded_version_2) {
                // The resource rewritten as another version would write it.
                std::vector<uint8_t> bytes(made_record(2));
                // Offset 32 holds the record's version. Resealing after the change leaves the
                // version as the one thing wrong with the record.
                vmk::store_le32(bytes.data() + 32, 2);
                ResourceUpdate update;
                bytes = resealed(bytes);
                ASSERT_EQ(update.begin(library), 0);
                ASSERT_EQ(update.update(k_resource_type_rcdata, BRAND_RESOURCE_NAME, 0, bytes.data(), bytes.size()), 0);
                // The rewritten resource has to be committed before the probe loads the library.
                ASSERT_EQ(update.commit(), 0);
            }
        } else {
            fs::copy_file(VMKCORE_PATH, library);
        }
        const std::string default_brand = dir / "DEFAULT.BRAND";
        if (c.default_brand && std::string(c.default_brand) == "folder") {
            fs::create_directory(default_brand);
        } else if (c.default_brand) {
            std::vector<uint8_t> bytes(made_record(2));
            // The lambda patches bytes in place and returns a copy; the resealed result then
            // replaces bytes.
            if (std::string(c.default_brand) == "version 2") bytes = resealed([&] {
                    vmk::store_le32(bytes.data() + 32, 2);
                    return bytes;
                }());
            // DEFAULT.BRAND holds the record in its text form, while the resource above holds the
            // raw bytes.
            write_file(default_brand, record_text(bytes));
        }
        // A folder gets its mode here too. With 0755 nobody but its owner can write to it, so the
        // refusal in that row comes from its being a folder.
        if (fs::exists(default_brand)) {
            ASSERT_EQ(::chmod(default_brand.c_str(), c.mode), 0);
            if (c.owner) {
                ASSERT_EQ(::chown(default_brand.c_str(), c.owner, c.owner), 0);
            }
        }
        if (c.library_owner) {
            ASSERT_EQ(::chown(library.c_str(), c.library_owner, c.library_owner), 0);
        }
        int status = -1;
        // An unbranded library is a normal outcome: the probe has to end with status 0 in every
        // row.
        EXPECT_EQ(run_capture(std::string(BRAND_PROBE_PATH) + " " + library, "", &status), c.expected);
        EXPECT_EQ(status, 0);
    }
}

TEST(LibraryBrand, MakeBrandExplainsItsFailures) {
    TempDir dir;
    int status = 0;
    const std::string tool = MAKE_BRAND_PATH;
    EXPECT_NE(run_capture(tool + " --help", "", &status).find("usage: make_brand"), std::string::npos);
    EXPECT_EQ(status, 0);
    // Group 3 is refused. The message is looked for in the joined output because 2>&1 sends
    // standard error along, and WEXITSTATUS takes the tool's code out of the wait status.
    const std::string no_group = run_capture(tool + " " + (dir / "x.brand") + " 3 2>&1", "pw\n", &status);
    EXPECT_EQ(WEXITSTATUS(status), BRAND_INCOMPATIBLE);
    EXPECT_NE(no_group.find("not compatible"), std::string::npos) << no_group;
    EXPECT_FALSE(fs::exists(dir / "x.brand"));
    // With empty input there is no password to read, which gives exit status 2 and again no output
    // file.
    run_capture(tool + " " + (dir / "x.brand") + " 5 2>&1", "", &status);
    EXPECT_EQ(WEXITSTATUS(status), 2) << "no password";
    EXPECT_FALSE(fs::exists(dir / "x.brand"));
    run_capture(tool + " --name 'Ops' " + (dir / "x.brand") + " 5", "secret\n", &status);
    EXPECT_EQ(status, 0);
    C_BRAND_FILE brand;
    // Reading the file back through the brand class checks name, group and password together, as a
    // user of the file would meet them.
    ASSERT_EQ(brand.read_file((dir / "x.brand").c_str()), BRAND_SUCCESS);
    EXPECT_STREQ(brand.group_name(), "Ops");
    EXPECT_EQ(brand.record().dh_group.get(), 5u);
    EXPECT_TRUE(brand.verify_password("secret"));
}

}  // namespace
