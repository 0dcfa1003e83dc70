// The Tools and Options sheet against a scripted driver and the test security devices:
// what each page shows, what Apply stores, the command lines the pages start, the
// refill on device changes and the start at log-on file.
#include <gtest/gtest.h>

#include <cstring>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "ui/tests/clipped_widgets.h"
#include "agent/agent_messages.h"
#include "agent/command_window.h"
#include "agent/options_sheet.h"
#include "engine/driver/device_protocol.h"
#include "agent/tests/agent_test_support.h"
#include "agent/tray_settings.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "platform/files/file_names.h"
#include "platform/processes/program_names.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkopen/tests/fake_driver.h"

using vmk_test::ScopedEnv;
using vmk_test::TempDir;

namespace {

// Runs the real Tools and Options sheet from a command window and looks at it from inside a timer
// callback, since showing the sheet blocks until it is closed. with_sheet queues the callback,
// turns to a page and ends the sheet by OK or by cancel. Afterwards the tests compare the settings
// record, the user store and the recorded command lines. This scripted driver supplies the version
// and the open volumes that the pages show, and tests change its fields between sheets or while
// one is up.
class C_VERSIONED_DRIVER : public C_FAKE_DRIVER {
public:
    int get_version(uint16_t* words) override {
        // 0 means that no driver answered; the words are then left untouched, and the About page
        // says that the driver is not loaded.
        if (!loaded) return 0;
        // Shown as "v3.03.088": the last two words come first and the first word comes last.
        const uint16_t answer[4] = {88, 0, 3, 3};
        for (int i = 0; i < 4; ++i) words[i] = answer[i];
        return 1;
    }
    VOLUME_ERROR get_volume_file(char* buffer, size_t size, char letter) override {
        // A failed lookup leaves the buffer unwritten, so the caller has to go by the result.
        if (letter == failing) return VE_NOT_OPEN;
        std::snprintf(buffer, size, "/home/Ann/Vols/%c Work.VMKV", letter);
        return VE_SUCCESS;
    }
    bool loaded = true;
    char failing = 0;
};

// Reads one column from top to bottom, so that a comparison covers the order of the rows as well.
QStringList column(QTreeWidget* list, int col) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(col);
    return out;
}

// Writes each entry as "text=data", for example "Disabled=0", because two devices can have the
// same text and differ only in their data.
QStringList items(QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i) + "=" + box->itemData(i).toString();
    return out;
}

class OptionsSheet : public ::testing::Test {
protected:
    OptionsSheet()
        : config_("VELLUMARK_CONFIG_HOME", (dir_.path() + "/config").c_str()),
          xdg_("XDG_CONFIG_HOME", (dir_.path() + "/xdg").c_str()),
          xdg_dirs_("XDG_CONFIG_DIRS", (dir_.path() + "/shared").c_str()),
          machine_("VELLUMARK_MACHINE_CONFIG", (dir_.path() + "/machine").c_str()),
          drives_("VELLUMARK_DRIVES_ROOT", (dir_.path() + "/drives").c_str()) {
        // The application must exist before the window, which is a widget, is built.
        ensure_test_app();
        for (const char* d : {"/config", "/machine", "/drives", "/xdg", "/agent"})
            std::filesystem::create_directories(dir_.path() + d);
        set_prompter(&prompts_);
        window_ = std::make_unique<C_COMMAND_WINDOW>(&driver_, &settings_);
        window_->set_agent_folder(dir_.path() + "/agent");
        window_->set_program_runner([this](const std::string& p, const std::string& l) { runs_.push_back({p, l}); });
    }
    ~OptionsSheet() override {
        // Destroyed here, while the prompter, the driver and runs_ that it refers to are still
        // there.
        window_.reset();
        set_prompter(nullptr);
    }

    // Runs the sheet; act sees it on the page given, and then it is cancelled (or ended
    // with OK when act asks for it).
    void with_sheet(int page, const std::function<void(C_PROPERTY_SHEET*)>& act, bool ok = false) {
        bool acted = false;
        // Must be queued before the sheet is shown below, and then runs inside the sheet's event
        // loop. A failed ASSERT in act leaves just act, so the sheet is still closed here and the
        // test cannot hang on it.
        QTimer::singleShot(0, [&] {
            C_PROPERTY_SHEET* sheet = tools_and_options_sheet();
            ASSERT_NE(sheet, nullptr);
            sheet->set_current(page);
            act(sheet);
            acted = true;
            if (ok)
                sheet->ok_button()->click();
            else
                sheet->reject();
        });
        // OK applies: the settings are to be stored; a cancel with nothing applied stores nothing.
        EXPECT_EQ(show_tools_and_options(window_.get(), settings_), ok);
        // Catches a callback that never ran or that stopped because there was no sheet.
        EXPECT_TRUE(acted);
        // Once closed, the sheet is no longer known, so the next call builds a new one instead of
        // bringing the old one forward.
        EXPECT_EQ(tools_and_options_sheet(), nullptr);
    }

    // Members are built in this order: the folder before the environment values made from its
    // path, and the driver and settings before the window that is given pointers to them.
    TempDir dir_;
    ScopedEnv config_, xdg_, xdg_dirs_, machine_, drives_;
    C_RECORDING_PROMPTER prompts_;
    C_VERSIONED_DRIVER driver_;
    S_TRAY_SETTINGS settings_;
    std::unique_ptr<C_COMMAND_WINDOW> window_;
    std::vector<S_RUN> runs_;
};

TEST_F(OptionsSheet, PrimaryVolumePageOffersDToZAndApplyStoresItsChoices) {
    settings_.map_primary_drive = 7;  // G
    settings_.map_primary_filepath = dir_.path() + "/a.vmkv";
    // The file has to exist; for a missing one the page may take the stored value instead, as the
    // next test shows.
    vmk_test::write_file(settings_.map_primary_filepath, "x");
    with_sheet(0, [&](C_PROPERTY_SHEET* sheet) {
        auto* drives = child<QComboBox>(sheet, 1006);
        // "Any" and the 23 letters from D to Z make 24 entries.
        ASSERT_EQ(drives->count(), 24);
        EXPECT_EQ(drives->itemText(0), "Any");
        EXPECT_EQ(drives->itemText(1), "D");
        EXPECT_EQ(drives->itemText(23), "Z");
        for (const char* never : {"A", "B", "C"}) EXPECT_EQ(drives->findText(never), -1) << never;
        EXPECT_EQ(drives->currentText(), "G");
        EXPECT_EQ(child<QLineEdit>(sheet, 1003)->text().toStdString(), settings_.map_primary_filepath);
        save_screenshot(sheet, "tools_primary_volume");
        drives->setCurrentIndex(drives->findText("Z"));
        child<QCheckBox>(sheet, 1027)->setChecked(true);
        child<QLineEdit>(sheet, 1003)->setText("/home/ann/other.vmkv");
        EXPECT_TRUE(sheet->apply_button()->isEnabled());
    }, true);
    // The record counts letters from A as 1, so Z is stored as 26, just as the 7 at the start was
    // shown as G.
    EXPECT_EQ(settings_.map_primary_drive, 26u);
    EXPECT_EQ(settings_.map_primary_on_startup, 1u);
    EXPECT_EQ(settings_.map_primary_filepath, "/home/ann/other.vmkv");
}

// What the page takes from the stored value when the record's file is missing: a file in
// a drive folder even when absent (its volume is simply not open), any other only when
// it exists.
TEST_F(OptionsSheet, StoredPrimaryVolumeIsTakenOnlyWhenUsable) {
    const std::string existing = dir_.path() + "/here.vmkv";
    vmk_test::write_file(existing, "x");
    // "/drives/F/inner.vmkv" is accepted although no such file exists, because it lies in a drive
    // folder. "/drives-old" begins with the same characters but is another folder, so comparing
    // the beginning of the text alone would wrongly accept it.
    const struct {
        std::string stored;
        bool taken;
    } cases[] = {
        {existing, true},
        {dir_.path() + "/gone.vmkv", false},
        {dir_.path() + "/drives/F/inner.vmkv", true},
        {dir_.path() + "/drives-old/F/inner.vmkv", false},
        {"/a.v", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usable_stored_primary(c.stored), c.taken) << c.stored;
        // This file is never created, which makes the page turn to the stored value. If that is
        // not usable either, the page goes on showing the record's own path.
        settings_.map_primary_filepath = dir_.path() + "/missing.vmkv";
        SettingsStore(SettingsHive::user).write_text(TRAY_SETTINGS_KEY, "MapPrimaryFilepath", c.stored);
        with_sheet(0, [&](C_PROPERTY_SHEET* sheet) {
            EXPECT_EQ(child<QLineEdit>(sheet, 1003)->text().toStdString(),
                      c.taken ? c.stored : dir_.path() + "/missing.vmkv")
                << c.stored;
        });
    }
}

TEST_F(OptionsSheet, OpenVolumesListsDrivesRefillsOnDeviceChangesAndItsMenuCloses) {
    driver_.open_letters = "FK";
    driver_.failing = 'K';
    // Neither value is shown on this page, but both must turn up in the command line of Close, as
    // /sound=0 and /force=1.
    settings_.map_dlg_sound = 0;
    settings_.unmap_force = 1;
    with_sheet(1, [&](C_PROPERTY_SHEET* sheet) {
        auto* list = child<QTreeWidget>(sheet, 1026);
        EXPECT_EQ(column(list, 0), (QStringList{"F:", "K:"}));
        // The path as it is: a lower-cased one would name another file.
        EXPECT_EQ(column(list, 1), (QStringList{"/home/Ann/Vols/F Work.VMKV", "Lookup error"}));
        save_screenshot(sheet, "tools_open_volumes");

        // The driver reports M from here on, but the list must stay at two rows until a message
        // that calls for a refill arrives.
        driver_.open_letters = "FKM";
        window_->handle(WM_DEVICECHANGE_MESSAGE, DBT_DEVICEREMOVEPENDING, 0);
        deliver_posts();
        EXPECT_EQ(list->topLevelItemCount(), 2) << "only arrivals and removals refill";
        window_->handle(WM_DEVICECHANGE_MESSAGE, DBT_DEVICEARRIVAL, 0);
        deliver_posts();
        EXPECT_EQ(column(list, 0), (QStringList{"F:", "K:", "M:"}));

        // Close on the second item, then Close All on the first.
        for (int downs : {2, 3}) {
            // Registered before the menu is asked for, since the menu waits for a choice. Two
            // steps down reach Close and three reach Close All.
            when_shown("112", [downs](QWidget* menu) {
                for (int i = 0; i < downs; ++i) QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Return);
            });
            // The position tells the sheet which row is meant: K's row for Close, whose line must
            // name K:, and F's row for Close All, whose line names no drive.
            const QRect at = list->visualItemRect(list->topLevelItem(downs == 2 ? 1 : 0));
            emit list->customContextMenuRequested(at.center());
        }
    });
    const std::string vmkopen = dir_.path() + "/agent/vmkopen";
    EXPECT_EQ(runs_, (std::vector<S_RUN>{{vmkopen, " /unmap=K: /sound=0 /force=1 /go "}, {vmkopen, CLOSE_ALL_LINE}}));
}

TEST_F(OptionsSheet, ToolsStartEachUtilityWithTheSheetsWindow) {
    // Kept outside the callback because the expected lines are built after the sheet and its
    // window are gone.
    std::string window_id;
    with_sheet(2, [&](C_PROPERTY_SHEET* sheet) {
        window_id = std::to_string(static_cast<unsigned long>(sheet->winId()));
        save_screenshot(sheet, "tools_tools");
        // Each utility has a picture of its own.
        std::vector<QImage> pictures;
        for (int id : {1015, 1016, 1017, 1019, 1018}) {
            const QToolButton* button = child<QToolButton>(sheet, id);
            const QImage picture = button->icon().pixmap(button->iconSize()).toImage();
            EXPECT_FALSE(picture.isNull()) << id;
            // Compares with all the pictures seen so far, so two equal ones are found wherever
            // they stand in the row.
            for (const QImage& other : pictures) EXPECT_NE(picture, other) << id;
            pictures.push_back(picture);
        }
        // The order of these ids is the order of the programs expected below, from vmkrekey to
        // vmkwatch.
        for (int id : {1015, 1016, 1017, 1019, 1018}) child<QToolButton>(sheet, id)->click();
        EXPECT_EQ(child<QLabel>(sheet, 1020)->text(), "Change Volume Password");
    });
    const std::string folder = dir_.path() + "/agent/";
    const std::string line = " /window=" + window_id;
    EXPECT_EQ(runs_, (std::vector<S_RUN>{{folder + "vmkrekey", line},
                                         {folder + "vmkresize", line},
                                         {folder + "vmkinfo", line},
                                         {folder + "vmkmake", line},
                                         {folder + "vmkwatch", line}}));
}

// The device list from the test kinds: the library (4) and the virtual card (5) cannot be
// found automatically, every other kind can.
TEST_F(OptionsSheet, OptionsPageListsDevicesAndStoresTheChoice) {
    vmk_test::TestDevices devices;
    // With only kind 4 present the automatic entry is offered, with data 1. With 3 and 6 it is
    // not, so a stored AUTODETECT matches no entry and nothing is selected. An empty choice leaves
    // the selection alone, and OK must then keep the stored 6. Data 0 is saved as DISABLED and 1
    // as AUTODETECT, while other kinds are saved by their number.
    const struct {
        std::vector<int> present;
        std::string stored;
        QStringList items;
        QString selected;
        std::string chosen;  // the item picked before OK, by its data
        std::string saved;
    } cases[] = {
        {{4}, "AUTODETECT", {"Disabled=0", QString(AUTODETECT_ITEM_TEXT) + "=1", "Test device=4"},
         AUTODETECT_ITEM_TEXT, "4", "4"},
        {{3, 6}, "AUTODETECT", {"Disabled=0", "Test device=3", "Test device=6"}, "", "0", "DISABLED"},
        {{3, 6}, "6", {"Disabled=0", "Test device=3", "Test device=6"}, "Test device", "", "6"},
        {{4}, "DISABLED", {"Disabled=0", QString(AUTODETECT_ITEM_TEXT) + "=1", "Test device=4"}, "Disabled", "1",
         "AUTODETECT"},
    };
    for (const auto& c : cases) {
        vmk_test::test_devices().present_types = c.present;
        settings_.external_security_device = c.stored;
        // Set back to 1 in each round, because the previous round cleared it and the check after
        // OK would pass without the box doing anything.
        settings_.map_dlg_sound = 1;
        SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", c.stored);
        with_sheet(3, [&](C_PROPERTY_SHEET* sheet) {
            auto* list = child<QComboBox>(sheet, 1039);
            EXPECT_EQ(items(list), c.items) << c.stored;
            EXPECT_EQ(list->currentText(), c.selected) << c.stored;
            if (c.present == std::vector<int>{4} && c.stored == "AUTODETECT") save_screenshot(sheet, "tools_options");
            // The longest choice shows whole.
            EXPECT_TRUE(clipped_widgets(sheet).empty()) << clipped_text(clipped_widgets(sheet));
            child<QCheckBox>(sheet, 1012)->setChecked(false);
            // Found by data and not by place or text: kinds 3 and 6 are both called "Test device".
            if (!c.chosen.empty()) list->setCurrentIndex(list->findData(std::stoi(c.chosen)));
            // The test kinds have no options of their own.
            EXPECT_FALSE(child<QPushButton>(sheet, 1041)->isEnabled());
        }, true);
        EXPECT_EQ(settings_.external_security_device, c.saved) << c.stored;
        EXPECT_EQ(settings_.map_dlg_sound, 0u);
        std::string stored;
        // Read from the store as well as from the record, because the device choice is written by
        // the sheet itself and not left to its caller.
        SettingsStore(SettingsHive::user).read_text(k_settings_root, "ExternalSecurityDevice", &stored);
        EXPECT_EQ(stored, c.saved) << "saved by Apply";
    }
}

TEST(DriverState, VersionWordsAndTheMissingDriver) {
    // The second word is not part of the text, so even 0xFFFF leaves no trace. The third is
    // written as it is, the fourth with two digits and the first with three, which gives 3, 03 and
    // 088.
    const uint16_t words[4] = {88, 0xFFFF, 3, 3};
    EXPECT_EQ(driver_state_text(true, words), "Driver Loaded, v3.03.088");
    EXPECT_EQ(driver_state_text(false, words), "(Driver Not Loaded)");
    // The sheet's product line names the version the driver built with it reports.
    EXPECT_EQ("Driver Loaded, v" + std::string(PRODUCT_TITLE_TEXT).substr(std::strlen("Vellumark for Linux, version ")),
              driver_state_text(true, VDISK_VERSION_WORDS));
}

TEST_F(OptionsSheet, AboutShowsTheDriverAndTheStartAtLogOn) {
    // The person's entry lies under XDG_CONFIG_HOME and the shared one under XDG_CONFIG_DIRS; the
    // fixture points both into the temporary folder.
    const std::string own = dir_.path() + "/xdg/autostart/VellumarkSystemTray.desktop";
    const std::string shared = dir_.path() + "/shared/autostart/VellumarkSystemTray.desktop";
    EXPECT_EQ(autostart_file(), own);
    // Needs desktop-file-validate on the PATH; its exit status is 0 for an acceptable entry.
    auto valid = [](const std::string& file) {
        return std::system(("desktop-file-validate '" + file + "'").c_str()) == 0;
    };
    // Without a shared entry the box writes and removes the person's own entry; with the
    // one an installation for every user wrote, it shows ticked, and clearing it hides that
    // entry for this person only.
    for (bool with_shared : {false, true}) {
        SCOPED_TRACE(with_shared ? "shared entry" : "own entry only");
        // Each round starts without an entry of the person's own, so the box first shows what the
        // shared folder alone brings about.
        std::filesystem::remove_all(dir_.path() + "/xdg/autostart");
        if (with_shared) {
            std::filesystem::create_directories(dir_.path() + "/shared/autostart");
            vmk_test::write_file(shared, "[Desktop Entry]\nType=Application\nName=Vellumark\n"
                                         "Exec=/opt/vellumark/vmkagent /winstart\n");
        }
        // The first step is always a change from the starting state: on and then off without a
        // shared entry, off and then on with one.
        for (bool on : {!with_shared, with_shared}) {
            with_sheet(4, [&](C_PROPERTY_SHEET* sheet) {
                EXPECT_EQ(child<QLabel>(sheet, 1025)->text(), "Driver Loaded, v3.03.088");
                EXPECT_FALSE(child<QLabel>(sheet, 1113)->isVisible()) << "no brand group";
                auto* box = child<QCheckBox>(sheet, 1000);
                EXPECT_EQ(box->text(), "&Run this system tray utility automatically each time you log in.");
                // Before the click the box must show the opposite of the state wanted, which also
                // proves that the previous step was read back correctly by a new sheet.
                EXPECT_EQ(box->isChecked(), !on);
                if (on && !with_shared) save_screenshot(sheet, "tools_about");
                box->click();
            }, true);
            EXPECT_EQ(starts_at_logon(), on);
            if (with_shared) {
                EXPECT_TRUE(std::filesystem::exists(shared)) << "the shared entry is never touched";
                // With a shared entry the meaning turns round: the person's file exists while the
                // start is off, and ticking the box again removes it.
                EXPECT_EQ(std::filesystem::exists(own), !on) << "only the override is the person's";
            } else {
                EXPECT_EQ(std::filesystem::exists(own), on);
            }
            if (std::filesystem::exists(own)) {
                const std::string text = vmk_test::read_file(own);
                EXPECT_NE(text.find("Exec=" + installation_directory() + "/vmkagent /winstart\n"), std::string::npos)
                    << text;
                // Only the file that overrides a shared entry is marked hidden; an entry that does
                // start the agent must not carry the mark.
                EXPECT_EQ(text.find("Hidden=true") != std::string::npos, with_shared) << text;
                EXPECT_TRUE(valid(own));
            }
        }
    }
    driver_.loaded = false;
    with_sheet(4, [&](C_PROPERTY_SHEET* sheet) {
        EXPECT_EQ(child<QLabel>(sheet, 1025)->text(), "(Driver Not Loaded)");
    });
}

TEST_F(OptionsSheet, ASecondRequestWhileShowingBringsTheSameSheetForward) {
    // The hook leads the Options command back to the real sheet, so the command below asks for it
    // a second time while the first is still up.
    C_COMMAND_WINDOW::set_options_sheet_hook(
        [this](QWidget*, S_TRAY_SETTINGS& shown) { return show_tools_and_options(window_.get(), shown); });
    int sheets = 0;
    with_sheet(0, [&](C_PROPERTY_SHEET* sheet) {
        // Called from inside the first sheet's event loop. A second sheet would wait here to be
        // closed and hold up the rest of the callback.
        window_->command(ID_TRAY_OPTIONS);  // returns at once
        // Counts the visible windows themselves, since tools_and_options_sheet() names one sheet
        // and could not reveal a second.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "ToolsAndOptions" && w->isVisible()) ++sheets;
        EXPECT_EQ(tools_and_options_sheet(), sheet);
    });
    EXPECT_EQ(sheets, 1);
    // The hook is static and captures this fixture, so it must be gone before the fixture is.
    C_COMMAND_WINDOW::set_options_sheet_hook(nullptr);
}

}  // namespace
