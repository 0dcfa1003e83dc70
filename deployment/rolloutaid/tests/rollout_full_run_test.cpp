// The whole wizard over the setup package this build makes, with the real installer
// customiser: the custom package it leaves, and a failed run that leaves none.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <memory>

#include "deployment/deployment_job.h"
#include "deployment/gatekeeper.h"
#include "deployment/rolloutaid/rollout_wizard.h"
#include "deployment/rolloutaid/tests/rollout_test_support.h"
#include "platform/desktop/resource_file.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/job_context.h"
#include "ui/tests/ui_test_support.h"

namespace {

namespace fs = std::filesystem;

using rollout_test::turn_until;

// Built from the whole byte range, so zero bytes inside or at the end are kept and count in
// comparisons. An absent entry and a failed read both give "(missing)", which then shows up in the
// failed expectation.
std::string resource_text(const ResourceFile& file, const char* name) {
    const RESOURCE_ENTRY* entry = file.find(k_resource_type_rcdata, name);
    std::vector<uint8_t> data;
    if (!entry || file.read(*entry, &data) != 0) return "(missing)";
    return std::string(data.begin(), data.end());
}

class RolloutFullRun : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        // Static, so that it is made once and outlives each test; the global pointer set from it
        // is not cleared in TearDown.
        static C_APP_ENV env("");
        e_app_env = &env;
        // Both settings files are moved into the temporary folder before anything reads or writes
        // a setting, so the test leaves the real ones alone.
        setenv("VELLUMARK_MACHINE_CONFIG", (temp_ / "machine.reg").c_str(), 1);
        setenv("VELLUMARK_CONFIG_HOME", (temp_ / "user").c_str(), 1);
        // sudo and pkexec set these to the id of the calling user. Clearing them makes a run
        // started through either behave like a plain one.
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
        // The installation the package was made from: its stamped library and programs.
        install_ = temp_ / "install";
        fs::create_directories(install_);
        for (const char* name : {"libvmkcore.so", "vmkopen", "vmkagent"})
            fs::copy_file(std::string(STAGE_DIR) + "/" + name, install_ + "/" + name);
        // Points the machine setting at the copied programs, so that the choices find an
        // installation in the temporary folder.
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, "Directory", install_.c_str()), 0);
        set_deployment_program_folder(install_);
        brand_ = temp_ / "Field.brand";
        // A real brand file, as the password reset page is given its path during the walk.
        C_BRAND_FILE brand;
        ASSERT_EQ(brand.create("Field", "Admin#Password1", "Call IT", "Recoverable.", ""), BRAND_SUCCESS);
        ASSERT_EQ(brand.write_file(brand_.c_str()), BRAND_SUCCESS);
        output_ = temp_ / "field-setup";
    }
    void TearDown() override {
        // Torn down against the direction of the pointers: the wizard refers to the state and the
        // state to the choices. The choices are saved as they are destroyed, so this also has to
        // come before the settings variables are unset.
        wizard_.reset();
        state_.reset();
        choices_.reset();
        set_deployment_program_folder("");
        unsetenv("VELLUMARK_MACHINE_CONFIG");
        unsetenv("VELLUMARK_CONFIG_HOME");
    }

    // Built at first use, which lets a test prepare its files beforehand. System calls not set
    // here stay empty, and the wizard skips them.
    C_ROLLOUT_WIZARD& wizard() {
        if (!wizard_) {
            choices_ = std::make_unique<C_ROLLOUT_CHOICES>();
            ROLLOUT_SYSTEM system;
            system.administrator = [] { return true; };
            system.volumes_open = [] { return false; };
            system.restart_agent = [this] { ++agent_restarts_; };
            state_ = std::make_unique<C_ROLLOUT_STATE>(choices_.get(), system);
            state_->job = rollout_job(choices_.get());
            // No pauses between the worker's reports and a short wait before the final page keep
            // the test quick.
            state_->job_sleep = [](int) {};
            state_->final_page_delay_ms = 10;
            wizard_.reset(make_rollout_wizard(state_.get()));
            // Needed even in a test, since next() ignores a button that is not visible.
            wizard_->show();
        }
        return *wizard_;
    }
    QWidget* page(int id) { return wizard().page(id); }
    // Changes the control alone; the text reaches the settings when the wizard next stores that
    // page.
    void type(int page_id, int id, const std::string& text) {
        control<QLineEdit>(page(page_id), id)->setText(QString::fromStdString(text));
    }
    void tick(int page_id, int id) { control<QAbstractButton>(page(page_id), id)->setChecked(true); }
    // Returns the page that is current afterwards, so a refused check shows up as the same id
    // twice in the walk.
    int next() {
        wizard().next();
        return wizard().current_id();
    }

    // Welcome to Ready with the choices of a field installation; the pages in order.
    std::vector<int> walk(const std::string& welcome_file) {
        // Starts with the welcome page, so the result holds one entry more than there are steps.
        std::vector<int> seen{wizard().current_id()};
        auto go = [&] { seen.push_back(next()); };
        go();  // 146
        go();  // 131
        type(PAGE_FILES, 1004, SETUP_PACKAGE);
        type(PAGE_FILES, 1006, output_);
        go();
        type(PAGE_WINDOW_TITLE, 1020, "Field Vellumark Setup");
        // The pages passed without typing, such as 145 and 136, keep the values they were loaded
        // with.
        go();  // 145
        go();  // 136
        go();  // 135
        type(PAGE_DIRECTORY, 1013, "/opt/field-vellumark");
        go();  // 134
        type(PAGE_MENU, 1009, "Field Tools");
        go();  // 142
        type(PAGE_CREATE_VOLUME, 1026, "/size=\"8MB\"");
        go();  // 132
        tick(PAGE_PASSWORD_RESET, 1022);
        type(PAGE_PASSWORD_RESET, 1007, brand_);
        go();  // 152
        go();  // 140: build a configuration file
        go();  // 147
        go();  // 148
        go();  // 149
        go();  // 150
        go();  // 139
        if (!welcome_file.empty()) {
            tick(PAGE_WELCOME_TEXT, 1023);
            type(PAGE_WELCOME_TEXT, 1024, welcome_file);
        }
        go();  // 141
        go();  // 137
        tick(PAGE_INSTALL_PASSWORD, 1019);
        // The same password goes into both fields of the page.
        type(PAGE_INSTALL_PASSWORD, 1017, "Install Pass 9");
        type(PAGE_INSTALL_PASSWORD, 1018, "Install Pass 9");
        go();  // 138
        return seen;
    }

    vmk_test::TempDir temp_;
    std::string install_, brand_, output_;
    int agent_restarts_ = 0;
    C_RECORDING_PROMPTER prompter_;
    std::unique_ptr<C_ROLLOUT_CHOICES> choices_;
    std::unique_ptr<C_ROLLOUT_STATE> state_;
    std::unique_ptr<C_ROLLOUT_WIZARD> wizard_;
};

TEST_F(RolloutFullRun, AFullRunMakesACustomPackage) {
    // Read before the run, to be compared byte for byte once the custom package exists.
    const std::string original = vmk_test::read_file(SETUP_PACKAGE);
    const std::string welcome = temp_ / "welcome.mht";
    vmk_test::write_file(welcome, "Welcome to Field Vellumark.\n");
    EXPECT_EQ(walk(welcome), (std::vector<int>{130, 146, 131, 133, 145, 136, 135, 134, 142, 132,
                                               152, 140, 147, 148, 149, 150, 139, 141, 137, 138}));
    // A message here means that a page refused something on the way; its text is printed to tell
    // which check it was.
    ASSERT_TRUE(prompter_.messages.empty()) << prompter_.messages[0];
    ASSERT_EQ(next(), PAGE_PROGRESS);
    // A message ends the wait as well, so a failing worker is reported at once and not after the
    // full timeout.
    ASSERT_TRUE(turn_until([&] { return wizard().current_id() == PAGE_FINISHED || !prompter_.messages.empty(); }, 120));
    ASSERT_EQ(wizard().current_id(), PAGE_FINISHED) << (prompter_.messages.empty() ? "" : prompter_.messages[0]);
    wizard().finish_button()->click();

    EXPECT_EQ(vmk_test::read_file(SETUP_PACKAGE), original);  // the source is never changed
    ResourceFile made;
    ASSERT_EQ(made.open(output_), 0);
    // The explicit length takes in the literal's terminating zero, which the package stores too:
    // the caption has 21 characters, so 22 bytes are compared. The folder below has 20 and is
    // compared with 21, the menu name 11 and 12.
    EXPECT_EQ(resource_text(made, "WIZARDCAPTION"), std::string("Field Vellumark Setup", 22));
    EXPECT_EQ(resource_text(made, "WIZARDDEFAULTDIRECTORY"), std::string("/opt/field-vellumark", 21));
    EXPECT_EQ(resource_text(made, "WIZARDPROGRAMSMENUNAME"), std::string("Field Tools", 12));
    EXPECT_EQ(resource_text(made, "DEPLOYINFO").size(), 222u);
    const std::string gatekeeper = resource_text(made, "GATEKEEPER");
    std::string password;
    // Starts as true, so the expectation of false below holds only if the reader has really set
    // it.
    bool no_password = true;
    ASSERT_TRUE(read_gatekeeper(gatekeeper_values(), reinterpret_cast<const uint8_t*>(gatekeeper.data()),
                                gatekeeper.size(), &password, &no_password));
    EXPECT_FALSE(no_password);
    EXPECT_EQ(password, "Install Pass 9");
    for (const char* name : {"CUSTOMVMKCOREDLL", "CUSTOMCONFIGINI"})
        EXPECT_NE(made.find(k_resource_type_rcdata, name), nullptr) << name;
    // The page is stored under this fixed name, whatever the chosen file was called; here that was
    // welcome.mht.
    EXPECT_NE(made.find(k_resource_type_html, "WELCOME1.MHT"), nullptr);

    // At the end the agent starts again and the choices are kept, the password sealed.
    wizard_.reset();
    EXPECT_EQ(choices_->restart(), true);
    EXPECT_EQ(choices_->save(), true);
    // Destroying the choices writes them to the user's settings file, so both resets must come
    // before the file is read.
    state_.reset();
    choices_.reset();
    const std::string saved = vmk_test::read_file(SettingsStore::hive_file(SettingsHive::user));
    EXPECT_NE(saved.find("Field Vellumark Setup"), std::string::npos);
    // The caption is found in plain text but the password must not be, which shows that it was not
    // written as typed.
    EXPECT_EQ(saved.find("Install Pass 9"), std::string::npos);
}

// Drives the worker into an error the pages could not foresee, and checks the message, the missing
// output and where the wizard stands afterwards.
TEST_F(RolloutFullRun, AFailedRunLeavesNoPackageAndShowsWhy) {
    const std::string welcome = temp_ / "welcome.mht";
    vmk_test::write_file(welcome, "Welcome.\n");
    walk(welcome);
    ASSERT_EQ(wizard().current_id(), PAGE_READY);
    // Removed only on the Ready page, because an earlier removal could be caught by the welcome
    // text page and the worker would never start.
    fs::remove(welcome);  // gone after the page checked it
    ASSERT_EQ(next(), PAGE_PROGRESS);
    ASSERT_TRUE(turn_until([&] { return !prompter_.messages.empty(); }, 120));
    // After a failure the wizard stays on the progress page and does not go on to the final one.
    EXPECT_EQ(wizard().current_id(), PAGE_PROGRESS);
    EXPECT_NE(prompter_.messages[0].find("Custom welcome file missing: " + welcome), std::string::npos)
        << prompter_.messages[0];
    EXPECT_FALSE(fs::exists(output_));
    // Back works again, so the user can return to the choices, correct the file and retry.
    EXPECT_TRUE(wizard().back_button()->isEnabled());
}

}  // namespace
