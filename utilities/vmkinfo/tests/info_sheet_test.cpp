// The properties sheet and its settings dialog off-screen, on real volume files: the facts
// of each kind of file, unlocking, the settings written and shown locked again, the length
// boxes as they are typed in, the administrator's reset, and the list beside the volume
// the sheet holds open.
#include "utilities/vmkinfo/info_sheet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/brand/recovery_unlock.h"
#include "engine/brand/tests/brand_fixture.h"
#include "engine/brand/volume_brand.h"
#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/keys/encryption_types.h"
#include "engine/volume/new_volume.h"
#include "engine/volume/tests/volume_fixture.h"
#include "ui/admin/admin_sheet_runner.h"
#include "ui/common_ui.h"
#include "ui/host_picker.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkinfo/settings_dialog.h"
#include "utilities/vmkinfo/tests/facts_fixture.h"
#include "utilities/vmkinfo/volume_facts.h"

using namespace vmk_info_test;

namespace {

// make() and unlock() share this password, so every volume the fixture makes opens with it.
constexpr char k_password[] = "Info pass 1";

// Takes the file's bytes unchanged, since binary mode translates nothing. A file that cannot be
// opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Types the password it is given (none: Cancel) and records what the prompt asked.
class C_INFO_PROMPTER : public C_RECORDING_PROMPTER {
public:
    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
    // The request is recorded before the answer is chosen, so a cancelled prompt leaves its entry
    // too. The typed text is cut to the buffer size the request names and stays zero-terminated.
    int password(const S_PASSWORD_PROMPT& request, const std::string& caption) override {
        prompts.push_back(request.prompt);
        serials.push_back(request.serial_text);
        captions.push_back(caption);
        if (typed.empty()) return PROMPT_CANCELLED;
        std::snprintf(request.password, request.size, "%s", typed.c_str());
        return PROMPT_ENTERED;
    }
    // Stays in force for each later prompt until it is changed, which is why unlock() clears it
    // again.
    std::string typed;
    // The three lists grow together, so the same index in each belongs to the same prompt.
    std::vector<std::string> prompts, serials, captions;
};

// Gives each test its own folder with one writable 3.00 volume, already chosen in app_. Tests that
// need another file change app_.volume_file before they build a sheet.
class InfoSheet : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is built.
        ensure_test_app();
        // A runtime folder of its own: no daemon answers there.
        ::mkdir((temp_.path() + "/runtime").c_str(), 0700);
        ::setenv("VELLUMARK_RUNTIME_DIR", (temp_.path() + "/runtime").c_str(), 1);
        std::filesystem::create_directories(temp_.path() + "/volumes");
        volume_ = make("first vol.vmkv", HEADER_VERSION_300);
        app_.volume_file = volume_;
    }
    // The runner outlives the test that sets it, and the one set below captures a local list by
    // reference. Clearing it keeps a later test from calling into a finished one, and lets Reset
    // start out disabled again.
    void TearDown() override { set_admin_sheet_runner(nullptr); }

    std::string make(const char* name, uint16_t version) {
        const std::string path = temp_.path() + "/volumes/" + name;
        vmk_test::VolumeRecipe recipe;
        recipe.password = k_password;
        recipe.iterations = 1000;
        recipe.header_version = version;
        vmk_test::make_volume(path, recipe);
        return path;
    }

    // ASSERT_NE cannot stand in a function that returns a value, so a missing control is reported
    // with its id and the null still goes back to the caller.
    template <class T>
    static T* find(QWidget* owner, int id) {
        T* found = control<T>(owner, id);
        EXPECT_NE(found, nullptr) << id;
        return found;
    }
    static bool enabled(QWidget* sheet, int id) { return find<QPushButton>(sheet, id)->isEnabled(); }

    // Goes through the sheet's own password prompt rather than the header, so the facts and
    // buttons are refreshed as for a person. Afterwards the prompter is back to Cancel.
    void unlock(C_INFO_SHEET& sheet) {
        prompter_.typed = k_password;
        sheet.authenticate();
        prompter_.typed.clear();
        // A failed assertion here leaves only unlock(), not the test that called it.
        ASSERT_TRUE(sheet.header() && sheet.header()->is_decrypted()) << sheet.facts().toStdString();
    }

    // Declared first and so destroyed last, after the other members.
    C_TEMP_FOLDER temp_;
    std::string volume_;
    S_INFO_APP app_;
    C_INFO_PROMPTER prompter_;
};

// The sheets are never shown: the facts and the button states have to be right as soon as the
// constructor returns.
TEST_F(InfoSheet, FactsOfEachKindOfFile) {
    const std::string old_header = make("old.vmkv", HEADER_VERSION_200);
    const std::string junk = temp_.path() + "/volumes/junk.vmkv";
    std::ofstream(junk) << "not a volume at all";
    struct Case {
        const char* what;
        std::string file;
        std::string facts;
        bool authenticate;
    };
    // Junk and a missing file share one text, because the facts say only that the file cannot be
    // opened. The last field is whether Authenticate is offered, which takes a header that could
    // be read.
    const Case cases[] = {
        {"writable, locked", volume_, locked_facts(volume_, false, true), true},
        {"header 2.00 has no group", old_header, locked_facts(old_header, false, false), true},
        {"not a volume", junk, std::string(k_no_file) + k_no_driver, false},
        {"gone", temp_.path() + "/volumes/gone.vmkv", std::string(k_no_file) + k_no_driver, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app_.volume_file = c.file;
        C_INFO_SHEET sheet(app_, 0);
        EXPECT_EQ(sheet.facts().toStdString(), c.facts);
        EXPECT_EQ(enabled(&sheet, IDC_INFO_AUTHENTICATE), c.authenticate);
        EXPECT_FALSE(enabled(&sheet, IDC_INFO_MODIFY));
        EXPECT_FALSE(enabled(&sheet, IDC_INFO_RESET));
    }
    // Nothing chosen and no volume anywhere: the driver line alone.
    app_.volume_file.clear();
    // With no file chosen a volume lying about could still be picked up. The folder is emptied
    // before HOME is pointed at its parent, so a search from there finds nothing.
    std::filesystem::remove_all(temp_.path() + "/volumes");
    ::setenv("HOME", temp_.path().c_str(), 1);
    C_INFO_SHEET empty(app_, 0);
    EXPECT_EQ(empty.facts().toStdString(), k_no_driver);
}

// Three attempts on one sheet: cancelled, wrong and right. The order shows that neither failure
// spoils the next attempt.
TEST_F(InfoSheet, AuthenticateUnlocksTheHeader) {
    const std::string serial = serial_of(volume_);
    C_INFO_SHEET sheet(app_, 0);
    // Cancelled: nothing said, still locked.
    sheet.authenticate();
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_NE(sheet.facts().indexOf("Header is not decrypted."), -1);
    // Guards the index 0 used on the three lists below.
    ASSERT_EQ(prompter_.prompts.size(), 1u);
    EXPECT_EQ(prompter_.prompts[0], INFO_PASSWORD_TITLE);
    EXPECT_EQ(prompter_.serials[0], serial);
    EXPECT_EQ(prompter_.captions[0], INFO_CAPTION);

    prompter_.typed = "wrong one";
    sheet.authenticate();
    // Compares the whole list, so the wrong password gave exactly one message and the cancelled
    // attempt before it none.
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{error_descrip(VE_WRONG_PASSWORD)});
    EXPECT_FALSE(enabled(&sheet, IDC_INFO_MODIFY));

    unlock(sheet);
    const std::string facts = sheet.facts().toStdString();
    EXPECT_NE(facts.find("Header is decrypted.\n\nFile created: "), std::string::npos) << facts;
    // The recipe sets no length limits, so these are the ones a new volume starts with.
    EXPECT_NE(facts.find("\nMinimum password length: 1\nMaximum password length: 255\n"), std::string::npos);
    EXPECT_TRUE(enabled(&sheet, IDC_INFO_MODIFY));
    // Modify needs both halves: a header that is decrypted and a file opened for writing.
    EXPECT_EQ(sheet.header()->read_only(), 0);
}

TEST_F(InfoSheet, ReadOnlyVolumeUnlocksButCannotBeModified) {
    // An immutable file refuses writing even to root, for whom ordinary permission bits would not
    // count. Where the flag cannot be set the test has nothing to show and is skipped.
    C_IMMUTABLE immutable(volume_);
    if (!immutable.on()) GTEST_SKIP() << "the file system keeps no immutable flag";
    C_INFO_SHEET sheet(app_, 0);
    EXPECT_EQ(sheet.facts().toStdString(), locked_facts(volume_, true, true));
    // Unlocking only reads the header, so it works on a file that may not be written.
    unlock(sheet);
    EXPECT_TRUE(sheet.facts().startsWith("VOLUME IS READ-ONLY\n\n"));
    EXPECT_NE(sheet.facts().indexOf("Header is decrypted."), -1);
    EXPECT_FALSE(enabled(&sheet, IDC_INFO_MODIFY));
    sheet.modify();  // refused without a dialog (the test would wait on one)
}

// Follows the settings through a full round: written by the dialog, read back from the file by a
// separate header, changed back by a second sheet, and at last left alone by Cancel.
TEST_F(InfoSheet, ModifyWritesTheSettingsAndLocksAgain) {
    {
        // The block ends this sheet's hold on the volume before the file is opened directly below.
        C_INFO_SHEET sheet(app_, 0);
        sheet.show();
        unlock(sheet);
        // Lets the sheet lay itself out and paint before its picture is taken.
        QApplication::processEvents();
        save_screenshot(&sheet, "vmkinfo-1190");

        // Must be set up before modify(), which does not return until the dialog is closed. The
        // steps run while modify() waits, and the click on OK is what lets it go on.
        when_shown("1191", [](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), SETTINGS_CAPTION);
            find<QLineEdit>(dialog, IDC_SETTINGS_DESCRIPTION)->setText("Tax papers");
            find<QLineEdit>(dialog, IDC_SETTINGS_MIN_LENGTH)->setText("6");
            find<QLineEdit>(dialog, IDC_SETTINGS_MAX_LENGTH)->setText("40");
            find<QCheckBox>(dialog, IDC_SETTINGS_EXPIRES)->setChecked(true);
            find<QLineEdit>(dialog, IDC_SETTINGS_CHANGE_DAYS)->setText("45");
            find<QLineEdit>(dialog, IDC_SETTINGS_GRACE_DAYS)->setText("3");
            // On a list that cannot be typed into, setCurrentText selects only an entry with
            // exactly this text and otherwise changes nothing.
            find<QComboBox>(dialog, IDC_SETTINGS_EXPAND)->setCurrentText("80 percent");
            find<QComboBox>(dialog, IDC_SETTINGS_SHRINK)->setCurrentText("20 percent");
            find<QCheckBox>(dialog, IDC_SETTINGS_NOTIFY)->setChecked(true);
            save_screenshot(dialog, "vmkinfo-1191");
            find<QPushButton>(dialog, IDC_SETTINGS_OK)->click();
        });
        sheet.modify();
        EXPECT_NE(sheet.facts().indexOf("Volume Description: Tax papers\n"), -1);
        EXPECT_NE(sheet.facts().indexOf("Header is not decrypted."), -1) << "locked again after the change";
        EXPECT_FALSE(enabled(&sheet, IDC_INFO_MODIFY));
        // The settings appear in the facts only while the header is decrypted, so the sheet has to
        // be unlocked again to read them.
        unlock(sheet);
        const std::string facts = sheet.facts().toStdString();
        // The facts have no line for the shrink percentage; the 20 percent is checked on the
        // header itself below.
        for (const char* line : {"\nAuto-expand maximum percent full: 80%\n", "Auto-size notification: enabled\n",
                                 "\nPassword change required every 45 day(s).\nGrace period: 3 day(s).\n",
                                 "Minimum password length: 6\nMaximum password length: 40\n"})
            EXPECT_NE(facts.find(line), std::string::npos) << line << facts;
    }
    {
        // A new header read from the disk shows that the values reached the file and not just the
        // sheet's memory. Opening for reading alone (1) is enough.
        C_HEADER h;
        ASSERT_EQ(h.open(volume_.c_str(), 1), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        EXPECT_EQ(h.description(), "Tax papers");
        EXPECT_EQ(h.min_password_length(), 6);
        EXPECT_EQ(h.max_password_length(), 40);
        EXPECT_EQ(h.password_change_days(), 45);
        EXPECT_EQ(h.password_grace_days(), 3);
        EXPECT_EQ(h.auto_expand_percent(), 80);
        EXPECT_EQ(h.auto_shrink_percent(), 20);
        EXPECT_EQ(h.auto_size_notify(), 1);
    }

    // Back: expiry off, never resize. Then Cancel leaves the file as it is.
    C_INFO_SHEET sheet(app_, 0);
    unlock(sheet);
    // The dialog has to start from the stored values before it changes them.
    when_shown("1191", [](QWidget* dialog) {
        EXPECT_EQ(find<QLineEdit>(dialog, IDC_SETTINGS_CHANGE_DAYS)->text(), "45");
        EXPECT_EQ(find<QComboBox>(dialog, IDC_SETTINGS_EXPAND)->currentText(), "80 percent");
        EXPECT_EQ(find<QComboBox>(dialog, IDC_SETTINGS_SHRINK)->currentText(), "20 percent");
        find<QCheckBox>(dialog, IDC_SETTINGS_EXPIRES)->setChecked(false);
        EXPECT_FALSE(find<QLineEdit>(dialog, IDC_SETTINGS_CHANGE_DAYS)->isEnabled());
        // The first entry of each list is the one for never, stored as 0, which the facts then
        // show as not enabled.
        find<QComboBox>(dialog, IDC_SETTINGS_EXPAND)->setCurrentIndex(0);
        find<QComboBox>(dialog, IDC_SETTINGS_SHRINK)->setCurrentIndex(0);
        find<QPushButton>(dialog, IDC_SETTINGS_OK)->click();
    });
    sheet.modify();
    unlock(sheet);
    EXPECT_NE(sheet.facts().indexOf("\nAuto-expand not enabled.\n"), -1);
    // The days box still held 45 when OK was pressed. With the check box off the header gets 0
    // days, the value that stands for no expiry.
    EXPECT_NE(sheet.facts().indexOf("\nPassword change not required.\n"), -1);
    // Taken after the last accepted change, so any difference found later could only come from the
    // cancelled dialog.
    const std::string before = read_file(volume_);
    when_shown("1191", [](QWidget* dialog) {
        find<QLineEdit>(dialog, IDC_SETTINGS_DESCRIPTION)->setText("never kept");
        find<QPushButton>(dialog, IDC_SETTINGS_CANCEL)->click();
    });
    sheet.modify();
    // OK locks the header again, as seen above; Cancel must leave it unlocked.
    EXPECT_TRUE(sheet.header()->is_decrypted()) << "Cancel keeps the sheet as it was";
    // Compares the first 4096 bytes, the header size these volumes report, and leaves the rest of
    // the file out.
    EXPECT_EQ(read_file(volume_).substr(0, 4096), before.substr(0, 4096));
}

// Drives the dialog without a sheet. The setters change the header in memory, and a new dialog is
// built for each case because its boxes are filled from the header on construction.
TEST_F(InfoSheet, SettingsDialogShowsWhatTheHeaderHolds) {
    C_HEADER h;
    ASSERT_EQ(h.open(volume_.c_str(), 0), VE_SUCCESS);
    ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
    struct Case {
        uint8_t expand, shrink;
        uint16_t change_days;
        const char *expand_text, *shrink_text, *days_text;
    };
    // The cases take no resizing, the low end and the high end of both percentages. With 0 change
    // days the box proposes 30 but stays switched off, so the proposal is not mistaken for a
    // stored value.
    for (const Case& c : {Case{0, 0, 0, "Never Expand", "Never Shrink", "30"},
                          Case{50, 5, 7, "50 percent", "5 percent", "7"},
                          Case{95, 40, 65535, "95 percent", "40 percent", "65535"}}) {
        SCOPED_TRACE(c.expand_text);
        h.auto_expand_percent(c.expand);
        h.auto_shrink_percent(c.shrink);
        h.password_change_days(c.change_days);
        C_SETTINGS_DIALOG dialog(nullptr, &h);
        EXPECT_EQ(find<QComboBox>(&dialog, IDC_SETTINGS_EXPAND)->currentText(), c.expand_text);
        EXPECT_EQ(find<QComboBox>(&dialog, IDC_SETTINGS_SHRINK)->currentText(), c.shrink_text);
        EXPECT_EQ(find<QLineEdit>(&dialog, IDC_SETTINGS_CHANGE_DAYS)->text(), c.days_text);
        EXPECT_EQ(find<QCheckBox>(&dialog, IDC_SETTINGS_EXPIRES)->isChecked(), c.change_days != 0);
        EXPECT_EQ(find<QLineEdit>(&dialog, IDC_SETTINGS_GRACE_DAYS)->isEnabled(), c.change_days != 0);
    }
    // More days than the header holds are the most it holds, not a wrapped count.
    C_SETTINGS_DIALOG dialog(nullptr, &h);
    find<QCheckBox>(&dialog, IDC_SETTINGS_EXPIRES)->setChecked(true);
    // The header keeps days in 16 bits. Cut down to that, 70000 would become 4464 and 99999999
    // would become 57599; both must end as 65535 instead.
    find<QLineEdit>(&dialog, IDC_SETTINGS_CHANGE_DAYS)->setText("70000");
    find<QLineEdit>(&dialog, IDC_SETTINGS_GRACE_DAYS)->setText("99999999");
    dialog.press_ok();
    EXPECT_EQ(h.password_change_days(), 65535);
    EXPECT_EQ(h.password_grace_days(), 65535);
    // Without a header the dialog ends at once.
    EXPECT_EQ(C_SETTINGS_DIALOG(nullptr, nullptr).run(), 0);
}

// Two rules apply at different times: the upper limit of 255 and the lower limit of 1 while
// typing, the order of minimum and maximum only once the box is left.
TEST_F(InfoSheet, LengthBoxesStayInRangeAndInOrder) {
    C_HEADER h;
    ASSERT_EQ(h.open(volume_.c_str(), 1), VE_SUCCESS);
    ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
    // Every case starts from 6 and 20, since no dialog in the loop is accepted and the header
    // therefore stays as set here.
    h.min_password_length(6);
    h.max_password_length(20);
    struct Case {
        const char* what;
        bool into_minimum;
        const char* typed;
        const char *min_typed, *max_typed;  // while typing
        const char *min_left, *max_left;    // once the box is left
    };
    // The box just left wins and the other follows: a maximum of 4 pulls the minimum from 6 down
    // to 4. On the way to 12 the box briefly holds 1; ordering the two at that moment would drag
    // the minimum down to 1. An emptied box stays empty while typing and becomes 1 when left.
    const Case cases[] = {
        {"zero", true, "0", "1", "20", "1", "20"},
        {"above 255", false, "300", "6", "255", "6", "255"},
        {"minimum above maximum", true, "25", "25", "20", "25", "25"},
        {"maximum below minimum", false, "4", "6", "4", "4", "4"},
        {"on the way to 12", false, "12", "6", "12", "6", "12"},
        {"emptied", true, "", "", "20", "1", "20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        C_SETTINGS_DIALOG dialog(nullptr, &h);
        QLineEdit* min = find<QLineEdit>(&dialog, IDC_SETTINGS_MIN_LENGTH);
        QLineEdit* max = find<QLineEdit>(&dialog, IDC_SETTINGS_MAX_LENGTH);
        QLineEdit* box = c.into_minimum ? min : max;
        box->selectAll();
        // Real key events pass through the box one character at a time, as a person's typing does,
        // so 300 goes through 3 and 30 before it is held at 255.
        QTest::keyClick(box, Qt::Key_Delete);
        QTest::keyClicks(box, c.typed);
        EXPECT_EQ(min->text(), c.min_typed);
        EXPECT_EQ(max->text(), c.max_typed);
        // Nothing takes the focus away off-screen, so the signal for leaving the box is sent by
        // hand.
        Q_EMIT box->editingFinished();
        EXPECT_EQ(min->text(), c.min_left);
        EXPECT_EQ(max->text(), c.max_left);
    }
    // A minimum above the maximum still standing at OK raises the maximum.
    C_SETTINGS_DIALOG dialog(nullptr, &h);
    // No signal for leaving the box is sent this time, so 30 still stands over 20 when OK is
    // pressed.
    find<QLineEdit>(&dialog, IDC_SETTINGS_MIN_LENGTH)->setText("30");
    dialog.press_ok();
    EXPECT_EQ(h.min_password_length(), 30);
    EXPECT_EQ(h.max_password_length(), 30);
}

// The administrator's sheet has to write to the same file, so the properties sheet must close its
// header first and open the volume anew afterwards.
TEST_F(InfoSheet, ResetPasswordLetsGoOfTheFile) {
    const std::string branded = temp_.path() + "/volumes/branded.vmkv";
    vmk_brand_test::make_branded_volume(branded, k_password);
    app_.volume_file = branded;
    {
        // The volume has a group, so the missing runner is the one thing that keeps Reset disabled
        // here.
        C_INFO_SHEET sheet(app_, 0);
        EXPECT_NE(sheet.facts().indexOf("Group: Accounts Dept\n"), -1) << sheet.facts().toStdString();
        EXPECT_FALSE(enabled(&sheet, IDC_INFO_RESET)) << "no administrator sheet in this program";
    }
    std::vector<std::string> asked_for;
    set_admin_sheet_runner([&](QWidget*, const std::string& file) {
        asked_for.push_back(file);
        // Opening for writing inside the runner is the actual check: it happens while
        // reset_password() is still under way.
        C_HEADER writer;
        EXPECT_EQ(writer.open(file.c_str(), 0), VE_SUCCESS) << "the sheet still holds the file";
        return 0;
    });
    C_INFO_SHEET sheet(app_, 0);
    ASSERT_TRUE(enabled(&sheet, IDC_INFO_RESET));
    // Unlocked on purpose: finding the header locked afterwards shows that it was opened anew and
    // not merely kept.
    unlock(sheet);
    sheet.reset_password();
    EXPECT_EQ(asked_for, std::vector<std::string>{branded});
    ASSERT_NE(sheet.header(), nullptr) << "the volume is shown again";
    EXPECT_FALSE(sheet.header()->is_decrypted());

    // The list names volumes by file name without the extension.
    find<QComboBox>(&sheet, IDC_INFO_VOLUME_LIST)->setCurrentText("first vol");
    EXPECT_EQ(sheet.header()->file_name(), volume_);
    // The runner is still set, so this time it is the volume that keeps Reset disabled.
    EXPECT_FALSE(enabled(&sheet, IDC_INFO_RESET)) << "no administrator key";
}

// The sheet itself holds the volume for writing. Refreshing the list must not take that hold for
// another program's.
TEST_F(InfoSheet, ListKeepsTheOpenVolumeAvailable) {
    C_INFO_SHEET sheet(app_, 0);
    ASSERT_NE(sheet.header(), nullptr);
    ASSERT_EQ(sheet.header()->read_only(), 0);
    QComboBox* list = find<QComboBox>(&sheet, IDC_INFO_VOLUME_LIST);
    EXPECT_EQ(list->count(), 1);
    make("second.vmkv", HEADER_VERSION_300);
    // The new file is on the disk but not yet in the list; the arrival notice makes the sheet look
    // again, and the selection must survive that.
    sheet.device_changed(DBT_DEVICEARRIVAL, 1 << 7);
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(list->currentText(), "first vol");
    EXPECT_NE(find<QLabel>(&sheet, IDC_INFO_STATUS)->text(), HOST_OPEN_TEXT)
        << "the volume this sheet holds reads as opened elsewhere";
    // Choosing the other volume shows it.
    list->setCurrentText("second");
    EXPECT_EQ(sheet.header()->file_name(), temp_.path() + "/volumes/second.vmkv");
}

}  // namespace
