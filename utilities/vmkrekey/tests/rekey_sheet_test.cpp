// The change-password sheet and the repair dialog off-screen, on real volume files: what
// the page shows as it is typed in, a failed and a good Finish, GO, the security device
// kept up to date, the administrator's reset entry and a damaged header restored.
#include "utilities/vmkrekey/rekey_sheet.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFocusEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/brand/recovery_unlock.h"
#include "engine/brand/tests/brand_fixture.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/volume/new_volume.h"
#include "engine/volume/tests/volume_fixture.h"
#include "ui/common_ui.h"
#include "ui/tests/clipped_widgets.h"
#include "ui/tests/ui_test_support.h"

namespace {

// Builds the sheet in the test process, drives its widgets by their numeric ids and checks what
// they show, what the prompter was told and what the volume file then accepts. The fixture makes a
// fresh volume in a temporary folder for each test and names it in job_, from which the sheet is
// built. Messages and questions go to prompter_, which records them and gives a preset answer, so
// nothing waits for a person. Where a sheet or dialog runs its own event loop, the steps to take
// in it are queued before it opens.
constexpr char k_old[] = "Old pass 1";
constexpr char k_new[] = "Fresh pass 22";

// Binary mode and the stream buffer iterator keep every byte, so two results can be compared for
// an untouched file. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the data can be read back
// by the next line of a test.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Returns the first error met, from the open or from the password. The test of the open relies on
// success being zero. It passes 1, while the tests that need a writable header pass 0.
VOLUME_ERROR opens_with(const std::string& volume, const char* password) {
    C_HEADER h;
    if (const VOLUME_ERROR e = h.open(volume.c_str(), 1)) return e;
    return h.decrypt_by_password(nullptr, password);
}

// The first eight characters of this serial are the key under which the device test files a
// volume's password.
std::string serial_of(const std::string& volume) {
    C_HEADER h;
    EXPECT_EQ(h.open(volume.c_str(), 1), VE_SUCCESS);
    char serial[64] = {};
    h.GetSerialNumberString(serial, sizeof serial);
    return serial;
}

// Answers the header-repair question of a writable open with "leave it", as a person who
// came to repair the file from the menu would.
class C_SHEET_PROMPTER : public C_RECORDING_PROMPTER {
public:
    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
};

class RekeySheet : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs the application object before the first widget is made.
        ensure_test_app();
        std::filesystem::create_directories(temp_.path() + "/volumes");
        volume_ = temp_.path() + "/volumes/first vol.vmkv";
        vmk_test::VolumeRecipe recipe;
        recipe.password = k_old;
        recipe.iterations = 1000;
        vmk_test::make_volume(volume_, recipe);
        job_.sound = 0;
        job_.volume_file = volume_;
    }
    // The runner is set for the whole process and the reset test's one refers to that test's local
    // variables, so it must not stay for a later test, where it would also enable the reset entry.
    void TearDown() override { set_admin_sheet_runner(nullptr); }

    // A missing control is recorded with its id and null is still returned, because ASSERT cannot
    // be used in a function that returns a value.
    template <class T>
    static T* find(QWidget* sheet, int id) {
        T* found = control<T>(sheet, id);
        EXPECT_NE(found, nullptr) << id;
        return found;
    }
    // Actions carry their numeric id as object name. Gives null when the sheet has no such action.
    static QAction* action(QWidget* sheet, int id) { return sheet->findChild<QAction*>(QString::number(id)); }

    // setText tells the sheet of the change but moves no focus, so the strength bar and Finish
    // follow it while the hint does not.
    void type(C_REKEY_SHEET& sheet, const char* old_password, const char* new_password, const char* retyped) {
        find<QLineEdit>(&sheet, IDC_REKEY_OLD)->setText(old_password);
        find<QLineEdit>(&sheet, IDC_REKEY_NEW)->setText(new_password);
        find<QLineEdit>(&sheet, IDC_REKEY_RETYPE)->setText(retyped);
    }

    C_TEMP_FOLDER temp_;
    std::string volume_;
    S_REKEY_JOB job_;
    // Messages and questions pile up over a test; one that checks several rounds clears them in
    // between.
    C_SHEET_PROMPTER prompter_;
};

TEST_F(RekeySheet, PageFollowsWhatIsTyped) {
    C_REKEY_SHEET sheet(job_, 0);
    sheet.show();
    // Lets the events queued by show() run, so that the focus has settled before it is checked.
    QApplication::processEvents();
    EXPECT_EQ(sheet.windowTitle(), "Change Vellumark Password");
    EXPECT_EQ(find<QComboBox>(&sheet, IDC_REKEY_VOLUME_LIST)->currentText(), "first vol");
    QPushButton* finish = find<QPushButton>(&sheet, IDC_REKEY_FINISH);
    QLabel* hint = find<QLabel>(&sheet, IDC_REKEY_HINT);
    for (int id : {IDC_REKEY_OLD, IDC_REKEY_NEW, IDC_REKEY_RETYPE}) {
        EXPECT_EQ(find<QLineEdit>(&sheet, id)->echoMode(), QLineEdit::Password);
        EXPECT_EQ(find<QLineEdit>(&sheet, id)->maxLength(), 255);
    }
    EXPECT_FALSE(finish->isEnabled());
    EXPECT_EQ(sheet.focusWidget(), find<QLineEdit>(&sheet, IDC_REKEY_OLD)) << "typing starts in the old password";

    struct Step {
        const char *old_password, *new_password, *retyped;
        bool ready;
    };
    // Finish needs an old password and a new one retyped exactly. "Fresh Pass 22" differs from
    // "Fresh pass 22" in one letter and keeps it off; two empty boxes are equal, yet not enough.
    const Step steps[] = {
        {k_old, k_new, k_new, true},
        {k_old, k_new, "Fresh Pass 22", false},  // retyped in another case
        {"", k_new, k_new, false},
        {k_old, "", "", false},
        {"old pass 1", k_new, k_new, true},  // the change itself tells a wrong password
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.old_password) + "/" + s.retyped);
        type(sheet, s.old_password, s.new_password, s.retyped);
        EXPECT_EQ(finish->isEnabled(), s.ready);
    }
    // The hint is made when the new-password box is entered.
    auto enter_new_box = [&] {
        // The event is sent straight to the box, so it does not depend on the window being active,
        // and it is handled before sendEvent returns.
        QFocusEvent focus(QEvent::FocusIn);
        QApplication::sendEvent(find<QLineEdit>(&sheet, IDC_REKEY_NEW), &focus);
    };
    // The last step left "old pass 1" in the old box, which is wrong only in its case.
    enter_new_box();
    EXPECT_EQ(hint->text(), "Incorrect password.");
    type(sheet, k_old, "a", "a");
    enter_new_box();
    EXPECT_EQ(hint->text(), "");
    {
        // The block closes this header before the sheet looks at the file again.
        C_HEADER h;
        ASSERT_EQ(h.open(volume_.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_old), VE_SUCCESS);
        h.min_password_length(6);
        ASSERT_EQ(h.write_changes(), VE_SUCCESS);
    }
    // The boxes still hold "a"; only the file has changed. The new hint, 1 character against a
    // minimum of 6, shows that entering the box reads the volume afresh and not a value kept from
    // the start.
    enter_new_box();
    EXPECT_EQ(hint->text(), "Minimum 6 characters.");
    // Empty boxes rate nothing: no cell lit, no red; one weak character lights the red one.
    auto red_pixels = [&] {
        // Counts clearly red, not fully transparent pixels, each comparison adding 0 or 1. A pixel
        // of 200, 40, 40 counts; an orange one of 200, 120, 40 does not, because its green is not
        // below 90.
        const QImage picture = find<QLabel>(&sheet, IDC_REKEY_STRENGTH)->pixmap().toImage();
        int red = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                red += c.alpha() > 0 && c.red() > 150 && c.green() < 90 && c.blue() < 90;
            }
        return red;
    };
    type(sheet, k_old, "", "");
    EXPECT_FALSE(find<QLabel>(&sheet, IDC_REKEY_STRENGTH)->pixmap().isNull()) << "the empty bar shows";
    EXPECT_EQ(red_pixels(), 0) << "nothing typed";
    EXPECT_TRUE(save_screenshot(&sheet, "vmkrekey_sheet_empty"));
    type(sheet, k_old, "a", "");
    EXPECT_GT(red_pixels(), 0) << "one weak character";
    // Kept only to compare with a long mixed password, so the test does not depend on the scale of
    // the rating.
    const int weak = sheet.strength();
    type(sheet, k_old, "L0ng & Winding Road 77!", "L0ng & Winding Road 77!");
    EXPECT_GT(sheet.strength(), weak);
    EXPECT_FALSE(find<QLabel>(&sheet, IDC_REKEY_STRENGTH)->pixmap().isNull());
    type(sheet, k_old, k_new, k_new);
    EXPECT_TRUE(save_screenshot(&sheet, "vmkrekey_sheet"));
    for (int id : {IDC_REKEY_OLD, IDC_REKEY_NEW, IDC_REKEY_RETYPE})
        EXPECT_EQ(mask_style_difference(find<QLineEdit>(&sheet, id)), "") << id;
    EXPECT_TRUE(clipped_widgets(&sheet).empty()) << clipped_text(clipped_widgets(&sheet));
    EXPECT_FALSE(action(&sheet, IDM_REKEY_REPAIR)->isVisible()) << "no known good copy yet";
    EXPECT_FALSE(action(&sheet, IDM_REKEY_RESET)->isEnabled()) << "no administrator key";
}

TEST_F(RekeySheet, FailedFinishKeepsTheSheetAndAGoodOneChanges) {
    const std::string before = read_file(volume_);
    C_REKEY_SHEET sheet(job_, 0);
    sheet.show();
    // Wrong only in case: the sheet accepts it as complete and the change itself has to refuse it.
    type(sheet, "old pass 1", k_new, k_new);
    sheet.finish();
    EXPECT_TRUE(sheet.isVisible());
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0], error_descrip(VE_WRONG_PASSWORD));
    EXPECT_EQ(find<QLineEdit>(&sheet, IDC_REKEY_NEW)->text(), "");
    EXPECT_EQ(find<QLineEdit>(&sheet, IDC_REKEY_RETYPE)->text(), "");
    // The old password stays and is selected, so that typing replaces it, while both new boxes are
    // emptied.
    EXPECT_EQ(find<QLineEdit>(&sheet, IDC_REKEY_OLD)->selectedText(), "old pass 1");
    EXPECT_EQ(read_file(volume_), before);

    type(sheet, k_old, k_new, k_new);
    sheet.finish();
    EXPECT_FALSE(sheet.isVisible());
    // Zero means success here, as it does for run_rekey_sheet, unlike Qt's own QDialog::Accepted,
    // which is 1.
    EXPECT_EQ(sheet.result(), 0);
    // The sheet does not vanish without a word.
    EXPECT_EQ(prompter_.messages.back(), "Password changed successfully.");
    EXPECT_EQ(opens_with(volume_, k_new), VE_SUCCESS);
    EXPECT_EQ(opens_with(volume_, k_old), VE_WRONG_PASSWORD);
    EXPECT_TRUE(job_.old_password.empty() && job_.new_password.empty()) << "the passwords outlived the change";
}

TEST_F(RekeySheet, CancelAfterAFailureEndsWithTwo) {
    job_.set_old_password("not it");
    job_.set_new_password(k_new);
    // run_rekey_sheet returns only when its sheet closes, so the steps are queued first and run
    // inside its event loop. The sheet is made in there, hence the search among the top-level
    // windows. finish() fails on "not it" and leaves the sheet open, then reject() closes it, and
    // the result is the cancel, not the earlier failure.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* sheet = dynamic_cast<C_REKEY_SHEET*>(w)) {
                sheet->finish();
                sheet->reject();
            }
    });
    EXPECT_EQ(run_rekey_sheet(job_, 0), VE_CANCELLED);
}

// No queued step closes this sheet: if GO did not finish by itself, the call would not return.
// Success is silent here, whereas a Finish by hand reports it.
TEST_F(RekeySheet, GoFinishesAtOnce) {
    job_.go = 1;
    job_.set_old_password(k_old);
    job_.set_new_password(k_new);
    EXPECT_EQ(run_rekey_sheet(job_, 0), 0);
    EXPECT_EQ(opens_with(volume_, k_new), VE_SUCCESS);
    EXPECT_TRUE(prompter_.messages.empty());
}

TEST_F(RekeySheet, SecurityDeviceIsKeptUpToDate) {
    vmk_test::TestDevices devices;
    struct Case {
        const char* name;
        bool on_device;      // the device knows the old password
        int answer;          // to the question, when asked
        bool writes_fail;
        bool asked;
        const char* message;  // empty: none
        bool stored;
    };
    // The first row sets ANSWER_NO and still expects the new password on the device: it knew the
    // old one, so it is updated without a question. In the last row the write fails, so the device
    // keeps the old password and a second message says so.
    const Case cases[] = {
        {"filled from the device", true, ANSWER_NO, false, false, "", true},
        {"typed, updated when asked", false, ANSWER_YES, false, true, REKEY_UPDATED, true},
        {"typed, not wanted", false, ANSWER_NO, false, true, "", false},
        {"device refuses", true, ANSWER_YES, true, false, REKEY_NOT_UPDATED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before left the new password on the volume, so each one starts from a new
        // file, and its serial is read only after that.
        std::filesystem::remove(volume_);
        vmk_test::VolumeRecipe recipe;
        recipe.password = k_old;
        recipe.iterations = 1000;
        vmk_test::make_volume(volume_, recipe);
        const std::string serial_now = serial_of(volume_);
        // The device store is shared by all rounds; an entry or a failure setting left over would
        // decide the next case.
        vmk_test::test_devices().entries.clear();
        vmk_test::test_devices().writes_fail = c.writes_fail;
        if (c.on_device) vmk_test::test_devices().entries[serial_now.substr(0, 8)] = {k_old, "first", volume_};
        prompter_.messages.clear();
        prompter_.questions.clear();
        prompter_.answer = c.answer;
        job_.clear();
        job_.device = new vmk_test::C_TEST_DEVICE(DEVICE_VIRTUAL_CARD);

        C_REKEY_SHEET sheet(job_, 0);
        // Checked before anything is typed: making the sheet is enough to fill the box from the
        // device.
        EXPECT_EQ(find<QLineEdit>(&sheet, IDC_REKEY_OLD)->text(), c.on_device ? k_old : "");
        if (!c.on_device) find<QLineEdit>(&sheet, IDC_REKEY_OLD)->setText(k_old);
        find<QLineEdit>(&sheet, IDC_REKEY_NEW)->setText(k_new);
        find<QLineEdit>(&sheet, IDC_REKEY_RETYPE)->setText(k_new);
        sheet.finish();
        EXPECT_EQ(opens_with(volume_, k_new), VE_SUCCESS);
        EXPECT_EQ(prompter_.questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(prompter_.questions[0], REKEY_UPDATE_QUESTION);
        }
        // The whole list is compared, so an extra message or the device's message ahead of the
        // success fails the test.
        std::vector<std::string> said{"Password changed successfully."};
        if (*c.message) said.push_back(c.message);
        EXPECT_EQ(prompter_.messages, said);
        const auto& entries = vmk_test::test_devices().entries;
        const auto entry = entries.find(serial_now.substr(0, 8));
        // Both a missing entry, as when the update is not wanted, and one still holding the old
        // password, as when the write fails, count as not stored.
        EXPECT_EQ(entry != entries.end() && entry->second.password == k_new, c.stored);
    }
}

TEST_F(RekeySheet, RepairRestoresADamagedHeader) {
    // Two writable closes of an unlocked header: the first copy becomes known good.
    for (int i = 0; i < 2; ++i) {
        // Declared inside the loop so that each turn ends with the close that counts.
        C_HEADER h;
        ASSERT_EQ(h.open(volume_.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_old), VE_SUCCESS);
    }
    std::string damaged = read_file(volume_);
    // XOR with a value other than zero changes each of the 40 bytes from 300 to 339; writing a
    // fixed byte could by chance leave some as they were.
    for (size_t i = 300; i < 340; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    write_file(volume_, damaged);
    // Makes sure the damage really locks the volume, or the success at the end would prove
    // nothing.
    ASSERT_NE(opens_with(volume_, k_old), VE_SUCCESS);

    // Made after the damage, so the repair entry has to appear for a header that the password no
    // longer opens.
    C_REKEY_SHEET sheet(job_, 0);
    sheet.show();
    QApplication::processEvents();
    QAction* repair = action(&sheet, IDM_REKEY_REPAIR);
    ASSERT_NE(repair, nullptr);
    EXPECT_TRUE(repair->isVisible());
    // The window menu is a button on the sheet, where the person finds it, with the
    // administrator's two functions in it.
    auto* menu_button = sheet.findChild<QToolButton*>("WindowMenu");
    ASSERT_NE(menu_button, nullptr);
    EXPECT_TRUE(menu_button->isVisible());
    ASSERT_NE(menu_button->menu(), nullptr);
    const QList<QAction*> items = menu_button->menu()->actions();
    EXPECT_TRUE(items.contains(repair));
    EXPECT_TRUE(items.contains(action(&sheet, IDM_REKEY_RESET)));
    // popup() returns at once, where exec() would wait for a choice, so the open menu can be
    // pictured and hidden again.
    menu_button->menu()->popup(menu_button->mapToGlobal(QPoint(0, menu_button->height())));
    QApplication::processEvents();
    EXPECT_TRUE(save_screenshot(menu_button->menu(), "vmkrekey_window_menu"));
    menu_button->menu()->hide();
    // Starts as true so that the check below also fails when the dialog never appears.
    bool repair_enabled_before_tick = true;
    // Has to be set up before the trigger, since the checks after the trigger count on the dialog
    // having come and gone.
    when_shown("105", [&](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Repair Vellumark Volume");
        EXPECT_EQ(find<QLabel>(dialog, IDC_REPAIR_PATH)->text().toStdString(), volume_);
        EXPECT_EQ(find<QLabel>(dialog, IDC_REPAIR_WARNING)->text(), REPAIR_WARNING);
        repair_enabled_before_tick = find<QPushButton>(dialog, IDC_REPAIR_FILE)->isEnabled();
        // The tick must come first: click() does nothing on a disabled button.
        find<QCheckBox>(dialog, IDC_REPAIR_CONFIRM)->setChecked(true);
        EXPECT_TRUE(save_screenshot(dialog, "vmkrekey_repair"));
        find<QPushButton>(dialog, IDC_REPAIR_FILE)->click();
    });
    repair->trigger();
    EXPECT_FALSE(repair_enabled_before_tick);
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{REPAIR_DONE});
    // The restored header takes the same password as before the damage.
    EXPECT_EQ(opens_with(volume_, k_old), VE_SUCCESS);
}

TEST_F(RekeySheet, RepairWithoutACopyOrAVolume) {
    C_REKEY_SHEET sheet(job_, 0);
    // The dialog opens even without a good copy; the lack of one is told only after the repair is
    // asked for. The menu entry is hidden in that state, so repair_volume() is called directly.
    when_shown("105", [&](QWidget* dialog) {
        find<QCheckBox>(dialog, IDC_REPAIR_CONFIRM)->setChecked(true);
        find<QPushButton>(dialog, IDC_REPAIR_FILE)->click();
    });
    sheet.repair_volume();
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{REPAIR_NO_BACKUP});

    prompter_.messages.clear();
    // The job names a file that does not exist in a folder that is empty, and the first volume is
    // removed as well. The refusal must come without a dialog, as no steps are queued for one.
    job_.volume_file = temp_.path() + "/empty/none.vmkv";
    std::filesystem::create_directories(temp_.path() + "/empty");
    std::filesystem::remove(volume_);
    C_REKEY_SHEET empty(job_, 0);
    empty.repair_volume();
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{REKEY_NO_VOLUME});
}

TEST_F(RekeySheet, AdministratorResetEmptiesThePasswords) {
    // A volume made under a brand has an administrator key.
    const std::string branded = temp_.path() + "/volumes/branded.vmkv";
    vmk_brand_test::make_branded_volume(branded, k_old);
    job_.volume_file = branded;

    {
        // This sheet is gone before a runner is set. The volume has its administrator key already,
        // so the missing runner alone keeps the entry off.
        C_REKEY_SHEET sheet(job_, 0);
        EXPECT_FALSE(action(&sheet, IDM_REKEY_RESET)->isEnabled()) << "no administrator sheet in this program";
    }
    std::vector<std::string> asked_for;
    // What the runner returns: 1 stands for a reset that was not done and leaves the boxes alone,
    // 0 for one that was done and empties them.
    int answer = 1;
    set_admin_sheet_runner([&](QWidget*, const std::string& file) {
        asked_for.push_back(file);
        return answer;
    });
    C_REKEY_SHEET sheet(job_, 0);
    ASSERT_TRUE(action(&sheet, IDM_REKEY_RESET)->isEnabled());
    type(sheet, "forgotten", k_new, k_new);
    action(&sheet, IDM_REKEY_RESET)->trigger();
    EXPECT_EQ(find<QLineEdit>(&sheet, IDC_REKEY_OLD)->text(), "forgotten") << "a failed reset changes nothing";
    answer = 0;
    action(&sheet, IDM_REKEY_RESET)->trigger();
    // Both triggers, the failed one too, handed over the path of the chosen volume.
    EXPECT_EQ(asked_for, (std::vector<std::string>{branded, branded}));
    for (int id : {IDC_REKEY_OLD, IDC_REKEY_NEW, IDC_REKEY_RETYPE})
        EXPECT_EQ(find<QLineEdit>(&sheet, id)->text(), "");

    // The plain volume has no administrator key.
    find<QComboBox>(&sheet, IDC_REKEY_VOLUME_LIST)->setCurrentText("first vol");
    EXPECT_FALSE(action(&sheet, IDM_REKEY_RESET)->isEnabled());
}

TEST_F(RekeySheet, VolumeArrivingReloadsTheList) {
    C_REKEY_SHEET sheet(job_, 0);
    type(sheet, k_old, k_new, k_new);
    vmk_test::VolumeRecipe recipe;
    recipe.iterations = 1000;
    vmk_test::make_volume(temp_.path() + "/volumes/second.vmkv", recipe);
    // A new file alone does not change the list; the sheet reads the folder again when it is told
    // of an arrival.
    EXPECT_EQ(find<QComboBox>(&sheet, IDC_REKEY_VOLUME_LIST)->count(), 1);
    sheet.device_changed(DBT_DEVICEARRIVAL, 1 << 7);
    EXPECT_EQ(find<QComboBox>(&sheet, IDC_REKEY_VOLUME_LIST)->count(), 2);
    // The reload keeps the chosen volume, though it empties the new password.
    EXPECT_EQ(find<QComboBox>(&sheet, IDC_REKEY_VOLUME_LIST)->currentText(), "first vol");
    EXPECT_EQ(find<QLineEdit>(&sheet, IDC_REKEY_NEW)->text(), "");
    EXPECT_EQ(find<QLineEdit>(&sheet, IDC_REKEY_OLD)->text(), k_old) << "no device: the typed password stays";
}

}  // namespace
