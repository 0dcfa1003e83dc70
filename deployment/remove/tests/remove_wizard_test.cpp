// The uninstaller's wizard walked off-screen over a real installation in a temp prefix: a
// volume open through the installation's own vmkopen and driver daemon, volumes in the
// person's Vellumark folder and in the prefix, a link out of the prefix and a dot file.
// Leaves vmkremove-<page>.png of every page.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "branding/installation.h"
#include "deployment/remove/remove_wizard.h"
#include "deployment/remove/tests/remove_fixture.h"
#include "platform/desktop/instance_bus.h"
#include "platform/processes/service_supervisor.h"
#include "platform/tests/patience.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/tests/clipped_widgets.h"
#include "ui/tests/ui_test_support.h"

using namespace vmk_remove_test;

namespace {

class RemoveWizard : public ::testing::Test {
protected:
    void SetUp() override { ensure_test_app(); }
    void TearDown() override {
        e_app_env = nullptr;
        // Whatever daemon of the prefix a failing test left behind is ended.
        ServiceSupervisor("brnocknt", world_.prefix + "/brnocknt").stop(vmk_test::patient_ms(10000));
        if (stray_daemon_ > 0) {
            ::kill(stray_daemon_, SIGTERM);
            ::waitpid(stray_daemon_, nullptr, 0);
        }
    }

    // The wizard as the program makes it, shown, for an administrator unless told otherwise.
    void start_wizard(bool administrator = true) {
        env_ = std::make_unique<C_APP_ENV>("");
        e_app_env = env_.get();
        installation_ = std::make_unique<C_INSTALLATION>();
        wizard_ = std::make_unique<C_REMOVE_WIZARD>(installation_.get());
        wizard_->has_admin_rights = [administrator] { return administrator; };
        wizard_->done_page_delay_ms = 50;
        wizard_->show();
        QApplication::processEvents();
    }
    template <class T>
    T* on(int page, int id) {
        return control<T>(wizard_->page(page), id);
    }
    void click(QPushButton* button) {
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << button->objectName().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        QApplication::processEvents();
    }
    void shot(const char* page) { EXPECT_TRUE(save_screenshot(wizard_.get(), page)); }
    bool wait_for_page(int id) {
        return QTest::qWaitFor([&] { return wizard_->current_page() == id; }, vmk_test::patient_ms(k_page_limit_ms));
    }
    static std::string page_not_reached(int id) {
        return "the wizard did not reach page " + std::to_string(id) + " within " +
               std::to_string(vmk_test::patient_ms(k_page_limit_ms) / 1000) + " s";
    }
    static constexpr int k_page_limit_ms = 60000;
    // Whether any program of the installation was asked to stop (an open starts the
    // monitor, which the log shows too).
    bool programs_stopped() {
        const std::string log = world_.standin_log();
        return log.find("[/stop]") != std::string::npos || log.find("[/Stop]") != std::string::npos;
    }
    bool driver_of_prefix_runs() { return program_file_running(std::filesystem::canonical(world_.prefix) / "brnocknt"); }

    C_REMOVE_WORLD world_;
    C_RECORDING_PROMPTER prompter_;
    std::unique_ptr<C_APP_ENV> env_;
    std::unique_ptr<C_INSTALLATION> installation_;
    std::unique_ptr<C_REMOVE_WIZARD> wizard_;
    pid_t stray_daemon_ = -1;
};

TEST_F(RemoveWizard, RemovesTheInstallationAndKeepsThePersonsFiles) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    world_.install();
    const std::string open_volume = world_.volumes + "/work.vmkv";
    make_fat_volume(open_volume, "Open Sesame 7", {{"a.txt", "kept\n"}});
    make_fat_volume(world_.volumes + "/spare.vmkv", "Spare Key 8", {});
    make_fat_volume(world_.prefix + "/Team.vmkv", "Team Key 9", {});
    write_text(world_.prefix + "/.admin-notes", "mine\n");
    std::filesystem::create_symlink(world_.volumes, world_.prefix + "/volumes");
    ASSERT_EQ(world_.open_volume(open_volume, "Open Sesame 7", 'M'), 0);
    ASSERT_TRUE(is_mount_point(world_.drive('M')));
    ASSERT_TRUE(driver_of_prefix_runs());

    start_wizard();
    ASSERT_EQ(wizard_->current_page(), PAGE_READY);
    EXPECT_EQ(wizard_->windowTitle(), "Vellumark Uninstall");
    EXPECT_EQ(wizard_->next_button()->text(), "Uninstall >");
    EXPECT_FALSE(wizard_->back_button()->isVisible());
    QLabel* warning = on<QLabel>(PAGE_READY, 1001);
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->text().toStdString(), k_volume_warning);
    shot("vmkremove-130");
    // Nothing is stopped or closed before the page has asked.
    EXPECT_TRUE(is_mount_point(world_.drive('M')));
    EXPECT_FALSE(programs_stopped()) << world_.standin_log();

    // Refused twice: without the tick, and while the Navigator runs. Nothing goes.
    click(wizard_->next_button());
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{k_confirm_needed});
    on<QCheckBox>(PAGE_READY, 1002)->setChecked(true);
    {
        InstanceBus navigator;
        ASSERT_TRUE(navigator.own_window(k_navigator_class, [](uint32_t, uint64_t, int64_t) {}));
        click(wizard_->next_button());
        EXPECT_EQ(prompter_.messages.back(), k_close_navigator);
    }
    EXPECT_EQ(wizard_->current_page(), PAGE_READY);
    EXPECT_TRUE(exists(world_.prefix + "/vmkopen"));
    EXPECT_TRUE(exists(world_.prefix + "/Team.vmkv"));
    EXPECT_TRUE(key_exists(SettingsHive::machine, k_settings_root));
    EXPECT_TRUE(is_mount_point(world_.drive('M')));
    EXPECT_FALSE(programs_stopped()) << world_.standin_log();

    click(wizard_->next_button());
    ASSERT_EQ(wizard_->current_page(), PAGE_UNINSTALLING);
    // Confirmed: every program of the installation was stopped, once, before the removal.
    EXPECT_FALSE(is_mount_point(world_.drive('M'))) << "the open volume is closed";
    EXPECT_NE(world_.standin_log().find("vmkwatch [/stop]"), std::string::npos) << world_.standin_log();
    EXPECT_NE(world_.standin_log().find("vmkagent [/stop]"), std::string::npos);
    EXPECT_NE(world_.standin_log().find("vmkcardsrv [/Stop]"), std::string::npos);
    EXPECT_FALSE(wizard_->cancel_button()->isEnabled());
    EXPECT_FALSE(wizard_->finish_button()->isEnabled());
    wizard_->reject();  // closing is refused while the job runs
    EXPECT_TRUE(wizard_->isVisible());
    shot("vmkremove-111");
    ASSERT_TRUE(wait_for_page(PAGE_DONE)) << page_not_reached(PAGE_DONE);
    EXPECT_EQ(on<QLabel>(PAGE_UNINSTALLING, 1007)->text(), "Uninstall completed.");
    shot("vmkremove-125");
    EXPECT_EQ(on<QLabel>(PAGE_DONE, 1003)->text().toStdString(), k_done_title);
    // Finish alone ends it.
    EXPECT_TRUE(wizard_->finish_button()->isEnabled());
    EXPECT_FALSE(wizard_->cancel_button()->isVisible());
    EXPECT_FALSE(on<QLabel>(PAGE_DONE, 1004)->isVisible()) << "the driver is stopped";
    EXPECT_FALSE(on<QListWidget>(PAGE_DONE, 1005)->isVisible());
    EXPECT_TRUE(wizard_->plan().left.empty()) << wizard_->plan().left[0].path << ": " << wizard_->plan().left[0].reason;

    // The driver daemon is stopped; the person's volumes and the link's target are intact.
    EXPECT_FALSE(driver_of_prefix_runs());
    EXPECT_TRUE(exists(open_volume));
    EXPECT_TRUE(exists(world_.volumes + "/spare.vmkv"));
    EXPECT_EQ(std::filesystem::file_size(open_volume), std::filesystem::file_size(world_.volumes + "/spare.vmkv"));
    // The prefix's volume went after the warning; the dot file stays, and with it the
    // marker that says the folder is the installation's; nothing else does.
    std::vector<std::string> rest;
    for (const auto& entry : std::filesystem::directory_iterator(world_.prefix))
        rest.push_back(entry.path().filename());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{".admin-notes", ".vellumark-installation"}));
    // Settings, file types, the automation classes and the installation's entries are gone;
    // other programs' entries stay, also one under a name the installation uses.
    for (const char* key : {k_settings_root, C_REMOVE_WORLD::k_uninstall_key, "Software\\Classes\\.vmkv",
                            "Software\\Classes\\Vellumark.Volume", "Software\\Classes\\VellumarkCOM.VellAdmin"})
        EXPECT_FALSE(key_exists(SettingsHive::machine, key)) << key;
    EXPECT_TRUE(key_exists(SettingsHive::machine, "Software\\Classes\\.txt"));
    EXPECT_FALSE(exists(SettingsStore::hive_file(SettingsHive::user))) << "nothing was left in it";
    for (const std::string& gone :
         {world_.home + "/Desktop/Vellumark.desktop", world_.home + "/Desktop/Create Volume.desktop",
          world_.config + "/autostart/VellumarkSystemTray.desktop", world_.config + "/autostart/vmkwatch.desktop",
          world_.shared_autostart() + "/VellumarkSystemTray.desktop", world_.shared_autostart() + "/vmkwatch.desktop",
          world_.menu(), world_.group_directory(), world_.group_menu()})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const std::string& kept :
         {world_.home + "/Desktop/Open Volume.desktop", world_.home + "/Desktop/My Notes.desktop",
          world_.config + "/autostart/editor.desktop", world_.data + "/applications/Vellumark Utilities/Create Volume.desktop",
          world_.config + "/menus/applications-merged/Vellumark Utilities.menu"})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_NE(world_.standin_log().find("vmkcardsrv [/UnregServer]"), std::string::npos);

    click(wizard_->finish_button());
    EXPECT_TRUE(wizard_->self_delete());
    // The folder goes at exit once it is empty; it stays while the dot file is there.
    EXPECT_FALSE(remove_installation_folder(world_.prefix));
    EXPECT_TRUE(exists(world_.prefix));
    std::filesystem::remove(world_.prefix + "/.admin-notes");
    std::filesystem::remove(world_.prefix + "/.vellumark-installation");
    EXPECT_TRUE(remove_installation_folder(world_.prefix));
    EXPECT_FALSE(exists(world_.prefix));
}

// A volume with a file open for writing on it refuses to close: the page says so, nothing
// is stopped or removed, and once the file is closed the same button goes on.
TEST_F(RemoveWizard, ACloseRefusedForOpenFilesStopsTheRemovalOnItsPage) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    world_.install();
    const std::string volume = world_.volumes + "/work.vmkv";
    make_fat_volume(volume, "Open Sesame 7", {{"a.txt", "kept\n"}});
    ASSERT_EQ(world_.open_volume(volume, "Open Sesame 7", 'M'), 0);
    const int held = ::open((world_.drive('M') + "/a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, "more\n", 5), 5);

    start_wizard();
    on<QCheckBox>(PAGE_READY, 1002)->setChecked(true);
    click(wizard_->next_button());
    EXPECT_EQ(wizard_->current_page(), PAGE_READY);
    QLabel* note = on<QLabel>(PAGE_READY, 1008);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), std::string(k_volume_busy) + "\n" + k_nothing_removed);
    shot("vmkremove-130-refused");
    EXPECT_TRUE(is_mount_point(world_.drive('M')));
    EXPECT_FALSE(programs_stopped()) << world_.standin_log();
    EXPECT_TRUE(exists(world_.prefix + "/vmkopen"));
    EXPECT_TRUE(key_exists(SettingsHive::machine, k_settings_root));

    ASSERT_EQ(::close(held), 0);
    click(wizard_->next_button());
    ASSERT_EQ(wizard_->current_page(), PAGE_UNINSTALLING);
    EXPECT_FALSE(note->isVisible());
    ASSERT_TRUE(wait_for_page(PAGE_DONE)) << page_not_reached(PAGE_DONE);
    EXPECT_EQ(on<QLabel>(PAGE_DONE, 1003)->text().toStdString(), k_done_title);
    EXPECT_FALSE(is_mount_point(world_.drive('M')));
    EXPECT_FALSE(exists(world_.prefix + "/vmkopen"));
    EXPECT_FALSE(driver_of_prefix_runs());
    // What was written before the close is in the volume (opened again by the build's own
    // programs, as the installation's are gone).
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::string out;
    ASSERT_EQ(run_with({bin_file("vmkopen"), "/map=" + volume, "/drive=N", "/password=Open Sesame 7", "/silent"}, env,
                       &out),
              0)
        << out;
    EXPECT_EQ(read_text(world_.drive('N') + "/a.txt"), "kept\nmore\n");
    EXPECT_EQ(run_with({bin_file("vmkopen"), "/unmap=N", "/silent"}, env, &out), 0) << out;
    ServiceSupervisor("brnocknt", bin_file("brnocknt")).stop(vmk_test::patient_ms(30000));
}

// Cancel on the first page leaves everything as it was: an open volume stays open on the
// same driver, and where no driver ran none runs afterwards.
TEST_F(RemoveWizard, CancelLeavesEverythingAsItWas) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    world_.install();
    for (const bool volume_open : {false, true}) {
        SCOPED_TRACE(volume_open ? "a volume open" : "no driver running");
        const std::string volume = world_.volumes + "/work.vmkv";
        if (volume_open) {
            make_fat_volume(volume, "Open Sesame 7", {{"a.txt", "kept\n"}});
            ASSERT_EQ(world_.open_volume(volume, "Open Sesame 7", 'M'), 0);
        }
        ASSERT_EQ(driver_of_prefix_runs(), volume_open);
        start_wizard();
        QApplication::processEvents();
        click(wizard_->cancel_button());
        EXPECT_FALSE(wizard_->isVisible());
        EXPECT_FALSE(wizard_->self_delete());
        wizard_.reset();
        EXPECT_EQ(is_mount_point(world_.drive('M')), volume_open);
        EXPECT_EQ(driver_of_prefix_runs(), volume_open);
        EXPECT_FALSE(programs_stopped()) << world_.standin_log();
        EXPECT_TRUE(exists(world_.prefix + "/vmkopen"));
    }
}

TEST_F(RemoveWizard, AVolumeTheWarningNeverNamedStaysAndIsListed) {
    world_.install();
    // A daemon of the installation that its supervisor does not know of keeps running: it
    // serves another session, from a runtime folder of its own.
    // Started by its path, as a session's supervisor starts it.
    const std::string program = world_.prefix + "/brnocknt";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    const std::string other_session = world_.temp_file("other-session");
    ASSERT_EQ(::mkdir(other_session.c_str(), 0700), 0);
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VELLUMARK_RUNTIME_DIR=", 22) != 0 && std::strncmp(*e, "VELLUMARK_DRIVES_ROOT=", 22) != 0)
            variables.push_back(*e);
    variables.push_back("VELLUMARK_RUNTIME_DIR=" + other_session + "/run");
    variables.push_back("VELLUMARK_DRIVES_ROOT=" + other_session + "/drives");
    std::vector<char*> env;
    for (std::string& v : variables) env.push_back(v.data());
    env.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&stray_daemon_, program.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
    ASSERT_TRUE(wait_until([&] { return driver_of_prefix_runs(); }));

    start_wizard();
    EXPECT_FALSE(on<QLabel>(PAGE_READY, 1001)->isVisible());
    // Put there after the page came up: the warning never named it.
    write_text(world_.prefix + "/late.vmkv", "volume");
    on<QCheckBox>(PAGE_READY, 1002)->setChecked(true);
    click(wizard_->next_button());
    ASSERT_TRUE(wait_for_page(PAGE_DONE)) << page_not_reached(PAGE_DONE);

    EXPECT_TRUE(exists(world_.prefix + "/late.vmkv"));
    EXPECT_FALSE(exists(world_.prefix + "/vmkopen"));
    QListWidget* left = on<QListWidget>(PAGE_DONE, 1005);
    ASSERT_TRUE(left->isVisible());
    ASSERT_EQ(left->count(), 1);
    EXPECT_EQ(left->item(0)->text().toStdString(), world_.prefix + "/late.vmkv: a volume file; kept");
    // Not a success: the page says what stayed.
    EXPECT_EQ(on<QLabel>(PAGE_DONE, 1003)->text().toStdString(), k_incomplete_title);
    QLabel* note = on<QLabel>(PAGE_DONE, 1004);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), k_driver_still_loaded);
    // The driver is a process: nothing here waits for the computer to restart.
    EXPECT_FALSE(note->text().contains("restart", Qt::CaseInsensitive)) << note->text().toStdString();
    EXPECT_TRUE(clipped_widgets(wizard_.get()).empty()) << clipped_text(clipped_widgets(wizard_.get()));
    shot("vmkremove-125-left");
}

TEST_F(RemoveWizard, DeadEndsLeadBackAndRemoveNothing) {
    world_.install();
    // Someone without the rights is told at once, before anything is asked of them.
    start_wizard(false);
    ASSERT_EQ(wizard_->current_page(), PAGE_NO_RIGHTS);
    EXPECT_FALSE(wizard_->next_button()->isVisible());
    shot("vmkremove-109");
    click(wizard_->back_button());
    EXPECT_EQ(wizard_->current_page(), PAGE_READY);
    on<QCheckBox>(PAGE_READY, 1002)->setChecked(true);
    click(wizard_->next_button());
    ASSERT_EQ(wizard_->current_page(), PAGE_NO_RIGHTS);
    click(wizard_->back_button());
    EXPECT_FALSE(programs_stopped()) << world_.standin_log();

    // Without the installation's files it is not found.
    std::filesystem::remove(world_.prefix + "/vmkagent");
    wizard_.reset();
    start_wizard();
    on<QCheckBox>(PAGE_READY, 1002)->setChecked(true);
    click(wizard_->next_button());
    ASSERT_EQ(wizard_->current_page(), PAGE_NOT_FOUND);
    shot("vmkremove-106");
    click(wizard_->back_button());
    EXPECT_EQ(wizard_->current_page(), PAGE_READY);
    wizard_->reject();
    EXPECT_FALSE(wizard_->self_delete());

    EXPECT_TRUE(exists(world_.prefix + "/vmkopen"));
    EXPECT_TRUE(key_exists(SettingsHive::machine, k_settings_root));
    EXPECT_TRUE(exists(world_.home + "/Desktop/Vellumark.desktop"));
}

TEST(VmkremoveProgram, AnswersHelpAndSaysWhyWithoutADisplay) {
    std::string out;
    EXPECT_EQ(run_with({bin_file("vmkremove"), "--help"}, {"PATH=/usr/bin:/bin"}, &out), 0);
    EXPECT_EQ(out.rfind("Usage: vmkremove", 0), 0u) << out;
    // Nothing is stopped or removed when there is no display to ask on.
    C_REMOVE_WORLD world;
    world.install();
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (const char* name : {"HOME", "VELLUMARK_MACHINE_CONFIG", "VELLUMARK_CONFIG_HOME", "VELLUMARK_RUNTIME_DIR"})
        env.push_back(std::string(name) + "=" + getenv(name));
    EXPECT_EQ(run_with({world.prefix + "/vmkremove"}, env, &out), 1);
    EXPECT_EQ(out, "vmkremove: Error creating wizard. There is no display to show it on.\n");
    EXPECT_TRUE(exists(world.prefix + "/vmkremove"));
    EXPECT_TRUE(exists(world.prefix + "/vmkopen"));
    EXPECT_EQ(world.standin_log(), "");
}

}  // namespace
