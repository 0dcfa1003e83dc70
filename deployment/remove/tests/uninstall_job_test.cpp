// The uninstall job on its own: the menu folder it may remove, an installation folder it
// must refuse, and an automation library it must not load. What stays is reported.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "branding/installation.h"
#include "deployment/remove/tests/remove_fixture.h"
#include "deployment/remove/uninstall_job.h"
#include "platform/processes/service_supervisor.h"
#include "platform/settings/platform_profile.h"

using namespace vmk_remove_test;

namespace {

// Collects the job's reports.
class C_REPORTS : public C_PROGRESS_RECEIVER {
public:
    void post_progress(uint32_t code, int64_t value, const std::string&) override {
        if (code == PROGRESS_PERCENT) percents.push_back(static_cast<int>(value));
        if (code == PROGRESS_DONE) ++done;
    }
    std::vector<int> percents;
    int done = 0;
};

void run_job(S_UNINSTALL_PLAN* plan, C_REPORTS* reports) {
    S_JOB_CONTEXT context;
    context.page = reports;
    context.sleep = [](int) {};
    uninstall_job(&context, plan);
    EXPECT_EQ(context.result.load(), JOB_SUCCEEDED);
    EXPECT_EQ(reports->done, 1);
}

std::string reason_for(const S_UNINSTALL_PLAN& plan, const std::string& path) {
    for (const REMOVAL_LEFT& item : plan.left)
        if (item.path == path) return item.reason;
    return "(not listed)";
}

TEST(UninstallJob, StartMenuFolder) {
    C_INSTALLATION installation;
    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    struct CASE {
        const char* group;
        const char* common_programs;
        const char* programs;
        const char* folder;
    } cases[] = {
        {"Vellumark Utilities", "/usr/share/applications", "/home/ann/.local/share/applications",
         "/usr/share/applications/Vellumark Utilities"},
        {"Vellumark Utilities", "", "/home/ann/.local/share/applications",
         "/home/ann/.local/share/applications/Vellumark Utilities"},
        {"Vmk", "/usr/share/applications", "", ""},        // 3 bytes or fewer: left alone
        {"Tools", "", "", ""},                              // no folder to put it under
        {"../..", "/usr/share/applications", "", ""},       // names a place elsewhere
        {"Team/../../..", "/usr/share/applications", "", ""},
        {"..", "/usr/share/applications", "", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.group);
        installation.start_menu_group = c.group;
        plan.common_programs = c.common_programs;
        plan.programs = c.programs;
        EXPECT_EQ(start_menu_folder(plan), c.folder);
    }
}

TEST(UninstallJob, AHomeFolderAsInstallationIsNotEmptiedAndAForeignLibraryNotLoaded) {
    C_REMOVE_WORLD world;
    // An installation whose folder setting names the person's home.
    for (const char* name : {"vmkopen", "libvmkcore.so", "vmkagent"}) write_text(world.home + "/" + name, "x", 0755);
    write_text(world.home + "/libvellumarkcom.so", "not a library", 0664);
    write_text(world.home + "/letter.txt", "mine");
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, "Directory", world.home), 0);
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, "StartMenuGroup", "/"), 0);
    C_INSTALLATION installation;
    ASSERT_EQ(installation.installed, 1);

    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    plan.desktop = world.home + "/Desktop";
    plan.startup = world.config + "/autostart";
    plan.common_programs = world.shared_data + "/applications";
    plan.volumes_confirmed = true;
    write_text(plan.desktop + "/Open Volume.desktop", "[Desktop Entry]\n");
    C_REPORTS reports;
    run_job(&plan, &reports);

    EXPECT_EQ(reports.percents, (std::vector<int>{10, 20, 25, 30, 40, 43, 45, 50, 60}));
    EXPECT_EQ(reason_for(plan, world.home), "a home folder; nothing removed");
    EXPECT_EQ(reason_for(plan, world.home + "/libvellumarkcom.so"), "may have been written by someone else; not loaded, its registration stays");
    EXPECT_TRUE(exists(world.home + "/letter.txt"));
    EXPECT_TRUE(exists(world.home + "/vmkopen"));
    EXPECT_TRUE(exists(world.shared_data + "/applications")) << "a group of one character is no menu folder";
    // The steps that may run still ran.
    EXPECT_FALSE(exists(plan.desktop + "/Open Volume.desktop"));
    EXPECT_FALSE(key_exists(SettingsHive::machine, k_settings_root));
}

TEST(UninstallJob, SettingsThatCannotBeRemovedAreListed) {
    C_REMOVE_WORLD world;
    world.install();
    // A damaged user hive is never overwritten: its key stays, and the job says so.
    write_text(SettingsStore::hive_file(SettingsHive::user), "[Software\\Morvane\\Vellumark16]\nnot a value\n", 0600);
    C_INSTALLATION installation;
    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    C_REPORTS reports;
    run_job(&plan, &reports);
    EXPECT_EQ(reason_for(plan, "user settings Software\\Morvane\\Vellumark16"), "the settings file is damaged");
    EXPECT_FALSE(exists(world.prefix + "/vmkopen"));
}

TEST(UninstallJob, TheDriverServiceIsStoppedOnTheNtProfileOnly) {
    for (const char* profile : {"9x", "NT"}) {
        SCOPED_TRACE(profile);
        C_REMOVE_WORLD world;
        world.install();
        ServiceSupervisor driver("brnocknt", world.prefix + "/brnocknt");
        ASSERT_EQ(driver.start(), 0);
        int pid = -1;
        ASSERT_TRUE(wait_until([&] { return driver.running(&pid); }));
        select_platform_profile(profile);
        C_INSTALLATION installation;
        S_UNINSTALL_PLAN plan;
        plan.installation = &installation;
        C_REPORTS reports;
        run_job(&plan, &reports);
        select_platform_profile(nullptr);

        const bool nt = std::string(profile) == "NT";
        const std::vector<int> percents = nt ? std::vector<int>{10, 20, 43, 45, 50, 60} : std::vector<int>{10, 20, 50, 60};
        EXPECT_EQ(reports.percents, percents);
        EXPECT_EQ(installation_driver_running(world.prefix), !nt);
        EXPECT_FALSE(exists(world.prefix + "/brnocknt"));
        // A daemon left running is ended here, its program file gone.
        if (!nt && ::kill(pid, SIGTERM) == 0) {
            EXPECT_TRUE(wait_until([&] { return !installation_driver_running(world.prefix); }));
        }
    }
}

}  // namespace
