// The uninstall job on its own: the menu folder it may remove, an installation folder it
// must refuse or may only take its own files from, an automation library it must not load,
// and the settings of the person it works for through sudo. What stays is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

#include "branding/installation.h"
#include "deployment/remove/tests/remove_fixture.h"
#include "deployment/install_record.h"
#include "deployment/remove/uninstall_job.h"
#include "platform/desktop/shortcuts.h"
#include "platform/processes/person.h"
#include "platform/processes/service_supervisor.h"
#include "platform/settings/platform_profile.h"
#include "platform/settings/user_secret.h"
#include "platform/tests/person_world.h"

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
        {"Vmk", "/usr/share/applications", "", ""},  // 3 bytes or fewer: left alone
        {"Tools", "", "", ""},                        // no folder to put it under
        // Made one folder name, as the setup names it: never a place elsewhere.
        {"../..", "/usr/share/applications", "", "/usr/share/applications/.._.."},
        {"Team/../../..", "/usr/share/applications", "", "/usr/share/applications/Team_.._.._.."},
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
    // An installation whose folder setting names the person's home, marker and all.
    for (const char* name : {"vmkopen", "libvmkcore.so", "vmkagent"}) write_text(world.home + "/" + name, "x", 0755);
    write_text(world.home + "/libvellumarkcom.so", "not a library", 0664);
    write_text(world.home + "/letter.txt", "mine");
    ASSERT_EQ(write_folder_marker(world.home), 0);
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
    const std::string link = plan.desktop + "/Vellumark.desktop";
    ASSERT_EQ(create_shortcut((world.home + "/vmkagent").c_str(), link.c_str(), "", "", nullptr), 0);
    C_REPORTS reports;
    run_job(&plan, &reports);

    EXPECT_EQ(reports.percents, (std::vector<int>{10, 20, 25, 30, 40, 43, 45, 50, 60}));
    EXPECT_EQ(reason_for(plan, world.home), "a home folder; nothing removed");
    EXPECT_EQ(reason_for(plan, world.home + "/libvellumarkcom.so"), "may have been written by someone else; not loaded, its registration stays");
    EXPECT_TRUE(exists(world.home + "/letter.txt"));
    EXPECT_TRUE(exists(world.home + "/vmkopen"));
    EXPECT_TRUE(exists(world.shared_data + "/applications")) << "a group of one character is no menu folder";
    // The steps that may run still ran.
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(key_exists(SettingsHive::machine, k_settings_root));
}

// A folder that is not the installation's own (no marker: an installation the setup made
// into a folder it shared with other programs) keeps everything the record does not list.
TEST(UninstallJob, AFolderNotItsOwnLosesOnlyTheListedFiles) {
    C_REMOVE_WORLD world;
    world.install();
    ASSERT_EQ(::unlink((world.prefix + "/.vellumark-installation").c_str()), 0);
    write_text(world.prefix + "/otherprog", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(world.prefix + "/python/vellumarkcom");
    std::filesystem::create_directories(world.prefix + "/share");
    write_text(world.prefix + "/python/vellumarkcom/__init__.py", "");
    write_text(world.prefix + "/share/other.txt", "theirs");
    write_text(world.prefix + "/theirs.vmkv", "volume");
    ASSERT_EQ(SettingsStore(SettingsHive::machine).update([](SettingsTree& tree) {
        S_INSTALL_RECORD more;
        more.files = {"python/vellumarkcom/__init__.py", "../escape", "share"};
        return add_to_install_record(tree, more);
    }), 0);
    write_text(world.temp_file("escape"), "outside");

    C_INSTALLATION installation;
    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    plan.volumes_confirmed = true;
    C_REPORTS reports;
    run_job(&plan, &reports);

    std::vector<std::string> rest;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.prefix))
        rest.push_back(entry.path().string().substr(world.prefix.size() + 1));
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"otherprog", "share", "share/other.txt", "theirs.vmkv"}));
    EXPECT_TRUE(exists(world.temp_file("escape")));
    EXPECT_EQ(reason_for(plan, world.prefix + "/../escape"), "names a place outside the folder; skipped");
    EXPECT_EQ(reason_for(plan, world.prefix + "/share"), "a folder; kept");

    // Without a list nothing in such a folder goes, and the report says why.
    C_REMOVE_WORLD bare;
    bare.install();
    ASSERT_EQ(::unlink((bare.prefix + "/.vellumark-installation").c_str()), 0);
    ASSERT_EQ(SettingsStore(SettingsHive::machine).delete_tree(k_install_record_key), 0);
    C_INSTALLATION listless;
    S_UNINSTALL_PLAN none;
    none.installation = &listless;
    C_REPORTS more_reports;
    run_job(&none, &more_reports);
    EXPECT_TRUE(exists(bare.prefix + "/vmkopen"));
    EXPECT_EQ(reason_for(none, bare.prefix),
              "not the installation's own folder, and no list of what was installed in it; nothing in it removed");
}

// The key the deployment wizard seals its installer password with goes with its settings,
// and the settings folder with them.
TEST(UninstallJob, TheSealingKeyGoesWithTheSettings) {
    C_REMOVE_WORLD world;
    world.install();
    std::vector<uint8_t> sealed;
    ASSERT_EQ(seal_user_secret("Installer Secret 41", &sealed), 0);
    ASSERT_EQ(SettingsStore(SettingsHive::user)
                  .write_binary("Software\\Morvane\\Vellumark16\\RolloutAid", "InstallPassword", sealed),
              0);
    const std::string key = user_secret_key_file();
    ASSERT_TRUE(exists(key));
    C_INSTALLATION installation;
    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    C_REPORTS reports;
    run_job(&plan, &reports);
    EXPECT_FALSE(exists(key));
    EXPECT_FALSE(exists(std::filesystem::path(key).parent_path())) << "nothing else was in the folder";
}

// Through sudo the person's own settings go as well, changed as the person, so what stays of
// their hive stays theirs.
TEST(UninstallJob, UnderSudoThePersonsSettingsGo) {
    vmk_test::TempDir dir;
    if (const std::string why = vmk_test::run_person_case("UninstallJob.UnderSudoThePersonsSettingsGoInside", dir);
        !why.empty())
        GTEST_SKIP() << why;
}
TEST(UninstallJob, UnderSudoThePersonsSettingsGoInside) {
    if (!vmk_test::person_inner()) GTEST_SKIP() << "runs with the test person";
    const std::string sudo_uid = getenv("SUDO_UID");
    C_REMOVE_WORLD world;  // which clears what sudo set, for every other case
    ::setenv("SUDO_UID", sudo_uid.c_str(), 1);
    world.install();
    // The person's programs reach the installation and the stand-ins' log.
    ::chmod(world.temp_file("").c_str(), 0755);
    write_text(world.log, "", 0666);
    PERSON person;
    ASSERT_TRUE(acting_for_person(&person));
    const std::string hive = person_settings_folder(person) + "/user.reg";
    const std::string persons_text = "[Software\\Morvane\\Vellumark16\\VMKAGENT]\n\"MapPrimaryDrive\"=u32:13\n"
                                     "[Software\\Other]\n\"Keep\"=u32:1\n";
    // The person's hive as the person's programs left it.
    std::filesystem::create_directories(person_settings_folder(person));
    write_text(hive, persons_text, 0600);
    for (const std::string& path : {person.home + "/.config", person_settings_folder(person), hive})
        ASSERT_EQ(::chown(path.c_str(), person.uid, person.gid), 0) << path;
    // The key the deployment wizard sealed the person's installer password with.
    ASSERT_EQ(run_as_person(person,
                            [&] {
                                ::setenv("VELLUMARK_CONFIG_HOME", person_settings_folder(person).c_str(), 1);
                                std::vector<uint8_t> sealed;
                                return seal_user_secret("Installer Secret 41", &sealed);
                            }),
              0);
    ASSERT_TRUE(exists(person_settings_folder(person) + "/secret.key"));
    C_INSTALLATION installation;
    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    C_REPORTS reports;
    run_job(&plan, &reports);
    EXPECT_TRUE(plan.left.empty()) << plan.left[0].path << ": " << plan.left[0].reason;

    const std::string text = read_text(hive);
    EXPECT_EQ(text.find("Vellumark16"), std::string::npos) << text;
    EXPECT_NE(text.find("Software\\Other"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(hive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vmk_test::k_person_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(key_exists(SettingsHive::user, k_settings_root)) << "root's own go as before";
    EXPECT_FALSE(exists(person_settings_folder(person) + "/secret.key"));
    // The person's own registration of the token server is taken away as the person.
    EXPECT_NE(world.standin_log().find("vmkcardsrv [/UnregServer]"), std::string::npos);
}

// Through sudo the driver daemon is the person's, in the person's own runtime folder: the
// stop of every program starts none for them, and the job stops one they run.
TEST(UninstallJob, UnderSudoThePersonsDriverIsStoppedAndNoneStarted) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    vmk_test::TempDir dir;
    if (const std::string why =
            vmk_test::run_person_case("UninstallJob.UnderSudoThePersonsDriverIsStoppedAndNoneStartedInside", dir);
        !why.empty())
        GTEST_SKIP() << why;
}
TEST(UninstallJob, UnderSudoThePersonsDriverIsStoppedAndNoneStartedInside) {
    if (!vmk_test::person_inner()) GTEST_SKIP() << "runs with the test person";
    const std::string sudo_uid = getenv("SUDO_UID");
    C_REMOVE_WORLD world;
    ::setenv("SUDO_UID", sudo_uid.c_str(), 1);
    world.install();
    ::chmod(world.temp_file("").c_str(), 0755);
    write_text(world.log, "", 0666);
    // As sudo leaves it: root's runtime folder is root's own, the person's is theirs.
    ::unsetenv("VELLUMARK_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", world.runtime.c_str(), 1);
    PERSON person;
    ASSERT_TRUE(acting_for_person(&person));
    ASSERT_FALSE(person.runtime_dir.empty());
    const std::string runtime = person.runtime_dir + "/vellumark";
    const std::string device = runtime + "/dev/Brennock0";
    // Whatever daemon of the person's is left ends with the test.
    auto end_persons_daemon = [&] {
        const long pid = std::atol(read_text(runtime + "/brnocknt.pid").c_str());
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return;
        wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, std::chrono::seconds(30));
    };

    C_INSTALLATION installation;
    ASSERT_EQ(installation.installed, 1);
    installation.stop_all_programs();
    EXPECT_FALSE(exists(device)) << "the stop started a driver for the person";
    end_persons_daemon();

    const std::string daemon = world.prefix + "/brnocknt";
    const std::string drives = person.home + "/Drives";
    ASSERT_EQ(run_as_person(person,
                            [&] {
                                ::setenv("VELLUMARK_DRIVES_ROOT", drives.c_str(), 1);
                                return ServiceSupervisor("brnocknt", daemon).start() == 0 ? 0 : 1;
                            }),
              0);
    ASSERT_TRUE(wait_until([&] { return exists(device); }, std::chrono::seconds(60))) << "the person's driver";
    const pid_t pid = static_cast<pid_t>(std::atol(read_text(runtime + "/brnocknt.pid").c_str()));
    ASSERT_GT(pid, 0);
    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    C_REPORTS reports;
    run_job(&plan, &reports);
    // The job waited for the daemon to let go of its lock; its end is collected by others.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)))
        << "the person's driver runs on";
    EXPECT_EQ(reason_for(plan, "driver service BrnockNT of vmkperson"), "(not listed)");
    EXPECT_FALSE(installation_driver_running(world.prefix));
    end_persons_daemon();
}

// Another installation in a folder of its own: the built daemon and its library.
std::string other_installation(const C_REMOVE_WORLD& world, const std::string& name) {
    const std::string folder = world.temp_file(name);
    std::filesystem::create_directories(folder);
    for (const char* file : {"brnocknt", "libvmkcore.so"})
        std::filesystem::copy_file(bin_file(file), folder + "/" + file);
    ::chmod(folder.c_str(), 0755);
    return folder + "/brnocknt";
}

// The daemon that holds the lock in a runtime folder; -1 when none does.
int lock_holder(const std::string& runtime) { return program_lock_holder(runtime + "/brnocknt.lock"); }

// The uninstaller stops the driver daemon of its own installation only: one that another
// installation started for the same user runs on, and so does a second user's.
TEST(UninstallJob, OnlyItsOwnInstallationsDriverIsStopped) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    C_REMOVE_WORLD world;
    world.install();
    ::chmod(world.temp_file("").c_str(), 0755);
    ServiceSupervisor other("brnocknt", other_installation(world, "other"));
    ASSERT_EQ(other.start(), 0);
    int pid = -1;
    ASSERT_TRUE(wait_until([&] { return other.running(&pid) && pid > 0; })) << "the other installation's driver";

    // A second user's, from a third installation, in that user's own runtime folder.
    const std::string second_runtime = world.temp_file("second-run"), second_drives = world.temp_file("second-drives");
    int second = -1;
    if (::geteuid() == 0) {
        const std::string program = other_installation(world, "third");
        PERSON nobody;
        nobody.uid = nobody.gid = 65534;
        nobody.home = "/";
        for (const std::string& folder : {second_runtime, second_drives}) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(run_as_person(nobody,
                                [&] {
                                    ::setenv("VELLUMARK_RUNTIME_DIR", second_runtime.c_str(), 1);
                                    ::setenv("VELLUMARK_DRIVES_ROOT", second_drives.c_str(), 1);
                                    return ServiceSupervisor("brnocknt", program).start() == 0 ? 0 : 1;
                                }),
                  0);
        ASSERT_TRUE(wait_until([&] { return (second = lock_holder(second_runtime)) > 0; })) << "the second user's";
    }

    C_INSTALLATION installation;
    installation.stop_all_programs();
    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    C_REPORTS reports;
    run_job(&plan, &reports);
    EXPECT_FALSE(exists(world.prefix + "/brnocknt"));

    EXPECT_EQ(lock_holder(world.runtime), pid) << "the other installation's driver was stopped";
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(reason_for(plan, "driver service BrnockNT"), "(not listed)");
    if (second > 0) {
        EXPECT_EQ(lock_holder(second_runtime), second) << "the second user's driver was stopped";
    }
    for (const int daemon : {pid, second}) {
        if (daemon <= 0 || ::kill(daemon, SIGTERM) != 0) continue;
        EXPECT_TRUE(wait_until([&] { return ::kill(daemon, 0) != 0; }, std::chrono::seconds(30)));
    }
}

// Through sudo likewise: the person's daemon of another installation runs on.
TEST(UninstallJob, UnderSudoThePersonsDriverOfAnotherInstallationRunsOn) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    vmk_test::TempDir dir;
    if (const std::string why =
            vmk_test::run_person_case("UninstallJob.UnderSudoThePersonsDriverOfAnotherInstallationRunsOnInside", dir);
        !why.empty())
        GTEST_SKIP() << why;
}
TEST(UninstallJob, UnderSudoThePersonsDriverOfAnotherInstallationRunsOnInside) {
    if (!vmk_test::person_inner()) GTEST_SKIP() << "runs with the test person";
    const std::string sudo_uid = getenv("SUDO_UID");
    C_REMOVE_WORLD world;
    ::setenv("SUDO_UID", sudo_uid.c_str(), 1);
    world.install();
    ::chmod(world.temp_file("").c_str(), 0755);
    write_text(world.log, "", 0666);
    ::unsetenv("VELLUMARK_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", world.runtime.c_str(), 1);
    PERSON person;
    ASSERT_TRUE(acting_for_person(&person));
    const std::string runtime = person.runtime_dir + "/vellumark";
    const std::string program = other_installation(world, "other");
    const std::string drives = person.home + "/Drives";
    ASSERT_EQ(run_as_person(person,
                            [&] {
                                ::setenv("VELLUMARK_DRIVES_ROOT", drives.c_str(), 1);
                                return ServiceSupervisor("brnocknt", program).start() == 0 ? 0 : 1;
                            }),
              0);
    int pid = -1;
    ASSERT_TRUE(wait_until([&] { return (pid = lock_holder(runtime)) > 0; }, std::chrono::seconds(60)))
        << "the person's driver";

    C_INSTALLATION installation;
    ASSERT_EQ(installation.installed, 1);
    S_UNINSTALL_PLAN plan;
    plan.installation = &installation;
    C_REPORTS reports;
    run_job(&plan, &reports);
    EXPECT_EQ(lock_holder(runtime), pid) << "the person's driver of another installation was stopped";
    EXPECT_EQ(reason_for(plan, "driver service BrnockNT of vmkperson"), "(not listed)");
    if (::kill(pid, SIGTERM) == 0) wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30));
}

// The closing page's note counts the 9x driver too: with Platform=9x it is the one left.
TEST(UninstallJob, EitherDriverLeftRunningIsCounted) {
    C_REMOVE_WORLD world;
    world.install();
    EXPECT_FALSE(installation_driver_running(world.prefix));
    const std::string program = world.prefix + "/brnock95";
    std::filesystem::copy_file(bin_file("brnock95"), program);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t daemon = -1;
    ASSERT_EQ(posix_spawn(&daemon, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(wait_until([&] { return installation_driver_running(world.prefix); }));
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    EXPECT_FALSE(installation_driver_running(world.prefix));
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
