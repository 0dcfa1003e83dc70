// An installation with a DEFAULT.BRAND beside its programs: vmkmake makes volumes the
// administrator can recover, the administrator sets a new password with the passphrase,
// and vmkopen opens the volume with it, its files intact.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/brand/tests/brand_fixture.h"
#include "engine/brand/tests/recovery_prompter.h"
#include "engine/header/header.h"
#include "engine/volume/change_password.h"
#include "utilities/vmkopen/tests/open_fixture.h"

namespace fs = std::filesystem;
using vmk_open_test::C_OPEN_WORLD;

namespace {

// Walks one volume through its whole life with real programs: a branded install makes it, a file
// is written on it, its password is reset in this process, and it is opened again. The install
// folder is a copy, so the brand affects only the programs run from there; the build's own vmkmake
// then serves as the unbranded control. The order matters: the volume is closed before the reset,
// and the file written before it is the proof that the contents survive.
TEST(BrandedInstallation, MadeVolumeRecoveredByTheAdministrator) {
    C_OPEN_WORLD world;
    ASSERT_TRUE(world.start_daemon());
    // The installation: the programs and the library copied together, as installed.
    const std::string install = world.folder("install");
    fs::create_directory(install);
    const fs::path bin = fs::path(VMKMAKE_PATH).parent_path();
    // The brand is written beside these copies and not into the build folder, where the unbranded
    // run below would find it.
    for (const char* file : {"vmkmake", "vmkopen", "libvmkcore.so", "Dictionary.dat"})
        fs::copy_file(bin / file, fs::path(install) / file);
    int status = -1;
    // The passphrase goes in on standard input, ended by a newline as if typed. The same constant
    // later unlocks the recovery.
    vmk_brand_test::run_capture(std::string(MAKE_BRAND_PATH) + " --name 'Field Office' --contact 'Ring 4417' " + install +
                              "/DEFAULT.BRAND 2",
                          std::string(vmk_brand_test::k_admin_password) + "\n", &status);
    ASSERT_EQ(status, 0);

    std::string output;
    const std::string volume = world.folder("field.vmkv");
    ASSERT_EQ(world.run({"/silent", "/sound=no", "/create=" + volume, "/password=User pw 1", "/size=1MB",
                         "/filesystem=FAT12"},
                        &output, false, install + "/vmkmake"),
              0)
        << output;
    {
        // The block closes this header object before vmkopen works on the same file.
        C_HEADER h;
        ASSERT_EQ(h.open(volume.c_str(), 1), VE_SUCCESS);
        ASSERT_EQ(h.has_backdoor(), 1);
        EXPECT_EQ(h.backdoor_groupname(), "Field Office");
        EXPECT_EQ(h.backdoor_contact(), "Ring 4417");
    }
    // The same programs without the brand make volumes without the chunk.
    const std::string unbranded = world.folder("plain.vmkv");
    ASSERT_EQ(world.run({"/silent", "/sound=no", "/create=" + unbranded, "/password=User pw 1", "/size=1MB",
                         "/filesystem=FAT12"},
                        &output, false, VMKMAKE_PATH),
              0)
        << output;
    {
        C_HEADER h;
        ASSERT_EQ(h.open(unbranded.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.has_backdoor(), 0);
    }

    const std::string vmkopen = install + "/vmkopen";
    auto open = [&](const std::string& password) {
        return world.run({"/map=" + volume, "/drive=M", "/password=" + password, "/silent", "/sound=no"}, &output,
                         false, vmkopen);
    };
    ASSERT_EQ(open("User pw 1"), 0) << output;
    vmk_open_test::write_text(world.drive('M') + "/ledger.txt", "kept across the reset");
    // The close comes before the snapshot below, so what the drive wrote is already in the file
    // when its bytes are compared.
    ASSERT_EQ(world.run({"/unmap=M", "/silent", "/sound=no"}, &output, false, vmkopen), 0) << output;

    vmk_test::C_RECOVERY_PROMPTER prompter;
    set_prompter(&prompter);
    const std::string before = vmk_open_test::read_text(volume);
    prompter.passphrases = {{PROMPT_ENTERED, "not the passphrase"}};
    EXPECT_EQ(attempt_backdoor_change_password(volume.c_str(), "Reset pw 2"), VE_WRONG_PASSWORD);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary volume images on a
    // failure.
    EXPECT_TRUE(vmk_open_test::read_text(volume) == before) << "the file is byte for byte as it was";
    prompter.passphrases = {{PROMPT_ENTERED, vmk_brand_test::k_admin_password}};
    EXPECT_EQ(attempt_backdoor_change_password(volume.c_str(), "Reset pw 2"), VE_SUCCESS);
    // The prompter is a local object, so the global pointer to it is cleared before it goes out of
    // scope.
    set_prompter(nullptr);

    // The reset must replace the user's password: a volume that opened with both would fail here.
    EXPECT_NE(open("User pw 1"), 0);
    ASSERT_EQ(open("Reset pw 2"), 0) << output;
    EXPECT_EQ(vmk_open_test::read_text(world.drive('M') + "/ledger.txt"), "kept across the reset");
    ASSERT_EQ(world.run({"/unmap=M", "/silent", "/sound=no"}, &output, false, vmkopen), 0) << output;
}

}  // namespace
