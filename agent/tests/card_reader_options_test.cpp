// The Options page with the card reader as the security device, against a test logon
// manager on a private session bus: the reader is listed under the manager's own title,
// its "Options..." button is enabled, and the button opens the Smartcard Properties sheet
// for the reader.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>

#include <filesystem>

#include "agent/command_window.h"
#include "agent/options_sheet.h"
#include "agent/tests/agent_test_support.h"
#include "agent/tray_settings.h"
#include "engine/devices/security_device.h"
#include "engine/devices/sphinx_device.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "ui/property_sheet.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkopen/tests/fake_driver.h"

using vmk_test::ScopedEnv;
using vmk_test::TempDir;

namespace {

// Starts a stub logon manager on the session bus, names it in a temporary machine configuration,
// and then checks the Tools and Options sheet from a timer callback. The callback is needed
// because showing the sheet returns only after it has been closed. The fixture's constructor
// prepares folders and settings, SetUp starts the stub and builds the command window, and TearDown
// undoes SetUp in reverse. The bus name must be the same in the setting, in the stub's argument
// and in the wait for its registration.
constexpr char k_bus_name[] = "org.vellumark.test.LogonManager";
constexpr char k_reader_title[] = "Reader Logon 3";

class CardReaderOptions : public ::testing::Test {
protected:
    CardReaderOptions()
        : config_("VELLUMARK_CONFIG_HOME", (dir_.path() + "/config").c_str()),
          xdg_("XDG_CONFIG_HOME", (dir_.path() + "/xdg").c_str()),
          machine_("VELLUMARK_MACHINE_CONFIG", (dir_.path() + "/machine").c_str()),
          drives_("VELLUMARK_DRIVES_ROOT", (dir_.path() + "/drives").c_str()) {
        ensure_test_app();
        for (const char* d : {"/config", "/machine", "/drives", "/xdg", "/agent"})
            std::filesystem::create_directories(dir_.path() + d);
        // Written only after the environment members are set, since these point the configuration
        // into the temporary folder.
        SettingsStore machine(SettingsHive::machine);
        machine.write_text(LOGON_MANAGER_KEY, LOGON_MANAGER_BUS_VALUE, k_bus_name);
        machine.write_text(LOGON_MANAGER_TITLE_KEY, LOGON_MANAGER_TITLE_VALUE, k_reader_title);
    }
    void SetUp() override {
        // A skip here ends SetUp early, but TearDown still runs, so it has to cope with an empty
        // window_ and a process that was not started.
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
        manager_.start(LOGON_MANAGER_STUB, {k_bus_name});
        // Starting the process returns before the stub has claimed its name, so the test waits
        // until the bus lists it.
        ASSERT_TRUE(vmk_test::eventually([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(k_bus_name).value();
        }));
        set_prompter(&prompts_);
        window_ = std::make_unique<C_COMMAND_WINDOW>(&driver_, &settings_);
        window_->set_agent_folder(dir_.path() + "/agent");
    }
    void TearDown() override {
        window_.reset();
        set_prompter(nullptr);
        manager_.kill();
        manager_.waitForFinished();
    }

    // dir_ is declared first because the environment values below are built from its path; window_
    // comes last, after the driver and settings it is given pointers to.
    TempDir dir_;
    ScopedEnv config_, xdg_, machine_, drives_;
    QProcess manager_;
    C_RECORDING_PROMPTER prompts_;
    C_FAKE_DRIVER driver_;
    S_TRAY_SETTINGS settings_;
    std::unique_ptr<C_COMMAND_WINDOW> window_;
};

TEST_F(CardReaderOptions, ChosenReaderOffersItsOptionsSheet) {
    settings_.external_security_device = std::to_string(DEVICE_SPHINX);
    SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", std::to_string(DEVICE_SPHINX));
    bool acted = false, sheet_shown = false;
    // Queued before the sheet opens, to run inside the sheet's own event loop. A failed ASSERT
    // leaves just this lambda, and acted then stays false.
    QTimer::singleShot(0, [&] {
        C_PROPERTY_SHEET* sheet = tools_and_options_sheet();
        ASSERT_NE(sheet, nullptr);
        sheet->set_current(3);
        auto* devices = child<QComboBox>(sheet, 1039);
        EXPECT_EQ(devices->currentText(), k_reader_title);
        EXPECT_EQ(devices->currentData().toInt(), DEVICE_SPHINX);
        auto* options = child<QPushButton>(sheet, 1041);
        EXPECT_TRUE(options->isEnabled());
        save_screenshot(sheet, "tools_options_card_reader");
        // Disabled and back: the button follows the selection.
        devices->setCurrentIndex(devices->findData(0));
        EXPECT_FALSE(options->isEnabled());
        devices->setCurrentIndex(devices->findData(DEVICE_SPHINX));
        EXPECT_TRUE(options->isEnabled());
        // Registered before the click, so that the reader's sheet is noticed and cancelled as it
        // comes up.
        when_shown("SmartcardProperties", [&](QWidget* shown) {
            sheet_shown = true;
            static_cast<C_PROPERTY_SHEET*>(shown)->reject();
        });
        options->click();
        acted = true;
        sheet->reject();
    });
    show_tools_and_options(window_.get(), settings_);
    EXPECT_TRUE(acted);
    EXPECT_TRUE(sheet_shown);
}

}  // namespace
