// The deployment wizard off-screen, over a temp installation, temp settings hives and a
// stand-in source installer made with the resource writer: where each page leads, what
// each check refuses, the live notes, the progress page's ends, what the exit does, and a
// picture of every page.
#include "deployment/rolloutaid/rollout_wizard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <memory>

#include "deployment/gatekeeper.h"
#include "deployment/rolloutaid/rollout_methods.h"
#include "deployment/rolloutaid/rollout_run.h"
#include "deployment/rolloutaid/tests/rollout_test_support.h"
#include "platform/desktop/module_resources.h"
#include "platform/desktop/resource_file.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/tests/ui_test_support.h"

namespace {

namespace fs = std::filesystem;

// The version is packed as four 16-bit fields with the major number on top, so 3, 3, 0 and 7 read
// as 3.3.0.7. The text below has to spell the same four numbers: SetUp stamps the library with the
// packed form and the source installer with the text, and a brand is accepted only while the two
// agree.
constexpr uint64_t k_installed_version = (uint64_t{3} << 48) | (uint64_t{3} << 32) | (uint64_t{0} << 16) | 7;
constexpr char k_installed_version_text[] = "3.3.0.7";

using rollout_test::turn_until;

// Looks in the folder named by VMK_BIN when that is set, otherwise in the folder the wizard
// program itself was built into.
std::string bin_file(const char* name) {
    const char* bin = getenv("VMK_BIN");
    return std::string(bin ? bin : fs::path(ROLLOUTAID_PATH).parent_path().string()) + "/" + name;
}

// A stand-in source installer: a file carrying the resources the wizard reads.
// With a password, its GATEKEEPER asks for it.
void make_source(const std::string& path, const char* version, const char* password = nullptr) {
    vmk_test::write_file(path, "setup program body");
    ResourceUpdate update;
    // A failed ASSERT leaves only this helper. The calling test goes on with a half-made source,
    // so its later failures may stem from here.
    ASSERT_EQ(update.begin(path), 0);
    const uint32_t api = 1;
    ASSERT_EQ(update.update(k_resource_type_rcdata, "DEPLOYAPIVER", k_language_neutral, &api, 4), 0);
    uint8_t gatekeeper[k_gatekeeper_size];
    // The third state to watch is an empty string: only a null password makes a gatekeeper that
    // asks for nothing, while "" counts as having one. The text argument gets "" in place of null.
    make_gatekeeper(gatekeeper_values(), password == nullptr, password ? password : "", gatekeeper);
    ASSERT_EQ(update.update(k_resource_type_rcdata, "GATEKEEPER", k_language_neutral, gatekeeper, sizeof gatekeeper),
              0);
    if (version) {
        ASSERT_EQ(
            update.update(k_resource_type_rcdata, "VELLUMARKVERSION", k_language_neutral, version, strlen(version) + 1),
            0);
    }
    ASSERT_EQ(update.commit(), 0);
}

// One brand for the whole run: making its key takes a moment.
const std::string& brand_file() {
    // Filled on the first call and returned unchanged afterwards. The folder below is static as
    // well, so that it stays for as long as the path is handed out. The checks are EXPECT because
    // gtest's ASSERT can't be used in a function that returns a value.
    static std::string path;
    if (path.empty()) {
        static vmk_test::TempDir folder;
        C_BRAND_FILE brand;
        EXPECT_EQ(brand.create("Deploy", "Admin#Password1", "Call IT", "Recoverable.", ""), BRAND_SUCCESS);
        path = folder / "Deploy.brand";
        EXPECT_EQ(brand.write_file(path.c_str()), BRAND_SUCCESS);
    }
    return path;
}

// Gives the reader's result code for a file, so that tests can derive the expected message through
// brand_error_text instead of spelling it out.
int brand_code_of(const std::string& path) {
    C_BRAND_FILE brand;
    return brand.read_file(path.c_str());
}

struct RECORDED {
    std::vector<std::string> started;
    std::vector<std::string> addresses;
    std::vector<unsigned> help;
    int agent_restarts = 0;
    int help_closed = 0;
};

// Gives each test a fresh temp installation, source file and settings, and builds the wizard on
// first use. A test sets the flags or scripts it wants, moves with next(), back() or go_to(), and
// reads the outcome from the page number, the prompter, the choices and the record. Resetting
// wizard_ makes the next call to wizard() start over with new choices and a new state, while
// files, flags and the record stay as they were.
class RolloutWizard : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        // One environment serves all tests of the process. It is static because e_app_env keeps
        // pointing at it after this fixture is gone.
        static C_APP_ENV env("");
        e_app_env = &env;
        // These have to be in place before the SettingsStore below writes and before any choices
        // are made, so that both work on hives in the temp folder and not on the settings of the
        // person running the tests.
        setenv("VELLUMARK_MACHINE_CONFIG", (temp_ / "machine.reg").c_str(), 1);
        setenv("VELLUMARK_CONFIG_HOME", (temp_ / "user").c_str(), 1);
        setenv("VELLUMARK_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
        // sudo and pkexec set these to the caller's user id. Cleared, the tests see the same
        // environment however they are started.
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
        mkdir((temp_ / "run").c_str(), 0700);
        install_ = temp_ / "install";
        fs::create_directories(install_);
        // A complete installation: the three files, the library with its version.
        fs::copy_file(bin_file("libvmkcore.so"), install_ + "/libvmkcore.so");
        // The version test stamps this library again with other internal names, which is why it is
        // a copy in the temp folder and not the built one.
        ASSERT_EQ(set_file_version(install_ + "/libvmkcore.so", k_installed_version, k_installed_version, "VMKCORE"),
                  0);
        // Empty files are enough here: the welcome page's check wants them present, as the test
        // that removes vmkagent and writes it back empty shows.
        for (const char* name : {"vmkopen", "vmkagent"}) vmk_test::write_file(install_ + "/" + name, "");
        // The machine setting "Directory" names the installation, which leads the wizard to the
        // temp one.
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, "Directory", install_.c_str()), 0);
        source_ = temp_ / "setup-original";
        make_source(source_, k_installed_version_text);
        // Just a name; no file is made here.
        output_ = temp_ / "setup-custom";
    }
    void TearDown() override {
        // The reverse of the order they were made in, as the wizard holds a pointer to the state
        // and the state one to the choices. The choices go before the variables are unset because
        // their end is when settings are saved, and that must still land in the temp hive.
        wizard_.reset();
        state_.reset();
        choices_.reset();
        for (const char* name : {"VELLUMARK_MACHINE_CONFIG", "VELLUMARK_CONFIG_HOME", "VELLUMARK_RUNTIME_DIR"})
            unsetenv(name);
    }

    // Builds the wizard on the first call and after a reset of wizard_, so flags set before the
    // call already hold for the first page. When the old choices are still there, the new ones are
    // constructed before the old are destroyed; a test that wants to read what was saved has to
    // reset all three itself first.
    C_ROLLOUT_WIZARD& wizard() {
        if (!wizard_) {
            choices_ = std::make_unique<C_ROLLOUT_CHOICES>();
            ROLLOUT_SYSTEM system;
            // The functions read the fixture's flags when they are called, not when the wizard is
            // built, so a test may change a flag while the wizard is open.
            system.administrator = [this] { return administrator_; };
            system.volumes_open = [this] { return volumes_open_; };
            system.start_program = [this](const char* name, const std::string& line) {
                // Joined without a space, as the line brings its own: "BRAND" and " /window=77"
                // become "BRAND /window=77". The 0 returned below stands for a successful start.
                recorded_.started.push_back(std::string(name) + line);
                return 0;
            };
            system.open_address = [this](const std::string& a) { recorded_.addresses.push_back(a); };
            system.show_help = [this](unsigned id) { recorded_.help.push_back(id); };
            system.restart_agent = [this] { ++recorded_.agent_restarts; };
            system.close_help = [this] { ++recorded_.help_closed; };
            state_ = std::make_unique<C_ROLLOUT_STATE>(choices_.get(), system);
            // Takes the waits out of the job, and with the short delay below the step from the
            // progress page to the last page comes after 10 ms.
            state_->job_sleep = [](int) {};
            state_->final_page_delay_ms = 10;
            wizard_.reset(make_rollout_wizard(state_.get()));
            // Needed for the visibility checks: in Qt isVisible() is false for any control whose
            // window has not been shown.
            wizard_->show();
        }
        return *wizard_;
    }
    template <class T>
    T* at(int page, int id) {
        // Builds the wizard if there is none yet. A control that isn't found is reported with its
        // page and number before the caller uses the null pointer.
        T* found = control<T>(wizard().page(page), id);
        EXPECT_NE(found, nullptr) << page << "/" << id;
        return found;
    }
    void type(int page, int id, const std::string& text) {
        // Qt reports setText as a changed text but not as an edit by the user. Tests about editing
        // by hand therefore send real keys with QTest.
        at<QLineEdit>(page, id)->setText(QString::fromStdString(text));
    }
    // QAbstractButton covers check boxes and radio buttons alike. setChecked raises toggled but
    // not clicked.
    void tick(int page, int id, bool on) { at<QAbstractButton>(page, id)->setChecked(on); }
    // Next on the current page; the page it ends on.
    int next() {
        // A refused check shows as the same page number coming back, which is how the tests tell
        // refusal from progress.
        wizard().next();
        return wizard().current_id();
    }
    int back() {
        wizard().back();
        return wizard().current_id();
    }
    // From the welcome page to the files page with both files filled in.
    void reach_files_page() {
        // Expects a wizard still on its welcome page, with rights, a complete installation and no
        // open volume; otherwise the first step ends on one of the dead ends.
        ASSERT_EQ(next(), PAGE_BRANDED);
        ASSERT_EQ(next(), PAGE_FILES);
        type(PAGE_FILES, 1004, source_);
        type(PAGE_FILES, 1006, output_);
    }
    // The path of pages Next takes from the files page to the Ready page, with every text
    // filled in on the way.
    std::vector<int> walk_to_ready() {
        // The starting page is part of the result, so a walk begun on 133 has 133 as its first
        // entry. The limit of 30 steps is above the wizard's 26 pages and ends a walk that goes
        // round in circles.
        std::vector<int> seen{wizard().current_id()};
        for (int guard = 0; guard < 30 && wizard().current_id() != PAGE_READY; ++guard) {
            const int id = wizard().current_id();
            // Uses control and not at(), since a page without these fields is no failure. Fields
            // that already hold a text keep it, and the two pages named below are left as they are
            // even when a field there is empty.
            for (int field : {1020, 1013, 1009, 1026})
                if (QLineEdit* edit = control<QLineEdit>(wizard().page(id), field);
                    edit && edit->text().isEmpty() && id != PAGE_PASSWORD_POLICY && id != PAGE_LOCATION)
                    edit->setText("x");
            const int to = next();
            // Staying put means a check refused the page. The list then ends early, and the
            // comparison in the test shows how far the walk came.
            if (to == id) break;
            seen.push_back(to);
        }
        return seen;
    }

    vmk_test::TempDir temp_;
    std::string install_, source_, output_;
    // The defaults let the welcome page through: rights present, nothing open.
    bool administrator_ = true, volumes_open_ = false;
    RECORDED recorded_;
    // Takes the place of message boxes and file dialogs. It records messages and questions; files
    // holds what the next browse button gets, and answer is the reply to a question.
    C_RECORDING_PROMPTER prompter_;
    // Declared from the innermost outwards, because members are destroyed in reverse: the wizard
    // goes first and the choices it depends on last.
    std::unique_ptr<C_ROLLOUT_CHOICES> choices_;
    std::unique_ptr<C_ROLLOUT_STATE> state_;
    std::unique_ptr<C_ROLLOUT_WIZARD> wizard_;
};

TEST_F(RolloutWizard, WelcomeNextChecksRightsInstallationAndOpenVolumes) {
    struct CASE {
        bool administrator, installed, volumes_open;
        int page;
    } cases[] = {
        {false, true, false, PAGE_NO_RIGHTS},
        {true, false, false, PAGE_NOT_FOUND},
        {true, true, true, PAGE_OPEN_VOLUMES},
        {true, true, false, PAGE_BRANDED},
    };
    // The three refusing rows each have one thing wrong, so the page reached can be traced to that
    // one check; the last row has nothing wrong.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.page);
        wizard_.reset();
        // An installation with one of its files missing counts as not found. The file is written
        // back at the end of the round, as the next rows need it.
        if (!c.installed) fs::remove(install_ + "/vmkagent");
        administrator_ = c.administrator;
        volumes_open_ = c.volumes_open;
        EXPECT_EQ(wizard().current_id(), PAGE_WELCOME);
        EXPECT_TRUE(wizard().next_button()->isVisible());
        EXPECT_FALSE(wizard().back_button()->isVisible());
        EXPECT_EQ(next(), c.page);
        if (c.page != PAGE_BRANDED) {
            // A dead end: only Back, to the welcome page.
            EXPECT_FALSE(wizard().next_button()->isVisible());
            EXPECT_EQ(back(), PAGE_WELCOME);
        }
        if (!c.installed) vmk_test::write_file(install_ + "/vmkagent", "");
    }
}

TEST_F(RolloutWizard, PathsThroughThePagesDependOnTheConfigurationChoice) {
    reach_files_page();
    ASSERT_EQ(next(), PAGE_WINDOW_TITLE);
    // Build a configuration file: the four policy pages come between 140 and 139.
    EXPECT_EQ(walk_to_ready(),
              (std::vector<int>{133, 145, 136, 135, 134, 142, 132, 152, 140, 147, 148, 149, 150, 139, 141, 137, 138}));
    // Retraces the walk from Ready on 138. The fourth step lands on 150, the last policy page, so
    // Back follows the same detour that Next took.
    for (int expected : {137, 141, 139, 150}) EXPECT_EQ(back(), expected);
    // Skip: 140 leads straight to 139, and Back on 139 returns to 140, Back on 140 to 152.
    wizard().go_to(PAGE_CONFIG);
    // Choosing to skip also greys out the file name field, and is stored as 0 in CustomConfigINI.
    tick(PAGE_CONFIG, 1043, true);
    EXPECT_FALSE(at<QLineEdit>(PAGE_CONFIG, 1024)->isEnabled());
    EXPECT_EQ(next(), PAGE_WELCOME_TEXT);
    EXPECT_EQ(back(), PAGE_CONFIG);
    EXPECT_EQ(choices_->number("CustomConfigINI"), 0u);
    EXPECT_EQ(back(), PAGE_NAVIGATOR);
    EXPECT_EQ(back(), PAGE_PASSWORD_RESET);
}

TEST_F(RolloutWizard, EachCheckKeepsItsPageWithItsMessage) {
    const std::string text_file = temp_ / "plain.txt";
    vmk_test::write_file(text_file, "not a program");
    // fill spoils one thing on a page reached with valid files, so that a single message results.
    // A null message stands for a text that is worked out when the row is checked.
    struct CASE {
        int page;
        std::function<void()> fill;
        const char* message;
    } cases[] = {
        {PAGE_FILES, [&] { type(PAGE_FILES, 1004, temp_ / "missing"); }, "The specified source file does not exist."},
        {PAGE_FILES, [&] { type(PAGE_FILES, 1006, source_); }, "Source and output files may not be the same file."},
        {PAGE_FILES,
         [&] { type(PAGE_FILES, 1006, fs::path(temp_.path()).append(".").append("setup-original").string()); },
         "Source and output files may not be the same file."},
        {PAGE_FILES, [&] { type(PAGE_FILES, 1004, text_file); },
         "Unable to read settings from source file. Please check to be sure you have matching file versions."},
        {PAGE_WINDOW_TITLE, [&] { type(PAGE_WINDOW_TITLE, 1020, ""); }, "The window title may not be blank."},
        {PAGE_DIRECTORY, [&] { type(PAGE_DIRECTORY, 1013, ""); }, "The default directory may not be blank."},
        {PAGE_MENU, [&] { type(PAGE_MENU, 1009, ""); }, "The default menu name may not be blank."},
        {PAGE_CREATE_VOLUME, [&] { type(PAGE_CREATE_VOLUME, 1026, ""); },
         "The create volume parameters may not be blank."},
        {PAGE_PASSWORD_RESET,
         [&] {
             // The box has to be ticked, since the file is not looked at otherwise.
             tick(PAGE_PASSWORD_RESET, 1022, true);
             type(PAGE_PASSWORD_RESET, 1007, temp_ / "none.brand");
         },
         "The specified Vellumark brand file does not exist."},
        {PAGE_PASSWORD_RESET,
         [&] {
             // This file exists, so the check for a missing file passes and the refusal comes from
             // reading it as a brand.
             tick(PAGE_PASSWORD_RESET, 1022, true);
             type(PAGE_PASSWORD_RESET, 1007, text_file);
         },
         nullptr},  // the brand reader's own text
        {PAGE_NAVIGATOR,
         [&] {
             tick(PAGE_NAVIGATOR, 1063, true);
             type(PAGE_NAVIGATOR, 1062, temp_ / "none");
         },
         "The specified Vellumark Navigator file does not exist."},
        {PAGE_NAVIGATOR,
         [&] {
             // The counterpart of the row above: the file is there, but is not a program.
             tick(PAGE_NAVIGATOR, 1063, true);
             type(PAGE_NAVIGATOR, 1062, text_file);
         },
         "The specified file is not a valid EXE file."},
        {PAGE_CONFIG,
         [&] {
             tick(PAGE_CONFIG, 1042, true);
             type(PAGE_CONFIG, 1024, temp_ / "none.ini");
         },
         "The specified CONFIG.INI file does not exist or is invalid."},
        {PAGE_WELCOME_TEXT,
         [&] {
             tick(PAGE_WELCOME_TEXT, 1023, true);
             type(PAGE_WELCOME_TEXT, 1024, temp_ / "none.mht");
         },
         "The specified text file does not exist or is invalid."},
        {PAGE_PASSWORD_PROVIDER,
         [&] {
             tick(PAGE_PASSWORD_PROVIDER, 1023, true);
             type(PAGE_PASSWORD_PROVIDER, 1024, temp_ / "none.so");
         },
         "The specified password provider file does not exist or is invalid."},
        {PAGE_ENCRYPTION,
         [&] {
             // The page starts from its own ticks, so the row picks a default and then takes away
             // the tick of that same method.
             at<QComboBox>(PAGE_ENCRYPTION, 1054)->setCurrentIndex(2);  // AES 128
             tick(PAGE_ENCRYPTION, 1049, false);
         },
         "The default method must also be selected in the checkboxes."},
        {PAGE_INSTALL_PASSWORD,
         [&] {
             tick(PAGE_INSTALL_PASSWORD, 1019, true);
             type(PAGE_INSTALL_PASSWORD, 1017, "secret one");
             type(PAGE_INSTALL_PASSWORD, 1018, "secret two");
         },
         "The password and password confirmation fields do not match."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.page);
        // A new wizard for each row, so that a value spoiled in one row can't cause the message of
        // the next.
        wizard_.reset();
        prompter_.messages.clear();
        wizard().go_to(PAGE_FILES);
        // Valid names go in first. Rows for the files page then replace one of the two, so the
        // other can't be what is refused.
        type(PAGE_FILES, 1004, source_);
        type(PAGE_FILES, 1006, output_);
        wizard().go_to(c.page);
        c.fill();
        EXPECT_EQ(next(), c.page);
        // Exactly one message: a page with a fault must not go on to report a second one.
        ASSERT_EQ(prompter_.messages.size(), 1u);
        EXPECT_EQ(prompter_.messages[0], c.message ? c.message : brand_error_text(brand_code_of(text_file)));
    }
}

TEST_F(RolloutWizard, BrandOfAnotherVersionIsRefusedWithTheVersionText) {
    const char* version_text =
        "The locally-installed copy of Vellumark is a different version than\rthe installer file referenced for "
        "input. These versions are required\rto match since this utility will reference some of these files.";
    struct CASE {
        const char* source_version;
        const char* internal_name;
        bool accepted;
    } cases[] = {{k_installed_version_text, "VMKCORE", true},
                 {"3.3.0.8", "VMKCORE", false},
                 {"3.3.0", "VMKCORE", false},
                 {nullptr, "VMKCORE", false},
                 {"3.3.0.7x", "VMKCORE", false},
                 {k_installed_version_text, "VMKOPEN", false},
                 {k_installed_version_text, "", false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.source_version ? c.source_version : "(none)") + " " + c.internal_name);
        wizard_.reset();
        ASSERT_EQ(
            set_file_version(install_ + "/libvmkcore.so", k_installed_version, k_installed_version, c.internal_name),
            0);
        prompter_.messages.clear();
        // Made anew before the files page is left, as leaving it reads the settings from the
        // source.
        make_source(source_, c.source_version);
        wizard().go_to(PAGE_FILES);
        type(PAGE_FILES, 1004, source_);
        type(PAGE_FILES, 1006, output_);
        // A source of another version still passes the files page. The mismatch matters once a
        // brand is chosen, which is why the refusal comes on the reset page.
        ASSERT_EQ(next(), PAGE_WINDOW_TITLE);
        wizard().go_to(PAGE_PASSWORD_RESET);
        tick(PAGE_PASSWORD_RESET, 1022, true);
        type(PAGE_PASSWORD_RESET, 1007, brand_file());
        if (c.accepted) {
            EXPECT_EQ(next(), PAGE_NAVIGATOR);
            EXPECT_TRUE(prompter_.messages.empty());
            // Next has also loaded the brand into the choices, not merely checked it.
            EXPECT_STREQ(choices_->brand().group_name(), "Deploy");
        } else {
            EXPECT_EQ(next(), PAGE_PASSWORD_RESET);
            EXPECT_EQ(prompter_.messages, std::vector<std::string>{version_text});
        }
    }
    // Unticked, nothing is checked.
    wizard_.reset();
    wizard().go_to(PAGE_PASSWORD_RESET);
    // Two reasons to refuse are present, a missing file and the empty internal name left in the
    // library by the last row, and neither counts while the box is off.
    tick(PAGE_PASSWORD_RESET, 1022, false);
    type(PAGE_PASSWORD_RESET, 1007, temp_ / "none");
    EXPECT_EQ(next(), PAGE_NAVIGATOR);
}

TEST_F(RolloutWizard, LiveNotesShowWhatIsWrongWithAFileAsItIsChosen) {
    const std::string text_file = temp_ / "plain.txt";
    vmk_test::write_file(text_file, "not a brand and not a program");
    QLabel* brand_note = at<QLabel>(PAGE_PASSWORD_RESET, 1001);
    wizard().go_to(PAGE_PASSWORD_RESET);
    tick(PAGE_PASSWORD_RESET, 1022, false);
    // The path the browse button below will get. It has to be set before the click.
    prompter_.files = {text_file};
    at<QPushButton>(PAGE_PASSWORD_RESET, 1006)->click();
    EXPECT_FALSE(brand_note->isVisible());  // unticked: no note
    tick(PAGE_PASSWORD_RESET, 1022, true);
    EXPECT_TRUE(brand_note->isVisible());
    // Makes sure the file really fails as a brand; otherwise the next line would compare against
    // the text for success.
    EXPECT_NE(brand_code_of(text_file), BRAND_SUCCESS);
    EXPECT_EQ(brand_note->text().toStdString(), brand_error_text(brand_code_of(text_file)));
    EXPECT_EQ(brand_note->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    // Editing the path hides the note; a good brand chosen later keeps it hidden.
    QTest::keyClick(at<QLineEdit>(PAGE_PASSWORD_RESET, 1007), Qt::Key_End);
    // Typed as keys, because the note is hidden by an edit of the user's.
    QTest::keyClicks(at<QLineEdit>(PAGE_PASSWORD_RESET, 1007), "x");
    EXPECT_FALSE(brand_note->isVisible());
    prompter_.files = {brand_file()};
    at<QPushButton>(PAGE_PASSWORD_RESET, 1006)->click();
    EXPECT_FALSE(brand_note->isVisible());

    QLabel* program_note = at<QLabel>(PAGE_NAVIGATOR, 1001);
    // A path with nothing behind it gets no note here; Next refuses it later with a message. The
    // note is for files that exist but can't be run.
    struct CASE {
        std::string path;
        bool note;
    } cases[] = {{text_file, true}, {ROLLOUTAID_PATH, false}, {temp_ / "gone", false}, {"/a", false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.path);
        wizard().go_to(PAGE_NAVIGATOR);
        tick(PAGE_NAVIGATOR, 1063, true);
        prompter_.files = {c.path};
        at<QPushButton>(PAGE_NAVIGATOR, 1025)->click();
        EXPECT_EQ(program_note->isVisible(), c.note);
        if (c.note) {
            EXPECT_EQ(program_note->text(), "Not an executable file.");
        }
    }
    // A copy of a program without its execute bits is no program.
    const std::string copy = temp_ / "navigator";
    // copy_file takes the permissions along, so the execute bits have to be removed by hand.
    fs::copy_file(ROLLOUTAID_PATH, copy);
    chmod(copy.c_str(), 0644);
    type(PAGE_NAVIGATOR, 1062, copy);
    EXPECT_EQ(next(), PAGE_NAVIGATOR);
    // Same path, now accepted without being typed again: the file is looked at on each Next and
    // the earlier refusal is not remembered.
    chmod(copy.c_str(), 0755);
    EXPECT_EQ(next(), PAGE_CONFIG);
}

TEST_F(RolloutWizard, PagesStoreTheirValuesAlsoWhenLeftWithBack) {
    wizard().go_to(PAGE_OPTIONS);
    QComboBox* drive = at<QComboBox>(PAGE_OPTIONS, 1059);
    // "Any" and 23 letters, which is the number of letters from D to Z.
    EXPECT_EQ(drive->count(), 24);
    EXPECT_EQ(drive->itemText(0), "Any");
    drive->setCurrentIndex(drive->findText("D"));
    tick(PAGE_OPTIONS, 1034, true);
    tick(PAGE_OPTIONS, 1031, false);
    EXPECT_EQ(back(), PAGE_FEATURES);
    // The letter is stored as its place in the alphabet: D is 4, and Z further down is 26.
    EXPECT_EQ(choices_->number("MapPrimaryDrive"), 4u);
    EXPECT_EQ(choices_->number("ForceUnmapClose"), 1u);
    EXPECT_EQ(choices_->number("PlaySounds"), 0u);
    tick(PAGE_FEATURES, 1015, true);
    EXPECT_EQ(next(), PAGE_OPTIONS);
    EXPECT_EQ(choices_->number("InstallGroupAdmin"), 1u);
    EXPECT_EQ(choices_->number("InstallGroupActivCard"), 0u);
    drive->setCurrentIndex(drive->findText("Z"));
    // The page reached doesn't matter here, just that leaving with Next stores the new letter.
    next();
    EXPECT_EQ(choices_->number("MapPrimaryDrive"), 26u);

    // Each default method stores its tag and type; the list finds a stored tag in any case.
    for (size_t i = 0; i < std::size(k_encryption_methods); ++i) {
        const ENCRYPTION_METHOD& m = k_encryption_methods[i];
        SCOPED_TRACE(m.tag);
        wizard().go_to(PAGE_ENCRYPTION);
        // The list has the same order as k_encryption_methods, so an index into one is an index
        // into the other.
        at<QComboBox>(PAGE_ENCRYPTION, 1054)->setCurrentIndex(static_cast<int>(i));
        // Without the tick Next would refuse the page, as the default method must be among the
        // ticked ones.
        tick(PAGE_ENCRYPTION, m.check_id, true);
        EXPECT_EQ(next(), PAGE_PASSWORD_POLICY);
        EXPECT_EQ(choices_->text("VolumeDefaultEncryption"), m.tag);
        EXPECT_EQ(choices_->encryption_type(), m.encryption_type);
        choices_->text("VolumeDefaultEncryption") = QString(m.tag).toLower().toStdString();
        wizard().go_to(PAGE_ENCRYPTION);
        EXPECT_EQ(at<QComboBox>(PAGE_ENCRYPTION, 1054)->currentIndex(), static_cast<int>(i));
    }

    // Numbers take at most five digits.
    wizard().go_to(PAGE_PASSWORD_POLICY);
    QLineEdit* minimum = at<QLineEdit>(PAGE_PASSWORD_POLICY, 1058);
    minimum->clear();
    // The "a" is dropped and the digits stop at the fifth: "12a345678" leaves 12345, and 678 is
    // lost.
    QTest::keyClicks(minimum, "12a345678");
    EXPECT_EQ(minimum->text(), "12345");
    // An empty number field is stored as 0.
    at<QLineEdit>(PAGE_PASSWORD_POLICY, 1059)->clear();
    back();
    EXPECT_EQ(choices_->number("VolumeMinPassword"), 12345u);
    EXPECT_EQ(choices_->number("VolumeMaxPassword"), 0u);
}

TEST_F(RolloutWizard, ButtonsHelpAndTheBrandingTool) {
    wizard().go_to(PAGE_BRANDED);
    at<QPushButton>(PAGE_BRANDED, 1039)->click();
    ASSERT_EQ(recorded_.started.size(), 1u);
    // The tool is told the wizard's window by its id, so the expected line has to be built at run
    // time.
    EXPECT_EQ(recorded_.started[0], "BRAND /window=" + std::to_string(wizard().winId()));
    at<QPushButton>(PAGE_BRANDED, 1015)->click();
    at<QPushButton>(PAGE_WELCOME, 1015)->click();
    // Two clicks on two different pages, and both open the same default address.
    EXPECT_EQ(recorded_.addresses, (std::vector<std::string>(2, k_tutorial_address_default)));
    for (int page : {PAGE_BRANDED, PAGE_NO_RIGHTS, PAGE_ENCRYPTION}) {
        wizard().go_to(page);
        wizard().help();
    }
    // A page without a help topic of its own, such as the one for missing rights, still calls
    // show_help, with 0.
    EXPECT_EQ(recorded_.help, (std::vector<unsigned>{1850, 0, 1852}));
    EXPECT_TRUE(state_->help_opened);
    // The sheet's caption and each page's title control.
    EXPECT_EQ(wizard().windowTitle(), "Vellumark Deployment Wizard");
    EXPECT_EQ(at<QLabel>(PAGE_SMARTCARD, 1003)->text(), "Smartcard Password Policy");
    EXPECT_EQ(wizard().page_ids().size(), 26u);
}

TEST_F(RolloutWizard, CancelBeforeReadyStartsNothingAndReadyStopsAndRestarts) {
    reach_files_page();
    ASSERT_EQ(next(), PAGE_WINDOW_TITLE);
    walk_to_ready();
    ASSERT_EQ(wizard().current_id(), PAGE_READY);
    // Arriving on the Ready page is enough to ask for the agent's restart, while saving waits
    // until a creation is started.
    EXPECT_TRUE(choices_->restart());
    EXPECT_FALSE(choices_->save());
    wizard().cancel_button()->click();
    // The step at the program's exit, called by hand here: it acts on what the state and choices
    // recorded while the wizard ran.
    finish_rollout(*state_);
    EXPECT_EQ(recorded_.agent_restarts, 1);

    // Cancelled before the Ready page: no restart, nothing saved.
    recorded_ = {};
    wizard_.reset();
    reach_files_page();
    ASSERT_EQ(next(), PAGE_WINDOW_TITLE);
    wizard().go_to(PAGE_INSTALL_PASSWORD);
    // Opened so that the exit has a help window to close, which the last check counts.
    wizard().help();
    wizard().cancel_button()->click();
    EXPECT_FALSE(choices_->restart());
    EXPECT_FALSE(choices_->save());
    finish_rollout(*state_);
    EXPECT_EQ(recorded_.agent_restarts, 0);
    // Closing help doesn't depend on the Ready page; it follows from help having been opened.
    EXPECT_EQ(recorded_.help_closed, 1);
}

TEST_F(RolloutWizard, SourcePasswordIsAskedOnceAndAgainAfterTheNameIsEdited) {
    make_source(source_, k_installed_version_text, "Source Pass 1");
    reach_files_page();
    // This page comes between the files page and the window title when the source's gatekeeper
    // asks for a password.
    ASSERT_EQ(next(), PAGE_SOURCE_PASSWORD);
    QLineEdit* password = at<QLineEdit>(PAGE_SOURCE_PASSWORD, 1023);
    EXPECT_EQ(password->maxLength(), 127);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // Nothing typed, other case, a space too many and a part of the password: the comparison is
    // exact, with no trimming.
    for (const char* wrong : {"", "source pass 1", "Source Pass 1 ", "Source Pass"}) {
        password->setText(wrong);
        EXPECT_EQ(next(), PAGE_SOURCE_PASSWORD) << wrong;
    }
    EXPECT_EQ(prompter_.messages, std::vector<std::string>(4, "The password is incorrect."));
    password->setText("Source Pass 1");
    EXPECT_EQ(next(), PAGE_WINDOW_TITLE);
    EXPECT_EQ(back(), PAGE_FILES);
    EXPECT_EQ(next(), PAGE_WINDOW_TITLE);  // known now: not asked again
    EXPECT_EQ(back(), PAGE_FILES);
    // Any edit of the source's name asks again, even back to the same name.
    QLineEdit* source = at<QLineEdit>(PAGE_FILES, 1004);
    source->setFocus();
    // Real keys, since setText would not count as an edit. The X and its removal leave the name as
    // it was, which shows that the edit itself is what counts and not the resulting text.
    QTest::keyClick(source, Qt::Key_End);
    QTest::keyClick(source, Qt::Key_X);
    QTest::keyClick(source, Qt::Key_Backspace);
    EXPECT_EQ(source->text().toStdString(), source_);
    EXPECT_EQ(next(), PAGE_SOURCE_PASSWORD);
    EXPECT_TRUE(password->text().isEmpty());  // the typed password does not stay
    // So does a file chosen by browsing.
    password->setText("Source Pass 1");
    EXPECT_EQ(next(), PAGE_WINDOW_TITLE);
    EXPECT_EQ(back(), PAGE_FILES);
    prompter_.files = {source_};
    // The file chosen is the same one as before, and the password is asked for all the same.
    at<QPushButton>(PAGE_FILES, 1005)->click();
    EXPECT_EQ(next(), PAGE_SOURCE_PASSWORD);
    // A source without a password goes straight on.
    EXPECT_EQ(back(), PAGE_FILES);
    // The file changes while its name stays in the field, so Next has to read the source again to
    // find that no password is needed.
    make_source(source_, k_installed_version_text);
    EXPECT_EQ(next(), PAGE_WINDOW_TITLE);
}

TEST_F(RolloutWizard, SettingsAreSavedOnlyOnceACreationStarted) {
    const std::string hive = SettingsStore::hive_file(SettingsHive::user);
    for (bool create : {false, true}) {
        SCOPED_TRACE(create);
        // Removes what the round before left behind, so that the text found below can only come
        // from this one.
        fs::remove(hive);
        wizard_.reset();
        reach_files_page();
        ASSERT_EQ(next(), PAGE_WINDOW_TITLE);
        wizard().go_to(PAGE_INSTALL_PASSWORD);
        tick(PAGE_INSTALL_PASSWORD, 1019, true);
        type(PAGE_INSTALL_PASSWORD, 1017, "Install Pass 9");
        type(PAGE_INSTALL_PASSWORD, 1018, "Install Pass 9");
        ASSERT_EQ(next(), PAGE_READY);
        if (create) {
            // The result is set before post_progress_done, because that call is what lets the page
            // act on it.
            state_->job = [](S_JOB_CONTEXT* context) {
                context->result = JOB_SUCCEEDED;
                post_progress_done(context);
            };
            ASSERT_EQ(next(), PAGE_PROGRESS);
            // The last page is reached through events and a short delay, so the loop has to turn
            // before it can appear.
            ASSERT_TRUE(turn_until([&] { return wizard().current_id() == PAGE_FINISHED; }));
            wizard().finish_button()->click();
        } else {
            wizard().cancel_button()->click();
        }
        // All three are ended here rather than in TearDown, because the file has to be read after
        // the choices have saved.
        wizard_.reset();
        state_.reset();
        choices_.reset();  // the settings go away here
        const std::string saved = vmk_test::read_file(hive);
        if (!create) {
            EXPECT_EQ(saved.find("RolloutAid"), std::string::npos) << saved;
            continue;
        }
        EXPECT_NE(saved.find(source_), std::string::npos) << saved;
        // The password must not appear as plain text in the hive, yet the new choices below read
        // it back whole.
        EXPECT_EQ(saved.find("Install Pass 9"), std::string::npos) << saved;
        // The next run starts from them, the password included.
        C_ROLLOUT_CHOICES again;
        EXPECT_EQ(again.text("Infile"), source_);
        EXPECT_EQ(again.text("Outfile"), output_);
        EXPECT_EQ(again.text("InstallPassword"), "Install Pass 9");
        EXPECT_EQ(again.number("RequireInstallPassword"), 1u);
    }
}

// The progress page over scripted jobs.
TEST_F(RolloutWizard, ProgressPageEndsOnTheJobsResult) {
    struct CASE {
        int result;
        const char* message;
    } cases[] = {{JOB_SUCCEEDED, ""}, {JOB_FAILED, "Custom welcome file missing: /x"}, {JOB_CANCELLED, ""}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.result);
        wizard_.reset();
        prompter_.messages.clear();
        wizard();
        // c is captured by value, so the job has its own copy and doesn't depend on the loop's
        // variable while it runs.
        state_->job = [c](S_JOB_CONTEXT* context) {
            post_progress_percent(context, 50);
            context->set_message(c.message);
            context->result = c.result;
            post_progress_done(context);
        };
        // Set directly because this test jumps over the files page. The last page shows this name.
        choices_->text("Outfile") = output_;
        wizard().go_to(PAGE_READY);
        ASSERT_EQ(next(), PAGE_PROGRESS);
        // Starting the job is enough to have the settings saved; this holds for the failed and the
        // cancelled job too.
        EXPECT_TRUE(choices_->save());
        QLabel* status = at<QLabel>(PAGE_PROGRESS, 1007);
        if (c.result == JOB_SUCCEEDED) {
            ASSERT_TRUE(turn_until([&] { return wizard().current_id() == PAGE_FINISHED; }));
            EXPECT_EQ(status->text(), "Installer created.");
            EXPECT_EQ(at<QLabel>(PAGE_FINISHED, 1027)->text().toStdString(), output_);
            EXPECT_TRUE(wizard().finish_button()->isVisible());
            EXPECT_FALSE(wizard().back_button()->isVisible());
            EXPECT_EQ(wizard().cancel_button()->text(), "Close");
        } else if (c.result == JOB_FAILED) {
            ASSERT_TRUE(turn_until([&] { return !prompter_.messages.empty(); }));
            EXPECT_EQ(status->text(), "Installer create error 2");
            EXPECT_EQ(prompter_.messages[0],
                      "There was an error while updating the Vellumark installer. Please correct the problem and "
                      "try again.\n\nCustom welcome file missing: /x");
            // After a failure the way on is closed and Back leads to the welcome page, not to the
            // Ready page that came before.
            EXPECT_TRUE(wizard().back_button()->isEnabled());
            EXPECT_FALSE(wizard().next_button()->isEnabled());
            EXPECT_EQ(back(), PAGE_WELCOME);
        } else {
            // A cancelled job closes the wizard by itself.
            ASSERT_TRUE(turn_until([&] { return !wizard().isVisible(); }));
        }
    }
}

TEST_F(RolloutWizard, BackOrCancelWhileTheJobRunsAsksFirst) {
    std::atomic<bool> release{false};
    wizard();
    // release is captured by reference, so the worker must have ended before this test returns.
    // The reset of the wizard at the end sees to that.
    state_->job = [&release](S_JOB_CONTEXT* context) {
        post_progress_percent(context, 10);
        while (!release && !job_abort_check(context)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        context->result = job_abort_requested ? JOB_CANCELLED : JOB_SUCCEEDED;
        post_progress_done(context);
    };
    wizard().go_to(PAGE_READY);
    ASSERT_EQ(next(), PAGE_PROGRESS);
    // Waits until the first percentage is shown, so that Cancel and Back below meet a job that is
    // really running.
    ASSERT_TRUE(turn_until([&] { return at<QProgressBar>(PAGE_PROGRESS, 1006)->value() == 10; }));
    // No, on Cancel and on Back: the job goes on.
    prompter_.answer = ANSWER_NO;
    wizard().cancel_button()->click();
    EXPECT_TRUE(wizard().isVisible());
    EXPECT_EQ(back(), PAGE_PROGRESS);
    // One question from Cancel and one from Back. Checked before the answer changes, as the next
    // Back asks a third time.
    EXPECT_EQ(prompter_.questions,
              std::vector<std::string>(2, "Are you sure you want to abort before you are finished?"));
    // Yes on Back: the welcome page, and the job stops as cancelled.
    prompter_.answer = ANSWER_YES;
    EXPECT_EQ(back(), PAGE_WELCOME);
    EXPECT_EQ(job_abort_requested.load(), 1);
    wizard_.reset();  // the page waits for its worker
}

TEST_F(RolloutWizard, ScreenshotOfEveryPage) {
    wizard().resize(640, 440);
    wizard().go_to(PAGE_PASSWORD_RESET);
    // Ticked and filled with a file that is no brand, so the picture of this page is not taken
    // with an empty field.
    tick(PAGE_PASSWORD_RESET, 1022, true);
    const std::string text_file = temp_ / "plain.txt";
    vmk_test::write_file(text_file, "not a brand");
    type(PAGE_PASSWORD_RESET, 1007, text_file);
    for (int id : wizard().page_ids()) {
        if (id == PAGE_PROGRESS || id == PAGE_READY) continue;
        wizard().go_to(id);
        // Lets pending layout and paint events run before the picture is taken.
        QApplication::processEvents();
        EXPECT_TRUE(save_screenshot(&wizard(), ("rolloutaid-" + std::to_string(id)).c_str()));
    }
    // The Ready and progress pages last: they stop programs and start the job.
    state_->job = [](S_JOB_CONTEXT* context) {
        post_progress_status(context, "Updating window title...");
        post_progress_percent(context, 55);
        // A failed job keeps the wizard on the progress page; a successful one would move on to
        // the last page and the picture would show that instead.
        context->result = JOB_FAILED;
        post_progress_done(context);
    };
    wizard().go_to(PAGE_READY);
    EXPECT_TRUE(save_screenshot(&wizard(), "rolloutaid-138"));
    next();
    // The message tells that the job's end has reached the page, so the picture shows its final
    // state.
    ASSERT_TRUE(turn_until([&] { return !prompter_.messages.empty(); }));
    EXPECT_TRUE(save_screenshot(&wizard(), "rolloutaid-111"));
}

TEST(RolloutAidProgram, HelpArgumentsAndNoDisplay) {
    const std::string program = ROLLOUTAID_PATH;
    EXPECT_NE(vmk_test::command_output(program + " --help").find("Usage: rolloutaid"), std::string::npos);
    EXPECT_EQ(vmk_test::run_quietly(program + " --help"), 0);
    // The exit codes differ by cause: 0 for help, 2 for an argument it doesn't know, and 1 further
    // down when no window can be made.
    EXPECT_EQ(vmk_test::run_quietly(program + " /bogus"), 2);
    EXPECT_NE(vmk_test::command_output(program + " /bogus").find("unknown argument"), std::string::npos);
    // Removing the two display variables alone would not do: a QT_QPA_PLATFORM set for the tests
    // could still let Qt start without a screen.
    const std::string no_display = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + program;
    EXPECT_EQ(vmk_test::run_quietly(no_display), 1);
    EXPECT_NE(vmk_test::command_output(no_display).find("Error creating wizard."), std::string::npos);
}

}  // namespace
