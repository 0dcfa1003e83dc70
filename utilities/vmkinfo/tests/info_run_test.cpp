// vmkinfo run as a program without a display, beside the real driver daemons: the facts it
// writes for each kind of file with the driver running and not, on both platforms, and
// what it says of lines and files it cannot use, ending with the code of what it could not
// open.
#include <csignal>
#include <filesystem>

#include "engine/common/command_line.h"
#include "engine/common/result_codes.h"
#include "engine/common/settings.h"
#include "platform/settings/platform_profile.h"
#include "platform/settings/settings_store.h"
#include "utilities/vmkinfo/tests/facts_fixture.h"
#include "utilities/vmkopen/tests/open_fixture.h"

using namespace vmk_open_test;
using namespace vmk_info_test;

namespace {

constexpr char k_password[] = "Info pass 1";

class InfoRun : public ::testing::Test {
protected:
    void SetUp() override {
        world_ = std::make_unique<C_OPEN_WORLD>();
        volume_ = world_->folder("fat.vmkv");
        make_fat_volume(volume_, k_password, {{"note.txt", "kept\n"}});
    }
    void TearDown() override {
        stop_daemon95();
        // The world closes the NT daemon's drives last: on the 9x platform that run would
        // start brnock95 again.
        platform("NT");
        world_.reset();
    }

    // The program's exit code; standard output and error in output_.
    int info(const std::vector<std::string>& args) { return world_->run(args, &output_, false, VMKINFO_PATH); }

    std::string old_volume() {
        const std::string path = world_->folder("old.vmkv");
        vmk_test::VolumeRecipe recipe;
        recipe.iterations = 1000;
        recipe.header_version = HEADER_VERSION_200;
        vmk_test::make_volume(path, recipe);
        return path;
    }

    void platform(const char* name) {
        ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, k_platform_setting, name), 0);
    }
    bool start_daemon95() {
        std::vector<std::string> env = world_->environment();
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(BRNOCK95_PATH), nullptr};
        if (posix_spawn(&daemon95_, BRNOCK95_PATH, nullptr, nullptr, argv, envp.data()) != 0) return false;
        return wait_until([&] { return ::access(world_->folder("runtime/dev/BRENNOCK").c_str(), F_OK) == 0; });
    }
    void stop_daemon95() {
        if (daemon95_ <= 0) return;
        ::kill(daemon95_, SIGTERM);
        int status = 0;
        ::waitpid(daemon95_, &status, 0);
        daemon95_ = -1;
    }

    std::unique_ptr<C_OPEN_WORLD> world_;
    std::string volume_;
    std::string output_;
    pid_t daemon95_ = -1;
};

TEST_F(InfoRun, HelpAndLinesItCannotUse) {
    ASSERT_EQ(info({"--help"}), 0);
    EXPECT_EQ(output_.rfind("Usage: vmkinfo", 0), 0u) << output_;

    struct Case {
        const char* what;
        std::string argument;
        VOLUME_ERROR said;
    };
    const Case cases[] = {
        {"a name taken for an option", "/showvolume=-rf.vmkv", VE_FILENAME_BAD},
        {"a control character", "/showvolume=a\tb.vmkv", VE_FILENAME_BAD},
        {"both quotation marks", "/showvolume=a'b\"c.vmkv", VE_BAD_PARAMETER},
    };
    ASSERT_EQ(write_defaults(volume_.c_str(), nullptr, nullptr, nullptr), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(info({c.argument}), exit_code_for_result(c.said));
        EXPECT_NE(output_.find(failure_line("vmkinfo", c.said)), std::string::npos) << output_;
        EXPECT_EQ(output_.find("Serial Number"), std::string::npos) << "no facts of the volume used last: " << output_;
    }
}

TEST_F(InfoRun, FactsWithTheDriverStoppedAndRunning) {
    const std::string old = old_volume();
    EXPECT_EQ(info({"/showvolume=" + volume_}), 0);
    EXPECT_EQ(output_, locked_facts(volume_, false, true));
    EXPECT_EQ(info({"/s=" + old, "/shell"}), 0);
    EXPECT_EQ(output_, locked_facts(old, false, false));
    {
        C_IMMUTABLE immutable(volume_);
        if (immutable.on()) {
            EXPECT_EQ(info({"/showvolume=" + volume_}), 0);
            EXPECT_EQ(output_, locked_facts(volume_, true, true));
        }
    }
    // Without a volume on the line: the one used last.
    ASSERT_EQ(write_defaults(old.c_str(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(info({}), 0);
    EXPECT_EQ(output_, locked_facts(old, false, false));

    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    ASSERT_TRUE(world_->start_daemon());
    EXPECT_EQ(info({"/showvolume=" + volume_}), 0);
    EXPECT_EQ(output_, locked_facts(volume_, false, true, k_driver));

    // Open on a drive, the daemon holds the file: it cannot be shown, and the run says why.
    ASSERT_EQ(world_->run({"/map=" + volume_, "/drive=M", std::string("/password=") + k_password, "/silent"},
                          &output_),
              0)
        << output_;
    EXPECT_EQ(info({"/showvolume=" + volume_}), exit_code_for_result(VE_CANNOT_OPEN_FILE));
    EXPECT_NE(output_.find(std::string(k_no_file) + k_driver), std::string::npos) << output_;
    EXPECT_NE(output_.find(failure_line("vmkinfo", VE_CANNOT_OPEN_FILE)), std::string::npos) << output_;
    EXPECT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
}

TEST_F(InfoRun, NinePlatformAsksItsOwnDriver) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    ASSERT_TRUE(world_->start_daemon());
    platform("9x");
    EXPECT_EQ(info({"/showvolume=" + volume_}), 0);
    EXPECT_EQ(output_, locked_facts(volume_, false, true)) << "the NT daemon's socket is not asked";
    ASSERT_TRUE(start_daemon95());
    EXPECT_EQ(info({"/showvolume=" + volume_}), 0);
    EXPECT_EQ(output_, locked_facts(volume_, false, true, k_driver));
}

}  // namespace
