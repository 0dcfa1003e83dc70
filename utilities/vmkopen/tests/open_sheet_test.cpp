// The sheet off-screen: filled from the command line, acting at once on GO, both modes.
#include "utilities/vmkopen/open_sheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "platform/files/file_names.h"
#include "platform/processes/open_files.h"
#include "platform/processes/program_runner.h"
#include "platform/tests/test_util.h"
#include "ui/common_ui.h"
#include "ui/tests/clipped_widgets.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkopen/tests/fake_driver.h"
#include "utilities/vmkopen/tests/open_fixture.h"
#include "utilities/vmkopen/open_step.h"

namespace {

// Runs the sheet inside the test process against a fake driver and a recording prompter, so no
// daemon is needed. A test sets what the fake driver should report, calls settle() to turn a
// command line into options_, and then builds the sheet on options_ and driver_. Afterwards it
// reads the widgets, the driver calls and the recorded messages.
class OpenSheet : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        create_fonts();
        ::setenv("VELLUMARK_CONFIG_HOME", (temp_ / "config").c_str(), 1);
        std::filesystem::create_directories(temp_ / "config");
        std::filesystem::create_directories(temp_ / "drives");
        set_drives_root(temp_ / "drives");
        std::filesystem::create_directories(temp_ / "my volumes");
        // Both the folder and the file name contain a space, so the tests have to quote the path
        // in the command line; an unquoted one would be cut in two.
        volume_ = temp_ / "my volumes/first vol.vmkv";
        vmk_test::VolumeRecipe recipe;
        recipe.iterations = 1000;
        vmk_test::make_volume(volume_, recipe);
        vmk_test::make_volume(temp_ / "my volumes/second.vmkv", recipe);
        // The prompter is installed globally by address but is a member of the fixture, so
        // TearDown has to take it out before the fixture is destroyed.
        set_prompter(&prompter_);
    }
    void TearDown() override {
        set_prompter(nullptr);
        set_drives_root("");
    }
    // Settles a command line into options_ with the default hooks, except that the device hook
    // returns null, so the tests run without a security device. Call it before the sheet is built,
    // because the sheet works from the settled options.
    void settle(const std::string& line) {
        S_SETTLE_HOOKS hooks = default_settle_hooks();
        // The cast gives the lambda the return type C_SECURITY_DEVICE*; a bare nullptr would make
        // it std::nullptr_t.
        hooks.make_device = [] { return static_cast<C_SECURITY_DEVICE*>(nullptr); };
        settle_open_options(line, &options_, hooks);
        // Set after settling, so that nothing in the settling step can overwrite it.
        options_.sound = 0;
    }
    template <class T>
    static T* find(QWidget* sheet, int id) {
        // Uses EXPECT because gtest's ASSERT macros need a function returning void. A missing
        // control is reported with its id, and the null pointer still goes back to the caller.
        T* found = control<T>(sheet, id);
        EXPECT_NE(found, nullptr) << id;
        return found;
    }

    // Declared first and therefore destroyed last: the directory outlives the other members, whose
    // destructors run before it is released.
    vmk_test::TempDir temp_;
    std::string volume_;
    S_OPEN_OPTIONS options_;
    C_FAKE_DRIVER driver_;
    C_RECORDING_PROMPTER prompter_;
};

TEST_F(OpenSheet, FillsFromTheCommandLine) {
    settle("/map=\"" + volume_ + "\" /drive=M /password=\"Pass Word\" /readonly=yes");
    C_OPEN_SHEET sheet(options_, driver_, 0);
    sheet.show();
    // Handles the events queued by show(), so that visibility, focus and layout are settled before
    // they are checked.
    QApplication::processEvents();

    EXPECT_EQ(sheet.windowTitle(), "Open Vellumark Volume");
    EXPECT_EQ(find<QLabel>(&sheet, IDC_TITLE)->text(), "Open Vellumark Volume");
    EXPECT_EQ(find<QLabel>(&sheet, IDC_SUBTITLE)->text(), "Attach a Vellumark volume to a drive folder.");
    EXPECT_FALSE(find<QRadioButton>(&sheet, IDC_OPEN_RADIO)->isVisible()) << "a command was given";
    EXPECT_EQ(find<QComboBox>(&sheet, IDC_DRIVE_LIST)->currentText(), "M:");
    QComboBox* volumes = find<QComboBox>(&sheet, IDC_VOLUME_LIST);
    EXPECT_EQ(volumes->currentText(), "first vol");
    // The command line names one file, but the list offers both volumes of its folder. The entries
    // are shown without path or extension.
    EXPECT_EQ(volumes->count(), 2);
    EXPECT_EQ(find<QLabel>(&sheet, IDC_FOLDER)->text().toStdString(), temp_ / "my volumes");
    QLineEdit* password = find<QLineEdit>(&sheet, IDC_PASSWORD);
    EXPECT_EQ(password->text(), "Pass Word");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->maxLength(), 255);
    EXPECT_TRUE(find<QCheckBox>(&sheet, IDC_READ_ONLY)->isChecked());
    QPushButton* finish = find<QPushButton>(&sheet, IDC_FINISH);
    // The ampersand marks the keyboard shortcut in Qt and is part of what text() returns, so it
    // belongs in the expected string.
    EXPECT_EQ(finish->text(), "&Open Volume");
    EXPECT_TRUE(finish->isEnabled());
    EXPECT_TRUE(find<QPushButton>(&sheet, IDC_SHORTCUT)->isEnabled());
    EXPECT_TRUE(save_screenshot(&sheet, "vmkopen_sheet"));
    EXPECT_EQ(sheet.focusWidget(), password);
    EXPECT_EQ(mask_style_difference(password), "");
    EXPECT_TRUE(clipped_widgets(&sheet).empty()) << clipped_text(clipped_widgets(&sheet));

    // No password: not ready, though a shortcut can still be made.
    password->clear();
    // No events are processed between clear() and this check, so the sheet has to update the
    // button directly when the text changes.
    EXPECT_FALSE(finish->isEnabled());
    EXPECT_TRUE(find<QPushButton>(&sheet, IDC_SHORTCUT)->isEnabled());
    EXPECT_TRUE(driver_.calls.empty()) << "nothing acts without GO";
}

TEST_F(OpenSheet, GoActsAtOnceAndEndsAfterTheDriveWait) {
    settle("/map=\"" + volume_ + "\" /drive=N /password=pw /go");
    C_OPEN_SHEET sheet(options_, driver_, 0);
    // No click is simulated here: /go alone has to start the attempt inside run(). The fake driver
    // has been given no answers, and the run is expected to end with 0.
    const int result = sheet.run();
    EXPECT_EQ(result, 0);
    // ASSERT rather than EXPECT, since the lines below index element 0 and must not run on an
    // empty list.
    ASSERT_EQ(driver_.calls.size(), 1u);
    EXPECT_EQ(driver_.calls[0].what, "mount");
    EXPECT_EQ(driver_.calls[0].letter, 'N');
    EXPECT_EQ(driver_.calls[0].file, volume_);
    EXPECT_TRUE(driver_.calls[0].with_password);
    // Looks at the fixture's own options_, so the sheet has to clear the password in the caller's
    // object; clearing a private copy would not pass.
    EXPECT_FALSE(options_.password) << "the typed password outlived its attempt";
}

TEST_F(OpenSheet, FailureEndsTheSheetWithItsCode) {
    settle("/map=\"" + volume_ + "\" /drive=N /password=pw /go");
    // One prepared answer for the one attempt. The sheet has to return that same code from run()
    // and report it in exactly one message.
    driver_.answers = {VE_WRONG_PASSWORD};
    C_OPEN_SHEET sheet(options_, driver_, 0);
    EXPECT_EQ(sheet.run(), VE_WRONG_PASSWORD);
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0], "Incorrect Vellumark volume password.");
}

// Without a command both modes are offered: the heading says what the sheet will do.
TEST_F(OpenSheet, HeadingFollowsTheChosenMode) {
    // Gives close mode a drive to list. With no open letters the sheet would disable the list and
    // show its none-open label instead.
    driver_.open_letters = "M";
    settle("");
    C_OPEN_SHEET sheet(options_, driver_, 0);
    sheet.show();
    QApplication::processEvents();
    ASSERT_TRUE(find<QRadioButton>(&sheet, IDC_CLOSE_RADIO)->isVisible());
    // Close comes first so that the later click on Open is a real change of mode, whichever button
    // was selected at the start; clicking a radio button that is already checked switches nothing.
    const struct {
        int radio;
        const char* title;
        const char* subtitle;
    } cases[] = {
        {IDC_CLOSE_RADIO, "Close Vellumark Volume", "Stop using an open volume and its drive letter."},
        {IDC_OPEN_RADIO, "Open Vellumark Volume", "Attach a Vellumark volume to a drive folder."},
    };
    for (const auto& c : cases) {
        find<QRadioButton>(&sheet, c.radio)->click();
        EXPECT_EQ(find<QLabel>(&sheet, IDC_TITLE)->text(), c.title);
        EXPECT_EQ(find<QLabel>(&sheet, IDC_SUBTITLE)->text(), c.subtitle);
        EXPECT_TRUE(clipped_widgets(&sheet).empty()) << c.title << clipped_text(clipped_widgets(&sheet));
        // The sheet fits what the mode shows: the room of the controls it hides is not left
        // as gaps between the rest.
        QApplication::processEvents();
        const QRect title = find<QLabel>(&sheet, IDC_TITLE)->geometry();
        const QRect subtitle = find<QLabel>(&sheet, IDC_SUBTITLE)->geometry();
        // QRect::bottom() is top + height - 1. A title at top 10 with height 20 has its bottom at
        // 29, so a subtitle at top 41 gives 12 and passes, while 42 gives 13 and fails.
        EXPECT_LE(subtitle.top() - title.bottom(), 12) << c.title;
        // Hiding controls lowers the size hint but does not by itself shrink a top-level window,
        // so this fails if the sheet keeps the height of the larger mode.
        EXPECT_LE(sheet.height(), sheet.sizeHint().height()) << c.title;
        if (c.radio == IDC_CLOSE_RADIO) save_screenshot(&sheet, "vmkopen_sheet_close_chosen");
    }
}

TEST_F(OpenSheet, CloseModeListsOpenDrivesAndAll) {
    driver_.open_letters = "MN";
    settle("/unmap");
    C_OPEN_SHEET sheet(options_, driver_, 0);
    sheet.show();
    QApplication::processEvents();
    EXPECT_EQ(sheet.windowTitle(), "Close Vellumark Volume");
    QComboBox* drives = find<QComboBox>(&sheet, IDC_DRIVE_LIST);
    // Two open letters plus the "All" entry make three, which puts "All" at index 2. ASSERT guards
    // the index used below.
    ASSERT_EQ(drives->count(), 3);
    EXPECT_EQ(drives->itemText(2), "All");
    EXPECT_FALSE(find<QWidget>(&sheet, IDC_VOLUME_LIST)->isVisible());
    EXPECT_FALSE(find<QWidget>(&sheet, IDC_PASSWORD)->isVisible());
    EXPECT_EQ(find<QLabel>(&sheet, IDC_PATH_TEXT)->text(), "/volumes/M.vmkv");
    drives->setCurrentIndex(2);
    // With "All" chosen there is no single file to show, so the same label gives the number of
    // open volumes instead of a path.
    EXPECT_EQ(find<QLabel>(&sheet, IDC_PATH_TEXT)->text(), "Close 2 Vellumark volumes.");
    QPushButton* finish = find<QPushButton>(&sheet, IDC_FINISH);
    EXPECT_EQ(finish->text(), "Clo&se Volume");
    save_screenshot(&sheet, "vmkopen_sheet_close");
    finish->click();
    // The click acts synchronously, so the driver call can be checked without running an event
    // loop. "All" has to arrive as one call with the letter '*', not as one call per drive: with M
    // and N open, two calls would fail here.
    ASSERT_EQ(driver_.calls.size(), 1u);
    EXPECT_EQ(driver_.calls[0].letter, '*');
    EXPECT_EQ(sheet.result(), 0);
}

TEST_F(OpenSheet, NothingOpenDisablesTheDriveList) {
    settle("");
    C_OPEN_SHEET sheet(options_, driver_, 0);
    sheet.show();
    QApplication::processEvents();
    QRadioButton* close = find<QRadioButton>(&sheet, IDC_CLOSE_RADIO);
    ASSERT_TRUE(close->isVisible()) << "no command: both modes offered";
    close->click();
    EXPECT_FALSE(find<QComboBox>(&sheet, IDC_DRIVE_LIST)->isEnabled());
    EXPECT_TRUE(find<QLabel>(&sheet, IDC_NONE_OPEN)->isVisible());
    EXPECT_FALSE(find<QPushButton>(&sheet, IDC_FINISH)->isEnabled());
    find<QRadioButton>(&sheet, IDC_OPEN_RADIO)->click();
    // Both modes share this one combo box. Going back to Open has to enable it again and refill it
    // with free letters, or it would stay in the empty state that close mode left.
    EXPECT_TRUE(find<QComboBox>(&sheet, IDC_DRIVE_LIST)->isEnabled());
    EXPECT_EQ(find<QComboBox>(&sheet, IDC_DRIVE_LIST)->itemText(0), "D:") << "C is the system drive";
}

TEST_F(OpenSheet, ArrivingDrivesRefreshTheLists) {
    settle("/map=\"" + volume_ + "\" /drive=M");
    C_OPEN_SHEET sheet(options_, driver_, 0);
    QComboBox* volumes = find<QComboBox>(&sheet, IDC_VOLUME_LIST);
    // The sheet is never shown in this test, so the constructor itself must have filled the list.
    ASSERT_EQ(volumes->count(), 2);
    vmk_test::VolumeRecipe recipe;
    recipe.iterations = 1000;
    // The third volume is created behind the back of the finished sheet; the device notification
    // below is what has to make it read the folder again.
    vmk_test::make_volume(temp_ / "my volumes/third.vmkv", recipe);
    sheet.device_changed(DBT_DEVICEARRIVAL, 1 << 16);
    EXPECT_EQ(volumes->count(), 3);
    EXPECT_EQ(volumes->currentText(), "first vol") << "the chosen volume stays chosen";
}

// Enter on the real files-open question keeps the drive: No is its default.
TEST_F(OpenSheet, EnterOnTheFilesOpenQuestionClosesNothing) {
    settle("/unmap=M");
    // Refuses the first close because of open files. Another driver call after that would mean the
    // question had been taken as a yes.
    driver_.answers = {VE_FILES_OPEN};
    C_QT_PROMPTER real;
    set_prompter(&real);
    std::string asked;
    // Armed before the close starts, because the box has to be answered while open_close_step() is
    // still waiting for it.
    when_shown("", [&](QWidget* box) {
        asked = static_cast<QMessageBox*>(box)->text().toStdString();
        QTest::keyClick(box, Qt::Key_Return);
    });
    const VOLUME_ERROR result = open_close_step(options_, driver_, nullptr);
    // Puts the fixture's prompter back before the local one goes out of scope, so the global
    // pointer does not outlive its object.
    set_prompter(&prompter_);
    EXPECT_EQ(asked, message_lines(FILES_OPEN_QUESTION));
    EXPECT_EQ(result, VE_CANCELLED);
    ASSERT_EQ(driver_.calls.size(), 1u) << "Enter forced a close";
    EXPECT_EQ(driver_.calls[0].force, 0);
}

// The sheet against the real driver daemon: a plain Open gives a drive that takes files.
class OpenSheetWithDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves SetUp here, but gtest still runs TearDown. That works because resetting
        // an empty world_ does nothing and saved_ has no entries yet.
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ensure_test_app();
        create_fonts();
        world_ = std::make_unique<vmk_open_test::C_OPEN_WORLD>();
        // The sheet's driver client runs in this process: it finds the daemon as the world does.
        for (const std::string& entry : world_->environment()) {
            const std::string name = entry.substr(0, entry.find('='));
            // rfind() with position 0 is a prefix test: variables of other names are left alone in
            // this process.
            if (name.rfind("VELLUMARK_", 0) != 0) continue;
            const char* old = std::getenv(name.c_str());
            // The old value is copied before setenv() can invalidate the pointer from getenv(). An
            // unset variable is kept as nullopt, apart from an empty one, so that TearDown can
            // unset it again. For an entry "VELLUMARK_X=/a" the name has 11 characters, and
            // substr(12) below yields "/a".
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
        }
        ASSERT_TRUE(world_->start_daemon());
        set_prompter(&prompter_);
    }
    void TearDown() override {
        set_prompter(nullptr);
        // The world is taken down while this process still has the world's variables; the old
        // values come back after that.
        world_.reset();
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    std::unique_ptr<vmk_open_test::C_OPEN_WORLD> world_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    C_RECORDING_PROMPTER prompter_;
};

TEST_F(OpenSheetWithDaemon, OpenClickedWithoutReadOnlyGivesAWritableDrive) {
    for (const std::string readonly : {"", " /readonly=no"}) {
        SCOPED_TRACE("line ends with \"" + readonly + "\"");
        // The length of the option text keeps the two files apart: the empty one gives work0.vmkv
        // and " /readonly=no" gives work13.vmkv.
        const std::string volume = world_->folder("work" + std::to_string(readonly.size()) + ".vmkv");
        vmk_open_test::make_fat_volume(volume, "pw", {{"hello.txt", "hello\n"}});
        S_OPEN_OPTIONS options;
        S_SETTLE_HOOKS hooks = default_settle_hooks();
        hooks.make_device = [] { return static_cast<C_SECURITY_DEVICE*>(nullptr); };
        settle_open_options("/map=\"" + volume + "\" /drive=M /password=\"pw\"" + readonly, &options, hooks);
        options.sound = 0;
        // Declared before the sheet, which is handed a reference to it, so the driver is destroyed
        // after the sheet.
        std::unique_ptr<C_DRIVER> driver(create_driver());
        ASSERT_TRUE(driver);
        C_OPEN_SHEET sheet(options, *driver, 0);
        sheet.show();
        QApplication::processEvents();
        QCheckBox* read_only = control<QCheckBox>(&sheet, IDC_READ_ONLY);
        ASSERT_NE(read_only, nullptr);
        EXPECT_FALSE(read_only->isChecked());
        QPushButton* finish = control<QPushButton>(&sheet, IDC_FINISH);
        ASSERT_NE(finish, nullptr);
        // A zero timer fires once an event loop runs, so the click lands inside run() below, as a
        // user's click would.
        QTimer::singleShot(0, finish, [finish] { finish->click(); });
        ASSERT_EQ(sheet.run(), 0) << (prompter_.messages.empty() ? "" : prompter_.messages.back());

        const std::string written = world_->drive('M') + "/written.txt";
        {
            // The enclosing block ends the stream, which flushes and closes the file before it is
            // read back and before the drive is closed.
            std::ofstream out(written, std::ios::binary);
            out << "written through the sheet's drive\n";
            EXPECT_TRUE(out.good());
        }
        EXPECT_EQ(vmk_open_test::read_text(written), "written through the sheet's drive\n") << "a read-only drive";
        // Frees the letter M, which the second pass of the loop asks for again.
        EXPECT_EQ(world_->run({"/unmap=M", "/silent"}), 0);
    }
}

// The close the daemon refuses for a file held open for writing: the question names the
// program that holds it, and No keeps the drive.
TEST_F(OpenSheetWithDaemon, FilesOpenQuestionNamesTheProgramsHoldingThem) {
    const std::string volume = world_->folder("busy.vmkv");
    vmk_open_test::make_fat_volume(volume, "pw", {{"notes.txt", "notes\n"}});
    ASSERT_EQ(world_->run({"/map=" + volume, "/drive=M", "/password=pw", "/silent"}), 0);
    // A program of its own name keeps the drive's file open for writing.
    const std::string editor = world_->folder("notes-editor");
    // Linux names a process after the file it was started from, so this copy of sleep shows up as
    // "notes-editor", the name expected in the question.
    std::filesystem::copy_file("/bin/sleep", editor);
    ProgramRunner holder;
    const std::string notes = world_->drive('M') + "/notes.txt";
    // The shell opens the file for appending as descriptor 3 and then replaces itself with the
    // copy, which inherits the descriptor. One process remains, under the editor's name, and no
    // shell beside it.
    ASSERT_EQ(holder.start("/bin/sh", {"-c", "exec 3>>'" + notes + "'; exec '" + editor + "' 600"}), 0);
    // start() can return before the shell has opened the file, so the test waits up to 10 seconds
    // for a writer to appear. Without this the close might simply succeed and no question would
    // come.
    ASSERT_TRUE(vmk_test::eventually([&] { return !programs_writing_on_mount(world_->drive('M')).empty(); }, 10000));

    S_OPEN_OPTIONS options;
    // These options are filled in by hand instead of being settled from a command line; open_mode
    // 0 stands for closing.
    options.open_mode = 0;
    options.sound = 0;
    options.drive = "M";
    std::unique_ptr<C_DRIVER> driver(create_driver());
    ASSERT_TRUE(driver);
    C_QT_PROMPTER real;
    set_prompter(&real);
    std::string asked;
    when_shown("", [&](QWidget* box) {
        asked = static_cast<QMessageBox*>(box)->text().toStdString();
        save_screenshot(box, "vmkopen_files_open");
        QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(open_close_step(options, *driver, nullptr), VE_CANCELLED);
    set_prompter(&prompter_);
    EXPECT_EQ(asked,
              "There are files or folders open on the Vellumark drive.\nProgram using them: notes-editor.\n"
              "Do you wish to close anyway?");
    EXPECT_TRUE(std::filesystem::exists(notes)) << "No closed the drive";
    // The holder has to go first: the close below does not use /force and would be refused while
    // the file is open for writing.
    holder.kill();
    EXPECT_EQ(world_->run({"/unmap=M", "/silent"}), 0);
}

// A volume made where a deleted one was: the dead volume's side file must never reach the
// new volume, though the repair is confirmed wherever it is offered; the new volume's own
// copy still repairs it.
TEST_F(OpenSheetWithDaemon, DeadVolumesSideFileNeverRepairsANewVolume) {
    const std::string volume = world_->folder("a.vmkv");
    const std::string side = volume + ":Backup";
    vmk_open_test::make_fat_volume(volume, "dead pw", {{"old.txt", "the dead volume\n"}});
    // Opens the first volume twice with its password, destroying the header object after each
    // pass. The check after the loop makes sure a side file came of it; without one the rest of
    // the test would prove nothing.
    for (int close = 0; close < 2; ++close) {
        C_HEADER h;
        ASSERT_EQ(h.open(volume.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, "dead pw"), VE_SUCCESS);
    }
    ASSERT_TRUE(std::filesystem::exists(side));
    // Removes the volume but leaves its side file, so the new volume made at the same path finds a
    // stranger's copy beside it.
    std::filesystem::remove(volume);
    vmk_open_test::make_fat_volume(volume, "new pw", {{"new.txt", "the new volume\n"}});

    // Whenever the repair is offered, the real dialog is confirmed.
    struct C_CONFIRMING_PROMPTER : C_RECORDING_PROMPTER {
        int offers = 0;
        int confirm_header_repair(const std::string& volume_file) override {
            ++offers;
            when_shown("105", [](QWidget* dialog) {
                dialog->findChild<QCheckBox*>("10304")->click();
                dialog->findChild<QAbstractButton*>("1")->click();
            });
            return C_RECORDING_PROMPTER::confirm_header_repair(volume_file);
        }
    } confirming;
    const int& offers = confirming.offers;
    const auto open_through_the_sheet = [&] {
        S_OPEN_OPTIONS options;
        S_SETTLE_HOOKS hooks = default_settle_hooks();
        hooks.make_device = [] { return static_cast<C_SECURITY_DEVICE*>(nullptr); };
        settle_open_options("/map=\"" + volume + "\" /drive=M /password=\"new pw\"", &options, hooks);
        options.sound = 0;
        std::unique_ptr<C_DRIVER> driver(create_driver());
        C_OPEN_SHEET sheet(options, *driver, 0);
        sheet.show();
        QApplication::processEvents();
        QPushButton* finish = control<QPushButton>(&sheet, IDC_FINISH);
        QTimer::singleShot(0, finish, [finish] { finish->click(); });
        const int result = sheet.run();
        EXPECT_EQ(result, 0) << (confirming.messages.empty() ? "" : confirming.messages.back());
        if (result == 0) {
            EXPECT_EQ(vmk_open_test::read_text(world_->drive('M') + "/new.txt"), "the new volume\n");
            EXPECT_EQ(world_->run({"/unmap=M", "/silent"}), 0);
        }
    };
    open_through_the_sheet();
    EXPECT_EQ(offers, 0) << "the dead volume's copy was offered";
    {
        C_HEADER h;
        ASSERT_EQ(h.open(volume.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.decrypt_by_password(nullptr, "new pw"), VE_SUCCESS) << "the new volume's key survived";
        // The two volumes differ in password, which tells their headers apart: if the old copy had
        // been written over the new header, this password would work and the one above would fail.
        EXPECT_EQ(h.decrypt_by_password(nullptr, "dead pw"), VE_WRONG_PASSWORD);
    }

    // The side file now is the new volume's: a changed header start is offered, and the
    // confirmed repair brings it back.
    std::string bytes = vmk_open_test::read_text(volume);
    const std::string good = bytes.substr(0, 4096);
    // XOR with 0x20 flips exactly one bit, so the byte is certain to change whatever it held (0x41
    // becomes 0x61). Offset 140 lies within the 4096 bytes saved in good.
    bytes[140] ^= 0x20;
    // The temporary stream is destroyed at the end of this statement, so the changed file is
    // written and closed before the sheet opens it.
    std::ofstream(volume, std::ios::binary | std::ios::trunc) << bytes;
    open_through_the_sheet();
    EXPECT_EQ(offers, 1);
    EXPECT_EQ(vmk_open_test::read_text(volume).substr(0, 4096), good);
}

// No text of the sheet speaks of another system's drives.
TEST_F(OpenSheet, TextsSpeakOfDriveFolders) {
    // The three lines cover a sheet with no command, one for opening and one for closing.
    for (const char* line : {"", "/map", "/unmap"}) {
        S_OPEN_OPTIONS options;
        S_SETTLE_HOOKS hooks = default_settle_hooks();
        hooks.make_device = [] { return static_cast<C_SECURITY_DEVICE*>(nullptr); };
        settle_open_options(line, &options, hooks);
        C_OPEN_SHEET sheet(options, driver_, 0);
        // findChildren() searches the whole widget tree and includes hidden controls, so the texts
        // of the mode not in view are checked too and the sheet need not be shown.
        for (QLabel* label : sheet.findChildren<QLabel*>())
            EXPECT_FALSE(label->text().contains("Windows")) << line << ": " << label->text().toStdString();
        for (QAbstractButton* button : sheet.findChildren<QAbstractButton*>())
            EXPECT_FALSE(button->text().contains("Windows")) << line << ": " << button->text().toStdString();
    }
    // This warning is a plain constant, so it is checked directly instead of through the widgets.
    EXPECT_EQ(std::string(OPEN_CHECK_WARNING).find("Windows"), std::string::npos);
}

}  // namespace
