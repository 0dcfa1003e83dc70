// What the wizard asks of the system, for real: the open-volume check against the real
// driver daemon with a volume opened by the real vmkopen, and the start of the branding
// tool from the wizard's own folder.
#include <gtest/gtest.h>

#include "deployment/rolloutaid/rollout_state.h"
#include "platform/processes/program_names.h"
#include "platform/tests/test_util.h"
#include "utilities/vmkopen/tests/open_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vmk_open_test;

TEST(RolloutSystem, VolumesOpenFollowsTheDriversDriveList) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    C_OPEN_WORLD world;
    // This process asks the world's daemon, as the wizard asks the person's.
    for (const std::string& entry : world.environment())
        if (entry.rfind("VELLUMARK_", 0) == 0) {
            const size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
    ASSERT_TRUE(world.start_daemon());
    const ROLLOUT_SYSTEM system = real_rollout_system();
    EXPECT_FALSE(system.volumes_open());
    const std::string volume = world.folder("open.vmkv");
    make_fat_volume(volume, "Open Volume 7", {{"a.txt", "a\n"}});
    std::string out;
    ASSERT_EQ(world.run({"/map=" + volume, "/drive=N", "/password=Open Volume 7", "/silent"}, &out), 0) << out;
    EXPECT_TRUE(system.volumes_open());
    ASSERT_EQ(world.run({"/unmap=N", "/silent"}, &out), 0) << out;
    EXPECT_FALSE(system.volumes_open());
    world.stop_daemon();
    for (const char* name : {"VELLUMARK_RUNTIME_DIR", "VELLUMARK_CONFIG_HOME", "VELLUMARK_DRIVES_ROOT"}) unsetenv(name);
}

// The branding tool is vmklivery from the wizard's own folder, started with the window
// words as its arguments; without it nothing else is started.
TEST(RolloutSystem, BrandingToolIsVmkliveryFromTheProgramFolder) {
    vmk_test::TempDir temp;
    const std::string tool = installation_directory() + "/vmklivery";
    ASSERT_FALSE(fs::exists(tool));
    const ROLLOUT_SYSTEM system = real_rollout_system();
    EXPECT_EQ(system.start_program("BRAND", " /window=77"), ENOENT);
    const std::string out = temp / "args";
    vmk_test::write_file(tool, "#!/bin/sh\necho \"$#:$1\" > '" + out + "'\n");
    chmod(tool.c_str(), 0755);
    EXPECT_EQ(system.start_program("BRAND", " /window=77"), 0);
    EXPECT_TRUE(vmk_test::eventually([&] { return vmk_test::read_file(out) == "1:/window=77\n"; }));
    fs::remove(tool);
}

}  // namespace
