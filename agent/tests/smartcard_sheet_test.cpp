// The Smartcard Properties sheet against the in-memory test device: the pages its
// capabilities give, the one-time start at the Virtual Smartcard page, and the Passwords
// page's list with adding, editing and deleting entries; the backup dialogs' checks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QTabBar>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/password_dialogs.h"
#include "agent/tests/agent_test_support.h"
#include "agent/smartcard_sheet.h"
#include "engine/devices/password_entries.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/devices/token_settings.h"
#include "engine/volume/tests/volume_fixture.h"
#include "ui/tests/clipped_widgets.h"
#include "ui/tests/ui_test_support.h"

using vmk_test::TempDir;

namespace {

// Sets an environment variable for the life of the object (the volume helpers bring their
// own temp folder, so the platform test helpers are not included here).
class C_ENV {
public:
    // The old value is copied into old_ before setenv runs, because the pointer getenv returned
    // may no longer be good once the variable changes. The comma puts both assignments under the
    // one if.
    C_ENV(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before is removed again, not left behind as an empty string.
    ~C_ENV() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    // Tells a variable that was set to an empty string from one that was not set; old_ is empty in
    // both cases.
    bool had_ = false;
};

// A test device with freely chosen capability bits that also counts the delete requests reaching
// it. The kind stays the same for all bits, so a test varies the capabilities alone.
class C_CAPABLE_DEVICE : public vmk_test::C_TEST_DEVICE {
public:
    explicit C_CAPABLE_DEVICE(int caps) : C_TEST_DEVICE(DEVICE_ETOKEN) { set_kind(DEVICE_ETOKEN, "Test device", caps, 1); }
    // The count goes up before the call is passed on, so it records requests, not successes: a
    // delete that fails is counted too, and zero means the device was not asked.
    int delete_entry(void* owner) override {
        ++deletes;
        return C_TEST_DEVICE::delete_entry(owner);
    }
    int deletes = 0;
};

template <typename W>
W* child(QWidget* sheet, const char* name) {
    return sheet->findChild<W*>(name);
}

// The four columns of one list row as shown: volume file, password or its mask, description,
// serial. Row i must exist, since topLevelItem gives null beyond the end.
QStringList row(QTreeWidget* list, int i) {
    QStringList out;
    for (int c = 0; c < 4; ++c) out << list->topLevelItem(i)->text(c);
    return out;
}

// Gives each test its own settings folders, two password entries and scripted answers to prompts.
// The sheet runs on settings_, so changes it makes there carry over to the next sheet of the same
// test.
class SmartcardSheet : public ::testing::Test {
protected:
    SmartcardSheet()
        : config_("VELLUMARK_CONFIG_HOME", dir_.path() + "/config"),
          machine_("VELLUMARK_MACHINE_CONFIG", dir_.path() + "/machine") {
        // Qt needs the application object before the first widget is built, and one test
        // constructs its dialogs directly.
        ensure_test_app();
        std::filesystem::create_directories(dir_.path() + "/config");
        std::filesystem::create_directories(dir_.path() + "/machine");
        // Keyed by serial, each with password, description and volume file. The list shows them in
        // the opposite order: row 0 is two.vmkv and row 1 is one.vmkv, and the tests pick rows by
        // that.
        vmk_test::test_devices().entries = {
            {"AAAA1111", {"first pass", "first volume", "one.vmkv"}},
            {"BBBB2222", {"second pass", "second volume", "two.vmkv"}},
        };
        settings_.VirtualSmartcardTabFirst = 0;
    }
    // The entry list is shared state outside the fixture, so it is emptied here to keep one test's
    // rows out of the next.
    ~SmartcardSheet() override { password_entries().clear(); }

    // Runs the sheet; act sees it, then it is cancelled.
    void with_sheet(C_SECURITY_DEVICE* device, const std::function<void(C_PROPERTY_SHEET*)>& act) {
        EXPECT_TRUE(with_smartcard_sheet(device, settings_, act));
    }

    // Must stay the first member: config_ and machine_ build their values from its path, and since
    // members are destroyed in reverse, the variables are restored before the folder object goes.
    TempDir dir_;
    C_ENV config_, machine_;
    vmk_test::TestDevices devices_;
    // Scripted before an action through files, choices and answer; afterwards messages and
    // questions hold what the user would have been told and asked.
    C_RECORDING_PROMPTER prompts_;
    C_TOKEN_SETTINGS settings_{0};
};

QStringList titles(C_PROPERTY_SHEET* sheet) {
    QStringList out;
    for (int i = 0; i < sheet->page_count(); ++i) out << sheet->page(i)->title();
    return out;
}

TEST_F(SmartcardSheet, PagesFollowTheCapabilitiesAndTheVirtualCardPageComesFirstOnce) {
    // The first and last cases differ in the Virtual Smartcard page alone, and the last has no
    // Library page, so those two pages hang on different capabilities.
    const struct {
        int caps;
        QStringList pages;
    } cases[] = {
        {DEVCAP_SELF_TEST, {"Passwords", "Options", "Tools", "About"}},
        {0x1FF, {"Passwords", "Options", "Tools", "Library", "Virtual Smartcard", "About"}},
        {DEVCAP_VIRTUAL_CARD, {"Passwords", "Options", "Tools", "Virtual Smartcard", "About"}},
    };
    for (const auto& c : cases) {
        C_CAPABLE_DEVICE device(c.caps);
        with_sheet(&device, [&](C_PROPERTY_SHEET* sheet) { EXPECT_EQ(titles(sheet), c.pages) << c.caps; });
    }
    C_CAPABLE_DEVICE device(0x1FF);
    // Set once, before the loop: the first sheet opens at the Virtual Smartcard page and clears
    // the flag in settings_, so the second one opens at Passwords.
    settings_.VirtualSmartcardTabFirst = 1;
    for (const char* first : {"Virtual Smartcard", "Passwords"}) {
        with_sheet(&device, [&](C_PROPERTY_SHEET* sheet) {
            EXPECT_EQ(sheet->page(sheet->current_index())->title(), first);
            // Wrapping in std::string compares the text; two plain char pointers would be compared
            // by address.
            if (std::string(first) == "Virtual Smartcard") save_screenshot(sheet, "smartcard_virtual_card");
        });
    }
    // A fresh object reads back what was stored. Both sheets were cancelled, so the save cannot
    // depend on OK being pressed.
    C_TOKEN_SETTINGS stored(0);
    stored.load();
    EXPECT_EQ(stored.VirtualSmartcardTabFirst, 0u) << "cleared and saved at once";
}

// With every page a device can bring, each tab shows its whole title and no page cuts
// off its texts.
TEST_F(SmartcardSheet, EveryTabAndPageShowsItsTextWhole) {
    C_CAPABLE_DEVICE device(0x1FF);
    settings_.VirtualSmartcardTabFirst = 1;
    with_sheet(&device, [&](C_PROPERTY_SHEET* sheet) {
        // Lets pending layout work finish, as the tab and widget geometry is read next.
        QApplication::processEvents();
        save_screenshot(sheet, "smartcard_sheet_tabs");
        auto* tabs = sheet->findChild<QTabWidget*>();
        ASSERT_NE(tabs, nullptr);
        // Positions count from 0, so the last tab fits when its right edge is below the width: in
        // a bar 400 wide, 399 still fits and 400 does not.
        EXPECT_EQ(tabs->tabBar()->tabRect(tabs->count() - 1).right() < tabs->tabBar()->width(), true)
            << "the last tab lies beyond the sheet's edge";
        for (int i = 0; i < sheet->page_count(); ++i) {
            // Each page is brought to the front before it is measured, so that its widgets are
            // laid out and visible.
            sheet->set_current(i);
            QApplication::processEvents();
            EXPECT_TRUE(clipped_widgets(sheet).empty())
                << sheet->page(i)->title().toStdString() << clipped_text(clipped_widgets(sheet));
        }
    });
}

TEST_F(SmartcardSheet, PasswordsAreMaskedUnlessRevealedAlsoAfterAnEdit) {
    C_CAPABLE_DEVICE device(DEVCAP_SELF_TEST);
    for (uint32_t reveal : {0u, 1u}) {
        settings_.RevealPasswords = reveal;
        // The previous round renamed this entry and changed its password, so it is put back before
        // the next sheet reads it.
        vmk_test::test_devices().entries["AAAA1111"] = {"first pass", "first volume", "one.vmkv"};
        with_sheet(&device, [&](C_PROPERTY_SHEET* sheet) {
            auto* list = child<QTreeWidget>(sheet, 1026);
            // An ASSERT inside the lambda leaves just the lambda; the checks after with_sheet
            // still run.
            ASSERT_EQ(list->topLevelItemCount(), 2);
            // The mask has eight asterisks although "first pass" has ten characters, so it does
            // not give the length away.
            EXPECT_EQ(row(list, 1), (QStringList{"one.vmkv", reveal ? "first pass" : "********", "first volume",
                                                 "AAAA1111"}));
            if (!reveal) save_screenshot(sheet, "smartcard_passwords");
            list->setCurrentItem(list->topLevelItem(1));
            // Has to be set up before the click below: the click does not return until the dialog
            // has closed, so nothing after it could fill the dialog in.
            when_shown("118", [&](QWidget* dialog) {
                if (!reveal) save_screenshot(dialog, "smartcard_entry_dialog");
                // The dialog has two password fields, 1067 for masked and 1070 for revealed entry.
                // The one not in use must be hidden, and the test types into the other.
                EXPECT_EQ(child<QLineEdit>(dialog, reveal ? 1067 : 1070)->isVisible(), false);
                child<QLineEdit>(dialog, reveal ? 1070 : 1067)->setText("new pass");
                child<QLineEdit>(dialog, 1068)->setText("renamed");
                static_cast<QDialog*>(dialog)->accept();
            });
            child<QPushButton>(sheet, 1043)->click();
            EXPECT_EQ(row(list, 1), (QStringList{"one.vmkv", reveal ? "new pass" : "********", "renamed",
                                                 "AAAA1111"}));
        });
        // Looked up after the sheet was cancelled: an accepted edit goes to the device at once and
        // Cancel does not take it back.
        EXPECT_EQ(vmk_test::test_devices().entries["AAAA1111"].password, "new pass");
        EXPECT_EQ(vmk_test::test_devices().entries["AAAA1111"].description, "renamed");
    }
}

TEST_F(SmartcardSheet, DeleteRemovesTheItemOnlyOnceTheDeviceConfirmed) {
    C_CAPABLE_DEVICE device(DEVCAP_SELF_TEST);
    with_sheet(&device, [&](C_PROPERTY_SHEET* sheet) {
        auto* list = child<QTreeWidget>(sheet, 1026);
        list->setCurrentItem(list->topLevelItem(0));
        // Cancel at the question: nothing asked of the device.
        prompts_.choices = {ANSWER_CANCEL};
        child<QPushButton>(sheet, 1044)->click();
        EXPECT_EQ(device.deletes, 0);
        EXPECT_EQ(prompts_.questions.back(), "Delete the smartcard entry for two.vmkv?");

        // The device now refuses the delete, so the row has to stay and the list still counts two.
        vmk_test::test_devices().deletes_fail = true;
        prompts_.choices = {ANSWER_OK};
        child<QPushButton>(sheet, 1044)->click();
        EXPECT_EQ(list->topLevelItemCount(), 2);
        EXPECT_EQ(prompts_.messages.back(), "Unable to delete password entry located on smartcard.");

        vmk_test::test_devices().deletes_fail = false;
        prompts_.choices = {ANSWER_OK};
        child<QPushButton>(sheet, 1044)->click();
        EXPECT_EQ(list->topLevelItemCount(), 1);
        EXPECT_EQ(list->topLevelItem(0)->text(0), "one.vmkv");
        // Holds whichever way the selection falls after the removal: the button is enabled exactly
        // when a row is selected.
        EXPECT_EQ(child<QPushButton>(sheet, 1044)->isEnabled(), !list->selectedItems().isEmpty());
    });
    EXPECT_EQ(vmk_test::test_devices().entries.count("BBBB2222"), 0u);
}

TEST_F(SmartcardSheet, AddChecksTheFileRefusesDuplicatesAndWritesTheEntry) {
    C_CAPABLE_DEVICE device(DEVCAP_SELF_TEST);
    const std::string volume = dir_.path() + "/Work Vol.vmkv";
    vmk_test::make_volume(volume, {});
    const std::string not_volume = dir_.path() + "/plain.vmkv";
    // Has the volume extension but no volume contents, so the refusal must come from reading the
    // file. The temporary stream closes at the end of this statement, so the file is complete
    // before it is picked.
    std::ofstream(not_volume) << std::string(4096, 'x');
    with_sheet(&device, [&](C_PROPERTY_SHEET* sheet) {
        auto* list = child<QTreeWidget>(sheet, 1026);
        prompts_.files = {not_volume};
        child<QPushButton>(sheet, 1045)->click();
        EXPECT_EQ(prompts_.messages.back(), "The selected file was not a Vellumark volume.");

        // A wrong password is asked about; No keeps the dialog, Yes saves it anyway.
        prompts_.files = {volume};
        prompts_.answer = ANSWER_NO;
        std::string serial;
        when_shown("118", [&](QWidget* dialog) {
            save_screenshot(dialog, "smartcard_add_entry");
            // Copied out while the dialog is open, to find the new entry on the device later.
            serial = child<QLineEdit>(dialog, 1069)->text().toStdString();
            EXPECT_EQ(child<QLineEdit>(dialog, 1066)->text(), "Work Vol.vmkv");
            child<QLineEdit>(dialog, 1067)->setText("wrong one");
            static_cast<QDialog*>(dialog)->accept();
            // Still open after accept, because the question about "wrong one" was answered with
            // No.
            EXPECT_TRUE(dialog->isVisible());
            child<QLineEdit>(dialog, 1067)->setText("correct horse");
            static_cast<QDialog*>(dialog)->accept();
        });
        child<QPushButton>(sheet, 1045)->click();
        // Exactly one question: "wrong one" raised it, while "correct horse" opens the volume and
        // passes without asking.
        EXPECT_EQ(prompts_.questions, std::vector<std::string>{WRONG_PASSWORD_QUESTION});
        // Stops here if the dialog did not run: serial would be empty, and the lookups below would
        // add a blank entry under it.
        ASSERT_EQ(serial.size(), 8u);
        ASSERT_EQ(list->topLevelItemCount(), 3);
        EXPECT_EQ(vmk_test::test_devices().entries[serial].password, "correct horse");
        // The entry keeps the file name without its folder.
        EXPECT_EQ(vmk_test::test_devices().entries[serial].volume_file, "Work Vol.vmkv");

        // The same volume again: refused before any dialog.
        prompts_.files = {volume};
        list->setCurrentItem(list->topLevelItem(0));
        child<QPushButton>(sheet, 1045)->click();
        EXPECT_EQ(prompts_.messages.back(), "An entry for this volume already exists. Duplicates are not allowed.");
        EXPECT_EQ(list->topLevelItemCount(), 3);
    });
}

TEST_F(SmartcardSheet, OptionsPageHidesWhatTheDeviceCannotDoAndStoresTheCacheTime) {
    C_CAPABLE_DEVICE bare(DEVCAP_SELF_TEST);
    with_sheet(&bare, [&](C_PROPERTY_SHEET* sheet) {
        sheet->set_current(1);
        EXPECT_FALSE(child<QComboBox>(sheet, 1055)->isVisible());
        EXPECT_FALSE(child<QCheckBox>(sheet, 1053)->isVisible());
    });
    C_CAPABLE_DEVICE full(0x1FF);
    // In seconds: 7200 / 3600 = 2, which the page must show as "2 Hours".
    settings_.PINCacheDelay = 7200;
    bool applied = false;
    // Runs once the sheet's own event loop has started, as show_smartcard_sheet blocks until the
    // sheet closes. with_sheet does not fit here because it cancels, and this test needs OK to
    // store the changes.
    QTimer::singleShot(0, [&] {
        C_PROPERTY_SHEET* sheet = smartcard_sheet();
        sheet->set_current(1);
        auto* cache = child<QComboBox>(sheet, 1055);
        EXPECT_TRUE(cache->isVisible());
        EXPECT_EQ(cache->currentText(), "2 Hours");
        EXPECT_EQ(cache->count(), 9);
        save_screenshot(sheet, "smartcard_options");
        cache->setCurrentIndex(cache->findText("Until Smartcard Removed"));
        child<QCheckBox>(sheet, 1052)->setChecked(true);
        sheet->set_current(2);
        save_screenshot(sheet, "smartcard_tools");
        // With all pages present the order is Passwords 0, Options 1, Tools 2, Library 3, Virtual
        // Smartcard 4, About 5. Page 4 is skipped, as another test takes its picture.
        sheet->set_current(3);
        save_screenshot(sheet, "smartcard_library");
        sheet->set_current(5);
        save_screenshot(sheet, "smartcard_about");
        applied = true;
        sheet->ok_button()->click();
    });
    show_smartcard_sheet(nullptr, &full, settings_, nullptr);
    // Without this, a callback that did not run would show up merely as odd stored values.
    EXPECT_TRUE(applied);
    C_TOKEN_SETTINGS stored(0);
    stored.load();
    // "Until Smartcard Removed" is stored as a delay of 0, and ticking box 1052 as RevealPasswords
    // 1.
    EXPECT_EQ(stored.PINCacheDelay, 0u);
    EXPECT_EQ(stored.RevealPasswords, 1u);
}

TEST_F(SmartcardSheet, ExportDialogChecksThePasswordsInOrder) {
    char password[257] = {};
    C_EXPORT_DIALOG dialog(nullptr, 8, password, sizeof password);
    // Shown without exec, so the test can call accept itself and read from isVisible whether the
    // dialog took the input.
    dialog.show();
    save_screenshot(&dialog, "smartcard_export_dialog");
    // The length is checked first: "short" matches itself but has 5 characters, under the minimum
    // of 8. The second pair is long enough at 13 characters each and differs in the last one.
    const struct {
        const char *one, *two;
        const char* problem;
    } cases[] = {
        {"short", "short", "Passwords must be at least 8 characters long."},
        {"long enough 1", "long enough 2", "Oops! The two passwords do not match."},
    };
    for (const auto& c : cases) {
        child<QLineEdit>(&dialog, 1067)->setText(c.one);
        child<QLineEdit>(&dialog, 1073)->setText(c.two);
        dialog.accept();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(prompts_.messages.back(), c.problem);
    }
    // Choosing export without a password turns the checks off: the fields still hold the
    // mismatched pair from the last case, yet accept now closes the dialog.
    child<QRadioButton>(&dialog, 1100)->setChecked(true);
    EXPECT_FALSE(child<QLineEdit>(&dialog, 1067)->isEnabled());
    dialog.accept();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_STREQ(password, "");
    EXPECT_EQ(child<QLabel>(&dialog, 1103)->text(), "Minimum 8 characters.");
    // A minimum of 1 must give the singular "character" in the hint.
    C_EXPORT_DIALOG one(nullptr, 1, password, sizeof password);
    EXPECT_EQ(child<QLabel>(&one, 1103)->text(), "Minimum 1 character.");
    one.show();
    save_screenshot(&one, "smartcard_export_dialog_one_character");
}

TEST_F(SmartcardSheet, ExportThenImportThroughTheirDialogs) {
    C_CAPABLE_DEVICE device(DEVCAP_SELF_TEST);
    // A copy, since the device's entries are cleared further down; its size is what the import has
    // to bring back.
    const auto before = vmk_test::test_devices().entries;
    when_shown("120", [](QWidget* dialog) {
        child<QLineEdit>(dialog, 1067)->setText("backup-pw-1");
        child<QLineEdit>(dialog, 1073)->setText("backup-pw-1");
        static_cast<QDialog*>(dialog)->accept();
    });
    // Picked without an extension, so the export has to write backup.smart.
    prompts_.files = {dir_.path() + "/backup"};
    EXPECT_TRUE(run_export(nullptr, &device, 6));
    const std::string file = dir_.path() + "/backup.smart";
    ASSERT_TRUE(std::filesystem::exists(file)) << "the extension is added";
    EXPECT_EQ(prompts_.messages.back(), "Export completed successfully.");

    // The same name again: No at the overwrite question leaves the file alone.
    const auto stamp = std::filesystem::last_write_time(file);
    when_shown("120", [](QWidget* dialog) {
        child<QRadioButton>(dialog, 1100)->setChecked(true);
        static_cast<QDialog*>(dialog)->accept();
    });
    prompts_.files = {file};
    prompts_.answer = ANSWER_NO;
    EXPECT_FALSE(run_export(nullptr, &device, 6));
    EXPECT_EQ(prompts_.questions.back(), FILE_EXISTS_QUESTION);
    EXPECT_EQ(std::filesystem::last_write_time(file), stamp);

    // The device now holds one entry that the backup lacks. Merging would end with three entries,
    // erasing first ends with two, so the size check below tells them apart.
    vmk_test::test_devices().entries.clear();
    vmk_test::test_devices().entries["ZZZZ0000"] = {"only here", "", "z.vmkv"};
    when_shown("121", [](QWidget* dialog) {
        save_screenshot(dialog, "smartcard_import_dialog");
        child<QLineEdit>(dialog, 1067)->setText("backup-pw-1");
        // Box 1074 asks for the existing entries to be erased before the import.
        child<QCheckBox>(dialog, 1074)->setChecked(true);
        static_cast<QDialog*>(dialog)->accept();
    });
    prompts_.files = {file};
    EXPECT_TRUE(run_import(nullptr, &device));
    EXPECT_EQ(prompts_.messages.back(), "Import completed successfully.");
    EXPECT_EQ(vmk_test::test_devices().entries.size(), before.size());
    EXPECT_EQ(vmk_test::test_devices().entries.count("ZZZZ0000"), 0u) << "erased first";
    EXPECT_EQ(vmk_test::test_devices().entries["AAAA1111"].password, "first pass");
}

TEST(ExportNames, ADotOnlyInTheLastPartKeepsTheName) {
    EXPECT_EQ(with_default_extension("/home/a.b/list", ".smart"), "/home/a.b/list.smart");
    EXPECT_EQ(with_default_extension("/home/ann/list.bak", ".xml"), "/home/ann/list.bak");
    EXPECT_EQ(with_default_extension("list", ".xml"), "list.xml");
}

}  // namespace
