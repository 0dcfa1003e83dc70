// The command window against a driver that answers from a script: the command lines it
// starts, the menu it prepares, Explore, the Navigator, Exit, and the forwarding of device
// notifications to the windows that asked for them.
#include <gtest/gtest.h>
#include <sched.h>

#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include "agent/agent_messages.h"
#include "agent/agent_run.h"
#include "agent/mount_watch.h"
#include "agent/tests/agent_test_support.h"
#include "agent/tray_menu.h"
#include "platform/desktop/instance_bus.h"
#include "platform/files/file_names.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkopen/tests/fake_driver.h"

using vmk_test::ScopedEnv;
using vmk_test::TempDir;

namespace {

// Volume files named after their letter; one letter's lookup can fail.
class C_SCRIPTED_DRIVER : public C_FAKE_DRIVER {
public:
    // The path has capitals, spaces and an ampersand on purpose, so that a test can see what a
    // menu text does with them. For 'E' it gives "/home/ann/My Vols/E Work&Play.VMKV".
    VOLUME_ERROR get_volume_file(char* buffer, size_t size, char letter) override {
        if (letter == failing) return VE_NOT_OPEN;
        std::snprintf(buffer, size, "/home/ann/My Vols/%c Work&Play.VMKV", letter);
        return VE_SUCCESS;
    }
    // Zero equals no drive letter, so lookups succeed until a test names one.
    char failing = 0;
};

// Builds a command window whose surroundings are all recorded: questions and messages go to
// prompts_, started programs to runs_, and opened folders or pages to a log file. The window holds
// on to the driver and the settings record, so a test changes these between commands and the next
// command sees the change.
class CommandWindow : public ::testing::Test {
protected:
    CommandWindow()
        : config_("VELLUMARK_CONFIG_HOME", (dir_.path() + "/config").c_str()),
          machine_("VELLUMARK_MACHINE_CONFIG", (dir_.path() + "/machine").c_str()),
          drives_("VELLUMARK_DRIVES_ROOT", (dir_.path() + "/drives").c_str()),
          path_("PATH", (dir_.path() + "/bin:/usr/bin:/bin").c_str()) {
        ensure_test_app();
        for (const char* d : {"/config", "/machine", "/drives", "/bin", "/agent"})
            std::filesystem::create_directories(dir_.path() + d);
        // The temporary bin folder comes first in PATH, so this script is found in place of the
        // system's xdg-open. It appends its first argument as one line, which makes the log a list
        // of what was opened, in order. It needs the execute permission set below.
        vmk_test::write_file(dir_.path() + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + opened_log() + "\"\n");
        std::filesystem::permissions(dir_.path() + "/bin/xdg-open", std::filesystem::perms::owner_all);
        set_prompter(&prompts_);
        window_ = std::make_unique<C_COMMAND_WINDOW>(&driver_, &settings_);
        window_->set_agent_folder(agent());
        // Replaces the real start of a program, so commands leave a record and no process.
        window_->set_program_runner([this](const std::string& p, const std::string& l) { runs_.push_back({p, l}); });
    }
    ~CommandWindow() override {
        // The window goes first, while the prompter and the recorders it uses still exist. The
        // options sheet hook is static and would otherwise outlast the fixture, with references to
        // the locals of a finished test.
        window_.reset();
        set_prompter(nullptr);
        C_COMMAND_WINDOW::set_options_sheet_hook(nullptr);
    }
    std::string agent() const { return dir_.path() + "/agent"; }
    std::string opened_log() const { return dir_.path() + "/opened.log"; }
    std::string opened() const { return vmk_test::read_file(opened_log()); }
    // Calls the handler directly, so the command has been carried out when this returns and no
    // event loop is needed.
    void post(unsigned id) { window_->handle(WM_COMMAND_MESSAGE, id, 0); }

    TempDir dir_;
    ScopedEnv config_, machine_, drives_, path_;
    C_RECORDING_PROMPTER prompts_;
    C_SCRIPTED_DRIVER driver_;
    S_TRAY_SETTINGS settings_;
    std::unique_ptr<C_COMMAND_WINDOW> window_;
    std::vector<S_RUN> runs_;
};

// Writes each action as "id=text", for example "5001=G:  g work&&play.vmkv", so that one
// comparison covers the ids, the texts and their order.
QStringList item_texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->objectName() + "=" + a->text();
    return out;
}

}  // namespace

TEST(OpenPrimaryLine, CarriesTheDriveOnlyWhenOneIsChosen) {
    // Drive 0 means no choice and leaves /d out. Other numbers count from A as 1, so 5 becomes
    // /d=E and 26 becomes /d=Z. The double spaces and the trailing space are part of the expected
    // line.
    EXPECT_EQ(open_primary_command_line("/v/a b.vmkv", 0), " /map=\"/v/a b.vmkv\"  /go ");
    EXPECT_EQ(open_primary_command_line("/v/a.vmkv", 5), " /map=\"/v/a.vmkv\"  /d=E  /go ");
    EXPECT_EQ(open_primary_command_line("/v/a.vmkv", 26), " /map=\"/v/a.vmkv\"  /d=Z  /go ");
    // A path that would end its quotation early, or escape the closing mark, is not handed on.
    EXPECT_EQ(open_primary_command_line("/v/a\" /unmap=all .vmkv", 0), "");
    EXPECT_EQ(open_primary_command_line("/v/odd\\", 0), "");
}

TEST_F(CommandWindow, CommandsStartTheUtilitiesWithTheirExactLines) {
    settings_.map_primary_filepath = "/home/ann/vols/primary.vmkv";
    // The programs are given relative to the agent's folder, which is put in front when comparing.
    // The primary volume appears twice: with drive 0 the line has no /d, and with 7 it has /d=G.
    const struct {
        unsigned id;
        uint32_t drive;
        S_RUN want;
    } cases[] = {
        {ID_TRAY_OPEN_PRIMARY, 0, {"/vmkopen", " /map=\"/home/ann/vols/primary.vmkv\"  /go "}},
        {ID_TRAY_OPEN_PRIMARY, 7, {"/vmkopen", " /map=\"/home/ann/vols/primary.vmkv\"  /d=G  /go "}},
        {ID_TRAY_OPEN_VOLUME, 0, {"/vmkopen", " /map"}},
        {ID_TRAY_CLOSE_ALL, 0, {"/vmkopen", " /unmap=all  /go"}},
        {ID_TRAY_CLOSE_VOLUME, 0, {"/vmkopen", " /unmap "}},
        {ID_TRAY_SUSPEND, 0, {"/vmkwatch", " /suspend "}},
    };
    for (const auto& c : cases) {
        // Without clearing, the size check would count the runs of earlier rounds.
        runs_.clear();
        settings_.map_primary_drive = c.drive;
        post(c.id);
        ASSERT_EQ(runs_.size(), 1u) << c.id;
        EXPECT_EQ(runs_[0], (S_RUN{agent() + c.want.program, c.want.line})) << c.id;
    }
    runs_.clear();
    // None of these may start a program or show a message here: no Navigator has been looked for,
    // and no menu has been prepared that could give the Explore id a drive.
    for (unsigned quiet : {unsigned{ID_TRAY_NOTHING}, 40002u, unsigned{ID_TRAY_NAVIGATOR}, unsigned{ID_TRAY_EXPLORE_DRIVE}, 5101u})
        post(quiet);
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(prompts_.messages.empty());
}

TEST_F(CommandWindow, OpenPrimaryWithoutAVolumeExplainsAndOpensTheSheet) {
    ASSERT_EQ(SettingsStore(SettingsHive::user).create_key(k_settings_root), 0);
    std::vector<std::string> order;
    bool applied = false;
    // Takes the place of the real sheet. Its answer tells the window whether the settings were
    // applied, and thus whether to save them. The sound setting is changed only in the applied
    // case, so the value read back later shows that saving came after the sheet.
    C_COMMAND_WINDOW::set_options_sheet_hook([&](QWidget* owner, S_TRAY_SETTINGS& s) {
        EXPECT_EQ(owner, window_.get());
        order.push_back("sheet");
        if (applied) s.map_dlg_sound = 0;
        return applied;
    });
    // Cancelled: nothing is stored, not even the defaults the sheet showed.
    post(ID_TRAY_OPEN_PRIMARY);
    // 9 is a value the sheet does not set, so the 0 expected further down must have come from the
    // store. A result other than 0 from read_u32 means that the value was not read.
    uint32_t sound = 9;
    EXPECT_NE(SettingsStore(SettingsHive::user).read_u32(TRAY_SETTINGS_KEY, "MapDlgSound", &sound), 0);
    uint32_t explore = 9;
    EXPECT_NE(SettingsStore(SettingsHive::user).read_u32(TRAY_SETTINGS_KEY, "MapDlgExplore", &explore), 0);
    // The cancelled round also left its message and its order entry; both are cleared so that the
    // counts below belong to the applied round alone.
    prompts_.messages.clear();
    order.clear();

    applied = true;
    post(ID_TRAY_OPEN_PRIMARY);
    ASSERT_EQ(prompts_.messages.size(), 1u);
    EXPECT_NE(prompts_.messages[0].find("Please set the name of your primary volume"), std::string::npos);
    EXPECT_EQ(order, std::vector<std::string>{"sheet"});
    EXPECT_TRUE(runs_.empty());
    // Applied: the settings are saved after the sheet.
    EXPECT_EQ(SettingsStore(SettingsHive::user).read_u32(TRAY_SETTINGS_KEY, "MapDlgSound", &sound), 0);
    EXPECT_EQ(sound, 0u);

    // A primary volume whose name cannot be quoted is refused with a message.
    prompts_.messages.clear();
    // The quotation mark would end the /map argument early and turn the rest into a second
    // command, /unmap=all. The window must say so to the person and start nothing.
    settings_.map_primary_filepath = "/v/x\" /unmap=all \".vmkv";
    post(ID_TRAY_OPEN_PRIMARY);
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(prompts_.messages.size(), 1u);
}

TEST_F(CommandWindow, ExitAsksFirst) {
    int ended = 0;
    // Counts the destroy callback, to show that a confirmed Exit ends the window exactly once.
    window_->set_on_destroy([&] { ++ended; });
    // With No the command stops after the question and the window stays usable; the same command
    // with Yes then destroys it.
    prompts_.answer = ANSWER_NO;
    post(ID_TRAY_EXIT);
    ASSERT_EQ(prompts_.questions.size(), 1u);
    EXPECT_NE(prompts_.questions[0].find(EXIT_QUESTION), std::string::npos);
    EXPECT_FALSE(window_->destroyed());
    prompts_.answer = ANSWER_YES;
    post(ID_TRAY_EXIT);
    EXPECT_TRUE(window_->destroyed());
    EXPECT_EQ(ended, 1);
    post(ID_TRAY_CLOSE_ALL);  // a destroyed window takes no more commands
    EXPECT_TRUE(runs_.empty());
}

TEST_F(CommandWindow, MenuShowsOpenDrivesAndExploreKeepsEachItemsLetter) {
    QMenu menu;
    fill_tray_menu(&menu, window_.get());
    // Only an adopted menu is prepared when its popup message arrives; the end of this test shows
    // a menu that was not adopted being left alone.
    window_->adopt_menu(&menu);

    // Nothing open: the drive commands are gray, the submenu empty, no Navigator.
    window_->prepare_menu(&menu);
    for (unsigned id : {ID_TRAY_CLOSE_VOLUME, ID_TRAY_CLOSE_ALL, ID_TRAY_SUSPEND, ID_TRAY_EXPLORE})
        EXPECT_FALSE(menu_item(&menu, id)->isEnabled()) << id;
    EXPECT_TRUE(menu_item(&menu, ID_TRAY_OPEN_PRIMARY)->isEnabled());
    EXPECT_FALSE(menu_item(&menu, ID_TRAY_NAVIGATOR)->isVisible());
    EXPECT_TRUE(menu_item(&menu, ID_TRAY_EXPLORE)->menu()->actions().isEmpty());

    // K is open but its file name cannot be found. It still gets an item and its own id, 5002,
    // with an error text, so a failed lookup does not shift the other ids.
    driver_.open_letters = "EGK";
    driver_.failing = 'K';
    window_->handle(WM_INITMENUPOPUP_MESSAGE, menu_word(&menu), 0);
    for (unsigned id : {ID_TRAY_CLOSE_VOLUME, ID_TRAY_CLOSE_ALL, ID_TRAY_SUSPEND, ID_TRAY_EXPLORE})
        EXPECT_TRUE(menu_item(&menu, id)->isEnabled()) << id;
    QMenu* explore = menu_item(&menu, ID_TRAY_EXPLORE)->menu();
    // Only the file name is shown, in lower case. The ampersand is doubled because Qt takes a
    // single one in a menu text as the mark of a shortcut letter.
    EXPECT_EQ(item_texts(explore).join("|"),
              "5000=E:  e work&&play.vmkv|5001=G:  g work&&play.vmkv|5002=Lookup error");

    // E closes; its item opens nothing rather than the drive that moved into its place.
    ::mkdir(drive_folder('E').c_str(), 0700);
    ::mkdir(drive_folder('G').c_str(), 0700);
    // The ids still belong to the letters listed when the menu was prepared: 5000 is E, 5001 is G
    // and 5002 is K. With only G left open, 5001 alone may open a folder. Numbering the open
    // drives afresh would make 5000 open G.
    driver_.open_letters = "G";
    post(ID_TRAY_EXPLORE_DRIVE);
    post(ID_TRAY_EXPLORE_DRIVE + 1);
    post(ID_TRAY_EXPLORE_DRIVE + 2);  // K is not open any more either
    // The script runs as a process of its own, so its line appears some time after the command.
    // The event processing that follows gives an unwanted second opening a chance to show before
    // the whole log is compared.
    ASSERT_TRUE(vmk_test::eventually([&] { return !opened().empty(); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(opened(), drive_folder('G') + "\n");

    // A menu word the window did not make is ignored.
    QMenu stranger;
    // Filled like the first menu but never adopted, so its popup message must not build an Explore
    // submenu in it. The plain number after it belongs to no menu at all and must do no harm.
    fill_tray_menu(&stranger, window_.get());
    window_->handle(WM_INITMENUPOPUP_MESSAGE, menu_word(&stranger), 0);
    window_->handle(WM_INITMENUPOPUP_MESSAGE, 0x1234, 0);
    EXPECT_TRUE(menu_item(&stranger, ID_TRAY_EXPLORE)->menu() == nullptr);
}

TEST_F(CommandWindow, NavigatorIsFoundBesideTheAgentOrWhereTheMachineSettingSays) {
    // Neither place has the program yet, so the search leaves the path empty.
    window_->find_navigator();
    EXPECT_EQ(window_->navigator_path(), "");
    const std::string elsewhere = dir_.path() + "/nav";
    std::filesystem::create_directories(elsewhere);
    vmk_test::write_file(elsewhere + "/vellumarknavigator", "");
    // The setting names a folder, and the search adds the program's file name to it.
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(NAVIGATOR_KEY, "Directory", elsewhere), 0);
    // A program that installs the Navigator tells the running agent to look again.
    post(ID_TRAY_FIND_NAVIGATOR);
    EXPECT_EQ(window_->navigator_path(), elsewhere + "/vellumarknavigator");
    // Now both places have the program, and the one beside the agent wins over the machine
    // setting.
    vmk_test::write_file(agent() + "/vellumarknavigator", "");
    post(ID_TRAY_FIND_NAVIGATOR);
    EXPECT_EQ(window_->navigator_path(), agent() + "/vellumarknavigator");

    QMenu menu;
    fill_tray_menu(&menu, window_.get());
    // The item was invisible in the menu test, where no Navigator had been found; preparing a menu
    // after a successful search shows it.
    window_->prepare_menu(&menu);
    EXPECT_TRUE(menu_item(&menu, ID_TRAY_NAVIGATOR)->isVisible());
    post(ID_TRAY_NAVIGATOR);
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0], (S_RUN{agent() + "/vellumarknavigator", ""}));
}

TEST_F(CommandWindow, DeviceNotificationsReachTheWindowsOfTheirListOnly) {
    // Held by pointer so that a single window can be destroyed in the middle of the test.
    std::vector<std::unique_ptr<C_RECORDING_WINDOW>> windows;
    // One window more than the list has slots, to see the last one turned away with -1. For the
    // others, add answers the slot taken, which here equals the index.
    for (int i = 0; i < WINDOW_LIST_SLOTS + 1; ++i) windows.push_back(std::make_unique<C_RECORDING_WINDOW>());
    for (int i = 0; i < WINDOW_LIST_SLOTS; ++i) EXPECT_EQ(window_->device_change_list().add(windows[i].get()), i);
    EXPECT_EQ(window_->device_change_list().add(windows[WINDOW_LIST_SLOTS].get()), -1);  // the 51st
    // Listed for device events only, so it must receive neither the arrival message nor anything
    // else meant for the other list.
    C_RECORDING_WINDOW events;
    EXPECT_EQ(window_->device_event_list().add(&events), 0);
    // Leaves a gap at slot 3. The windows after it keep their slots and must still be reached, so
    // forwarding cannot stop at the first empty slot.
    window_->device_change_list().remove(windows[3].get());

    // The number of this message is obtained by registering its name, so the test asks for it in
    // the same way.
    const uint32_t device_event = InstanceBus::register_message(DEVICE_EVENTS_MESSAGE);
    post_window_message(window_.get(), WM_DEVICECHANGE_MESSAGE, DBT_DEVICEARRIVAL, 1 << 4);
    post_window_message(window_.get(), device_event, 2, 7);
    // Posted messages wait in Qt's event queue, and the window posts its own copies on to the
    // listeners, so several rounds of event processing are needed before counting.
    deliver_posts();
    for (int i = 0; i < WINDOW_LIST_SLOTS + 1; ++i) {
        // Two windows must have nothing: the one removed from slot 3 and the one that found the
        // list full.
        const bool listed = i < WINDOW_LIST_SLOTS && i != 3;
        ASSERT_EQ(windows[i]->got.size(), listed ? 1u : 0u) << i;
        if (listed) {
            EXPECT_EQ(windows[i]->got[0], (S_POSTED{WM_DEVICECHANGE_MESSAGE, DBT_DEVICEARRIVAL, 1 << 4}));
        }
    }
    ASSERT_EQ(events.got.size(), 1u);
    EXPECT_EQ(events.got[0], (S_POSTED{device_event, 2, 7}));

    // The freed slot is taken again first; a window that is gone frees its slot.
    EXPECT_EQ(window_->device_change_list().add(windows[WINDOW_LIST_SLOTS].get()), 3);
    // Destroyed without a call to remove. Slot 3 has just been taken again, so slot 10 is now the
    // lowest free one and goes to the next window.
    windows[10].reset();
    C_RECORDING_WINDOW late;
    EXPECT_EQ(window_->device_change_list().add(&late), 10);
}

TEST(MountPoints, EscapesInTheMountTableAreUndone) {
    // The mount point is the fifth field. The kernel writes a space, a tab and a backslash in it
    // as octal escapes, \040, \011 and \134, and the C++ text doubles each backslash. The last
    // line has too few fields and must add nothing.
    const std::string table =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "40 22 0:35 / /media/ann/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
        "41 22 0:36 / /mnt/tab\\011and\\134slash rw - tmpfs x rw\n"
        "broken line\n";
    EXPECT_EQ(mount_points_of(table),
              (std::set<std::string>{"/proc", "/media/ann/USB STICK", "/mnt/tab\tand\\slash"}));
}

TEST_F(CommandWindow, HostMountsComingAndGoingAreForwarded) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // A mount table of this test's own, so that other programs' mounts (tests side by side) do not
    // come between: this process is one test, and its main thread reads /proc/self/mountinfo.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    C_RECORDING_WINDOW listener;
    window_->device_change_list().add(&listener);
    // The listener is added before the window begins to listen, so no early change can pass it by.
    window_->start_listening();
    // Only the mount table's news (no drive mask): on a shared session bus the drive changes
    // other programs broadcast (with their drive's mask) come in as well.
    auto forwarded = [&] {
        // Processing events here is what moves messages along while eventually() polls this
        // lambda.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::vector<S_POSTED> own;
        for (const S_POSTED& p : listener.got)
            if (p.lparam == 0) own.push_back(p);
        return own;
    };
    // Prints everything received, including the messages that forwarded() leaves out, so a failure
    // shows what other programs sent meanwhile.
    auto all_got = [&] { return ::testing::PrintToString(listener.got); };
    const std::string point = dir_.path() + "/stick";
    std::filesystem::create_directories(point);
    ASSERT_EQ(::mount("vmktest", point.c_str(), "tmpfs", 0, "size=64k"), 0);
    // The result is kept and checked only after the unmount. An ASSERT at this point would leave
    // the test with the tmpfs still mounted inside the temporary folder.
    const bool arrived = vmk_test::eventually([&] { return !forwarded().empty(); });
    ::umount(point.c_str());
    ASSERT_TRUE(arrived) << "got: " << all_got();
    // Waits for at least two messages; the exact comparison that follows then catches extra ones
    // or a wrong order.
    EXPECT_TRUE(vmk_test::eventually([&] { return forwarded().size() >= 2; })) << "got: " << all_got();
    EXPECT_EQ(forwarded(), (std::vector<S_POSTED>{{WM_DEVICECHANGE_MESSAGE, DBT_DEVICEARRIVAL, 0},
                                                 {WM_DEVICECHANGE_MESSAGE, DBT_DEVICEREMOVECOMPLETE, 0}}))
        << "got: " << all_got();
}

TEST_F(CommandWindow, WithoutANotificationAreaTheWindowShowsWithTheMenu) {
    // The off-screen platform has no notification area: the icon cannot be created.
    C_TRAY_ICON icon;
    // The rest of the test depends on this failure, since the window is shown with its menu in
    // place of the icon.
    ASSERT_FALSE(icon.create(window_.get(), WM_TRAY_NOTIFY, AGENT_CAPTION, agent_icon(), ID_TRAY_MENU));
    window_->setWindowIcon(agent_icon());
    window_->show_with_menu();
    ASSERT_TRUE(window_->isVisible());
    EXPECT_EQ(window_->windowTitle(), "Vellumark");
    save_screenshot(window_.get(), "agent_window");

    auto* button = window_->findChild<QPushButton*>("menu");
    ASSERT_TRUE(button);
    QMenu* menu = button->menu();
    ASSERT_TRUE(menu == window_->own_menu());
    // Set after the window and its menu exist, so the enabled Close All below proves that opening
    // the menu prepares it afresh.
    driver_.open_letters = "E";
    menu->popup(window_->mapToGlobal(QPoint(0, 0)));
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->defaultAction()->text(), "Open Primary");
    EXPECT_TRUE(menu_item(menu, ID_TRAY_CLOSE_ALL)->isEnabled());  // prepared as it opened
    save_screenshot(menu, "agent_window_menu");
    // The command is looked for only after posted events have been delivered, so the check holds
    // even when the menu does not call the window directly.
    menu_item(menu, ID_TRAY_CLOSE_ALL)->trigger();
    menu->hide();
    deliver_posts();
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0].line, CLOSE_ALL_LINE);

    // Closing the window is Exit, with its question.
    prompts_.answer = ANSWER_NO;
    // With No as the answer the close is refused: one question has been asked and the window
    // remains visible.
    window_->close();
    EXPECT_EQ(prompts_.questions.size(), 1u);
    EXPECT_TRUE(window_->isVisible());
}

TEST(Restart, AFailingRestartWithinAMinuteEndsInsteadOfRestartingAgain) {
    ensure_test_app();
    // The time counts only when the running agent was itself started by a restart. Then 59999 ms
    // ends it and 60000 ms, a full minute, restarts it again. An agent that was not restarted gets
    // its restart even after 0 ms.
    const struct {
        bool restarted;
        uint64_t ms;
        bool restarts;
    } cases[] = {
        {false, 0, true}, {false, 5, true}, {true, 0, false}, {true, 59999, false}, {true, 60000, true},
    };
    for (const auto& c : cases) {
        // A new prompter and list for each case, so the counts start from nothing. The prompter is
        // taken back before it goes out of scope at the end of the round.
        C_RECORDING_PROMPTER prompts;
        set_prompter(&prompts);
        std::vector<S_RUN> runs;
        const bool restarted = restart_after_error(c.restarted, c.ms, "/opt/v/vmkagent",
                                                   [&](const std::string& p, const std::string& l) {
                                                       runs.push_back({p, l});
                                                   });
        set_prompter(nullptr);
        EXPECT_EQ(restarted, c.restarts) << c.restarted << " " << c.ms;
        if (c.restarts) {
            ASSERT_EQ(runs.size(), 1u);
            // The restarted agent gets the word that read_agent_words reports as restart, so it
            // can know on its next error that it was restarted.
            EXPECT_EQ(runs[0], (S_RUN{"/opt/v/vmkagent", " /RESTART"}));
            ASSERT_EQ(prompts.messages.size(), 1u);
            EXPECT_NE(prompts.messages[0].find("unexpected error"), std::string::npos);
        } else {
            // When it ends instead, it does so without a message and without starting anything.
            EXPECT_TRUE(runs.empty());
            EXPECT_TRUE(prompts.messages.empty());
        }
    }
}

TEST(AgentWords, AreFoundAnywhereInAnyCase) {
    // Words match in any mixture of cases and even inside other text, as in "x/RESTARTy". The last
    // line has a space and 260 letters before " /STOP", so the word begins after the 259
    // characters that are read and is not found.
    const struct {
        std::string line;
        bool stop, restart, winstart;
    } cases[] = {
        {"", false, false, false},
        {" /StOp", true, false, false},
        {" /winstart ", false, false, true},
        {" x/RESTARTy /stop", true, true, false},
        {" " + std::string(260, 'a') + " /STOP", false, false, false},  // past the first 259 characters
    };
    for (const auto& c : cases) {
        const S_AGENT_WORDS w = read_agent_words(c.line);
        EXPECT_EQ(w.stop, c.stop) << c.line;
        EXPECT_EQ(w.restart, c.restart) << c.line;
        EXPECT_EQ(w.winstart, c.winstart) << c.line;
    }
}

TEST_F(CommandWindow, HelpOpensTheTopicsPageBesideTheAgent) {
    // Topic pages are named by their number, and index.html is the contents page.
    const std::string pages = agent() + "/help/vellumark";
    std::filesystem::create_directories(pages);
    vmk_test::write_file(pages + "/index.html", "contents");
    vmk_test::write_file(pages + "/3001.html", "a topic");
    EXPECT_FALSE(window_->help_used());
    window_->help(3001);
    // Waits for the first page before asking for more, so that it is already in the log when the
    // others are counted.
    ASSERT_TRUE(vmk_test::eventually([&] { return opened().find("3001.html") != std::string::npos; }));
    // Topic 0 and a topic without a page both lead to the contents, so index.html must appear
    // twice.
    window_->help(0);
    window_->help(77);  // no page of its own: the contents
    ASSERT_TRUE(vmk_test::eventually([&] {
        const std::string log = opened();
        size_t n = 0;
        // Counts the occurrences: each find starts one character after the previous hit, and the
        // loop ends when none is left.
        for (size_t at = 0; (at = log.find("index.html", at)) != std::string::npos; ++at) ++n;
        return n == 2;
    })) << opened();
    EXPECT_TRUE(window_->help_used());
}
