// The virtual smart card dialogs on USB sticks: FAT images served by our own FAT server and
// made USB disks with a serial in a fake sysfs tree. A stick that arrives is chosen, its
// serial binds the card, a full stick and a refused overwrite keep the dialog open, and
// the PIN dialog takes only a drive with a valid card.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <functional>

#include "agent/agent_messages.h"
#include "agent/command_window.h"
#include "agent/tests/agent_test_support.h"
#include "agent/tray_settings.h"
#include "agent/virtual_card_dialogs.h"
#include "engine/card/smart_file.h"
#include "engine/driver/driver_client.h"
#include "platform/tests/fake_usb_sticks.h"
#include "platform/tests/outside_tool.h"
#include "platform/tests/test_util.h"
#include "ui/tests/clipped_widgets.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkopen/tests/fake_driver.h"

using vmk_test::ScopedEnv;
using vmk_test::TempDir;

namespace {

QComboBox* drive_list(QWidget* dialog) { return dialog->findChild<QComboBox*>("drive_list"); }

// Each test drives a real modal dialog from a lambda queued on a zero timer, because
// run_card_creation and run_card_pin_change do not return until their dialog ends. The sticks, the
// recorded prompts and the command window are shared by the fixture, so a stick served for one
// dialog is still mounted for the next one in the same test.
class VirtualCardDialogs : public ::testing::Test {
protected:
    // The settings paths and the stick folder are built from dir_.path(), so dir_ has to be
    // declared before them. The folders exist before the command window is made.
    VirtualCardDialogs()
        : config_("VELLUMARK_CONFIG_HOME", (dir_.path() + "/config").c_str()),
          machine_("VELLUMARK_MACHINE_CONFIG", (dir_.path() + "/machine").c_str()),
          sticks_(VMKFATDRIVE_PATH, dir_.path()) {
        ensure_test_app();
        std::filesystem::create_directories(dir_.path() + "/config");
        std::filesystem::create_directories(dir_.path() + "/machine");
        window_ = std::make_unique<C_COMMAND_WINDOW>(&driver_, &settings_);
    }
    // Skipping here rather than in the constructor keeps the test body from running.
    void SetUp() override {
        if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    }
    // The window holds pointers to driver_ and settings_, so it goes while both still exist.
    ~VirtualCardDialogs() override { window_.reset(); }

    // The disk name comes from the first letter, so "alpha" becomes sda and "beta" sdb: sticks
    // within one test need different first letters. The port counts up from 1, which keeps each
    // stick on its own port.
    std::string stick(const char* name, const char* serial, int kb = 2048) {
        const std::string folder = sticks_.serve(name, kb);
        EXPECT_FALSE(folder.empty());
        EXPECT_TRUE(sticks_.mark(folder, std::string("sd") + name[0], serial, ++port_));
        return folder;
    }
    // Hands the arrival to the window directly, so a test that uses this needs no start_listening;
    // the posts must be delivered before the dialog is looked at.
    void arrive() {
        window_->handle(WM_DEVICECHANGE_MESSAGE, DBT_DEVICEARRIVAL, 0);
        deliver_posts();
    }
    // Runs the creation dialog; act acts on it, then it is cancelled unless act ended it.
    bool create(const std::function<void(QDialog*)>& act) {
        // The timer fires inside the dialog's own event loop, once it is showing. A failed ASSERT
        // in act leaves only act, so the dialog is still cancelled below and the test does not
        // hang.
        QTimer::singleShot(0, [&] {
            QDialog* dialog = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "133" && w->isVisible()) dialog = static_cast<QDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            act(dialog);
            // An accept that succeeded has already hidden the dialog; one that was refused leaves
            // it visible, and the reject then makes create return false.
            if (dialog->isVisible()) dialog->reject();
        });
        return run_card_creation(nullptr, nullptr, window_.get());
    }
    // Both password boxes get the same text; a test of a mismatch overwrites 1073 afterwards.
    static void fill(QDialog* dialog, const char* label, const char* password) {
        child<QLineEdit>(dialog, 1082)->setText(label);
        child<QLineEdit>(dialog, 1067)->setText(password);
        child<QLineEdit>(dialog, 1073)->setText(password);
    }

    TempDir dir_;
    ScopedEnv config_, machine_;
    vmk_test::FakeUsbSticks sticks_;
    C_RECORDING_PROMPTER prompts_;
    C_FAKE_DRIVER driver_;
    S_TRAY_SETTINGS settings_;
    std::unique_ptr<C_COMMAND_WINDOW> window_;
    int port_ = 0;
};

TEST_F(VirtualCardDialogs, AnArrivingStickIsChosenAndItsSerialBindsTheCard) {
    std::string folder;
    EXPECT_TRUE(create([&](QDialog* dialog) {
        EXPECT_EQ(drive_list(dialog)->count(), 1);
        EXPECT_EQ(drive_list(dialog)->currentText(), "/");
        EXPECT_EQ(child<QLabel>(dialog, 1085)->text(), "Local drive.");
        EXPECT_FALSE(child<QCheckBox>(dialog, 1097)->isEnabled());
        // The stick is served while the dialog is already open, so what follows shows the list
        // reacting to the message and not its first filling.
        folder = stick("alpha", "AA12345678");
        arrive();
        EXPECT_EQ(drive_list(dialog)->currentText().toStdString(), folder);
        EXPECT_TRUE(child<QCheckBox>(dialog, 1097)->isChecked());
        EXPECT_EQ(child<QLabel>(dialog, 1069)->text(), "Serial Number: AA12345678");
        EXPECT_TRUE(child<QLabel>(dialog, 1085)->text().startsWith("USB, alpha, "));
        // Lets pending layout and paint events run, so that the screenshot and the clipping check
        // see the final sizes.
        QApplication::processEvents();
        save_screenshot(dialog, "virtual_card_creation");
        EXPECT_TRUE(clipped_widgets(dialog).empty()) << clipped_text(clipped_widgets(dialog));
        // Three accepts in a row: no label, then unequal passwords, each answered with a message
        // and the dialog left open, and last a complete form that writes the card.
        fill(dialog, "", "card-pass-1");
        dialog->accept();
        EXPECT_EQ(prompts_.messages.back(), "Please enter a descriptive label or name for your virtual smartcard.");
        fill(dialog, "Travel card", "card-pass-1");
        child<QLineEdit>(dialog, 1073)->setText("card-pass-2");
        dialog->accept();
        EXPECT_EQ(prompts_.messages.back(), "Oops! The two passwords do not match.");
        fill(dialog, "Travel card", "card-pass-1");
        dialog->accept();
    }));
    S_SMART_HDR head{};
    // The header is read without the password, so the binding can be checked before the card is
    // opened.
    ASSERT_EQ(C_SMART_FILE::peek_header(smart_file_path(folder), &head), 1);
    EXPECT_EQ(head.usb_bound, 1);
    C_SMART_FILE card;
    EXPECT_EQ(card.open(smart_file_path(folder), "card-pass-1"), SMART_SUCCESS);

    // Pulled: the list falls back to the system drive.
    EXPECT_FALSE(create([&](QDialog* dialog) {
        EXPECT_EQ(drive_list(dialog)->currentText().toStdString(), folder) << "the first removable drive";
        // Sticks are numbered from 0 in the order they were served. This test does not listen for
        // mounts, so the removal is handed to the window on the next line.
        sticks_.unmount(0);
        window_->handle(WM_DEVICECHANGE_MESSAGE, DBT_DEVICEREMOVECOMPLETE, 0);
        deliver_posts();
        EXPECT_EQ(drive_list(dialog)->count(), 1);
        EXPECT_EQ(drive_list(dialog)->currentText(), "/");
    }));
}

// Mounts of the machine that are no drive of the list (another program's FUSE folder,
// another person's drive folder, a tmpfs made and undone) come and go through the agent's
// own mount watch: the person's choice stays. Only the chosen drive leaving moves it.
TEST_F(VirtualCardDialogs, OnlyTheListedDrivesMoveTheChoice) {
    C_RECORDING_WINDOW seen;
    // The recorder sits in the same list of receivers as the dialog's changes pass through, which
    // tells the test when a change has been passed on. It is a local, so it is taken out again
    // before the test returns, as the window outlives it.
    window_->device_change_list().add(&seen);
    window_->start_listening();
    const std::string alpha = stick("alpha", "AA12345678");
    const std::string beta = stick("beta", "BB12345678");
    // Waits for the agent to pass on one more mount change.
    auto passed_on = [&](size_t count) {
        // Events are pumped on each try, since the change arrives through the event loop. The
        // count is compared with >= because other mounts on the machine may add changes of their
        // own.
        return vmk_test::eventually(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                return seen.got.size() >= count;
            },
            10000);
    };
    EXPECT_FALSE(create([&](QDialog* dialog) {
        QComboBox* list = drive_list(dialog);
        ASSERT_EQ(list->currentText().toStdString(), alpha) << "the first removable drive";
        // Beta is neither the first removable drive nor the system drive, so a list that fell back
        // to a default would be noticed.
        list->setCurrentIndex(list->findText(QString::fromStdString(beta)));
        // The mounts of alpha and beta may already have been recorded, so later waits count from
        // here: +1 and +2 for the other folder coming and going, +3 for alpha, +4 for beta.
        const size_t before = seen.got.size();
        const std::string other = sticks_.serve("other");  // a FUSE folder, no USB disk
        ASSERT_FALSE(other.empty());
        // Without this wait the unchanged choice below would prove nothing, as the change might
        // not have come yet.
        ASSERT_TRUE(passed_on(before + 1)) << "the mount of " << other << " was not passed on";
        deliver_posts();
        EXPECT_EQ(list->currentText().toStdString(), beta) << "after a mount came";
        ASSERT_EQ(sticks_.unmount(2), 0);
        ASSERT_TRUE(passed_on(before + 2)) << "the unmount of " << other << " was not passed on";
        deliver_posts();
        EXPECT_EQ(list->currentText().toStdString(), beta) << "after a mount went";
        // The system drive, alpha and beta.
        EXPECT_EQ(list->count(), 3);

        // Another listed drive goes: the list follows, the choice stays.
        ASSERT_EQ(sticks_.unmount(0), 0);
        ASSERT_TRUE(passed_on(before + 3));
        deliver_posts();
        EXPECT_EQ(list->count(), 2);
        EXPECT_EQ(list->currentText().toStdString(), beta);
        // The chosen drive goes: the system drive.
        ASSERT_EQ(sticks_.unmount(1), 0);
        ASSERT_TRUE(passed_on(before + 4));
        deliver_posts();
        EXPECT_EQ(list->count(), 1);
        EXPECT_EQ(list->currentText(), "/");
    }));
    window_->device_change_list().remove(&seen);
}

TEST_F(VirtualCardDialogs, AFullStickAndARefusedOverwriteKeepTheDialogOpen) {
    // The whole image is 200 KB and the file system's own tables take part of it, so less than
    // that is free.
    const std::string small = stick("tiny", "TT12345678", 200);
    EXPECT_FALSE(create([&](QDialog* dialog) {
        fill(dialog, "Small", "card-pass-1");
        dialog->accept();
        EXPECT_TRUE(dialog->isVisible());
        // The whole list is compared, so a second message would fail the test too.
        EXPECT_EQ(prompts_.messages,
                  std::vector<std::string>{"There is not enough free space on the target drive to save the "
                                           "virtual\rsmartcard. Approximately 200KB is needed."});
    }));
    EXPECT_FALSE(std::filesystem::exists(smart_file_path(small)));

    const std::string big = stick("big", "BB12345678");
    {
        // The inner scope destroys the card object before the file's bytes are read for the later
        // comparison.
        C_SMART_FILE card;
        ASSERT_EQ(card.create_on_drive(big, "old-pass", "Old card", ""), SMART_SUCCESS);
    }
    const std::string before = vmk_test::read_file(smart_file_path(big));
    prompts_.answer = ANSWER_NO;
    EXPECT_FALSE(create([&](QDialog* dialog) {
        // The tiny stick is still mounted and also in the list, so the big one is picked by its
        // folder.
        drive_list(dialog)->setCurrentIndex(drive_list(dialog)->findText(QString::fromStdString(big)));
        fill(dialog, "New card", "card-pass-1");
        dialog->accept();
        EXPECT_TRUE(dialog->isVisible());
        ASSERT_EQ(prompts_.questions.size(), 1u);
        EXPECT_EQ(prompts_.questions[0],
                  "The file " + smart_file_path(big) + " already exists.\r\rOverwrite existing file?");
    }));
    EXPECT_EQ(vmk_test::read_file(smart_file_path(big)), before);
}

TEST_F(VirtualCardDialogs, PinDialogTakesOnlyADriveWithAValidCard) {
    const std::string empty = stick("empty", "EE12345678");
    const std::string carded = stick("carded", "CC12345678");
    {
        C_SMART_FILE card;
        ASSERT_EQ(card.create_on_drive(carded, "old-pass", "Travel card", ""), SMART_SUCCESS);
    }
    // Cancelling gives false, and so could a dialog whose checks stopped early at an ASSERT; this
    // flag tells that the lambda ran to its end.
    bool shown = false;
    QTimer::singleShot(0, [&] {
        QDialog* dialog = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "134" && w->isVisible()) dialog = static_cast<QDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        // The order makes OK go from disabled to enabled and back. An empty label means that the
        // text is not checked for that drive.
        const struct {
            std::string drive;
            bool ok;
            QString label;
        } cases[] = {{empty, false, "No smartcard file."}, {carded, true, "Travel card"}, {"/", false, ""}};
        for (const auto& c : cases) {
            drive_list(dialog)->setCurrentIndex(drive_list(dialog)->findText(QString::fromStdString(c.drive)));
            EXPECT_EQ(ok->isEnabled(), c.ok) << c.drive;
            if (!c.label.isEmpty()) {
                EXPECT_TRUE(child<QLabel>(dialog, 1082)->text().startsWith(c.label)) << c.drive;
            }
        }
        // The loop ended on the system drive, where OK is disabled, so the drive with the card is
        // chosen again.
        drive_list(dialog)->setCurrentIndex(drive_list(dialog)->findText(QString::fromStdString(carded)));
        QApplication::processEvents();
        save_screenshot(dialog, "virtual_card_pin");
        EXPECT_TRUE(clipped_widgets(dialog).empty()) << clipped_text(clipped_widgets(dialog));
        // Without a token server nothing changes the card, and the dialog says so.
        child<QLineEdit>(dialog, 1067)->setText("old-pass");
        child<QLineEdit>(dialog, 1087)->setText("new-pass-1");
        // The old password is right here, so the mismatch of the two new ones is what stops this
        // accept.
        child<QLineEdit>(dialog, 1073)->setText("new-pass-2");
        dialog->accept();
        EXPECT_EQ(prompts_.messages.back(), "Oops! The two new passwords do not match.");
        child<QLineEdit>(dialog, 1073)->setText("new-pass-1");
        dialog->accept();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(prompts_.messages.back(), "An unexpected error was encountered.");
        shown = true;
        dialog->reject();
    });
    EXPECT_FALSE(run_card_pin_change(nullptr, nullptr, window_.get()));
    EXPECT_TRUE(shown);
    // Opening with the old password shows that the failed change left the card as it was.
    C_SMART_FILE card;
    EXPECT_EQ(card.open(smart_file_path(carded), "old-pass"), SMART_SUCCESS);
}

TEST(CardPasswordTexts, KnownResultsAndTheRest) {
    // 5 and 12 have texts of their own; 1 gets the general text, the same one the PIN dialog
    // showed above.
    EXPECT_STREQ(card_password_result_text(5), "Incorrect password for this smartcard file.");
    EXPECT_STREQ(card_password_result_text(12), "This file is keyed to a specific USB memory device. Access denied.");
    EXPECT_STREQ(card_password_result_text(1), "An unexpected error was encountered.");
}

}  // namespace
