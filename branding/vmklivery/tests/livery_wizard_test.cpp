// The branding wizard off-screen against a temp installation (a copy of the built
// libvmkcore.so and stand-ins for the programs): its page routes, the checks that refuse
// answers, a new group made end to end, a cancel that changes nothing, and the program's
// command line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "branding/brand_wizard_settings.h"
#include "branding/tests/built_files.h"
#include "branding/vmklivery/livery_wizard.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/online/web_form.h"
#include "platform/desktop/browser.h"
#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "ui/app_env.h"
#include "ui/tests/ui_test_support.h"

// Drives the wizard as a person would: the tests find controls by page and id, fill them, press
// Next, Back or Cancel, and compare the page ids reached with the expected route. The fixture
// gives each of its tests a private installation, settings store and home folder, so a branding
// job writes only to copies. Its open() makes fresh settings first and then a wizard that refers
// to them, so a wizard must be gone before its settings are replaced or destroyed. Messages and
// questions raised on the way collect in the fixture's prompter, where the tests look for
// refusals. The last two tests leave the fixture aside and look at saved answers and at the
// program's command line.
std::string volume_admin_group(const std::string& path);

namespace {

using vmk_branding_test::bin_file;
using vmk_branding_test::library_group;

namespace fs = std::filesystem;

// Every file under the folder, read whole and joined.
std::string all_text_under(const std::string& folder) {
    // With the error code given, a missing folder yields an empty walk instead of an exception,
    // and the result is an empty text.
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
        if (entry.is_regular_file()) text += vmk_test::read_file(entry.path().string());
    return text;
}

// Holds what a wizard needs around it, and the records of what it asked of the outside world.
// GoogleTest builds a new fixture for each test, so help topics, addresses and messages start
// empty.
class LiveryWizard : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is made.
        ensure_test_app();
        // Made once and kept for the later tests, as the pointer is global; a page paints no
        // banner while it is null.
        if (!e_app_env) e_app_env = new C_APP_ENV("vmklivery");
        install_ = temp_.path() + "/install";
        fs::create_directories(install_);
        fs::copy_file(bin_file("libvmkcore.so"), install_ + "/libvmkcore.so");
        // One byte is enough, because these two are never started here. They still have to be
        // there: without vmkagent the start check ends on the not-found page.
        for (const char* name : {"vmkopen", "vmkagent"}) vmk_test::write_file(install_ + "/" + name, "x");
        SettingsStore machine(SettingsHive::machine);
        // The wizard finds the installation through this setting. An ASSERT that fails in SetUp
        // also keeps the test body from running against a half-made setup.
        ASSERT_EQ(machine.write_text(k_settings_root, "Directory", install_), 0);
        // Nowhere: no request of the service may be made by these tests.
        ASSERT_EQ(machine.write_text(k_settings_root, k_admin_service_host_setting, "127.0.0.1:1"), 0);
        // The small group keeps the key making quick.
        ASSERT_EQ(SettingsStore(SettingsHive::user).write_u32(k_brand_wizard_key, "Mechanism", 2), 0);
        // The flag is global and outlives a wizard, so a 1 left by an earlier test would still
        // count as an abort request in this one.
        job_abort_requested = 0;
    }

    // A wizard over fresh settings, with the person's rights granted and no volume open.
    std::unique_ptr<C_LIVERY_WIZARD> open() {
        // The assignment destroys the settings of the previous call. A wizard from that call must
        // already be gone, since it holds a reference to them.
        settings_ = std::make_unique<C_BRAND_WIZARD_SETTINGS>();
        // Reads what earlier settings of the same test saved, so a second open() can start from
        // kept answers. Values a test sets by hand must therefore come after open().
        settings_->load_answers();
        auto w = std::make_unique<C_LIVERY_WIZARD>(*settings_);
        // These five functions are replaced before the first page shows. A test may replace them
        // again later, as they are looked up when they are needed: the start check runs at Next,
        // not when the wizard is built.
        w->admin_rights = [] { return 1; };
        w->open_volumes = [] { return false; };
        w->help_viewer = [this](unsigned topic) { help_topics_.push_back(topic); };
        // Returning 0 tells the wizard that the browser started; another value makes it show the
        // browser's failure.
        w->browser = [this](const std::string& address) {
            addresses_.push_back(address);
            return 0;
        };
        // Only these two pages run a job. Without its pauses and the delay before the final page,
        // a run takes just as long as its real work.
        for (const int id : {int(PAGE_BRANDING), int(PAGE_UPDATING_CARD)}) {
            w->progress_page(id)->job_sleep = [](int) {};
            w->progress_page(id)->final_page_delay_ms = 0;
        }
        w->show();
        // Shows the page without adding to the history, so the welcome page starts with nothing to
        // go back to.
        w->show_page(PAGE_WELCOME);
        QCoreApplication::processEvents();
        return w;
    }

    // The page is part of the search because ids repeat between pages: IDC_ADMIN_PASSWORD stands
    // on both 137 and 140, and 1005 is a card choice on one page and Browse on another. The type
    // counts as well, as findChild gives null when the name fits but the class does not.
    template <class T>
    T* control(C_LIVERY_WIZARD& w, int page, int id) {
        QWidget* p = w.page(page);
        T* found = p ? p->findChild<T*>(QString::number(id)) : nullptr;
        EXPECT_NE(found, nullptr) << "control " << id << " on page " << page;
        return found;
    }

    // Next, and the page it led to.
    int next(C_LIVERY_WIZARD& w) {
        // A refused Next leaves the current page where it was, so callers recognise a refusal by
        // getting the same id back.
        w.next();
        QCoreApplication::processEvents();
        return w.current_id();
    }

    // setText replaces the whole content and sends textChanged but not textEdited, so page code
    // that should react here has to listen to the former.
    void type(C_LIVERY_WIZARD& w, int page, int id, const char* text) {
        control<QLineEdit>(w, page, id)->setText(text);
    }

    // From the welcome page to the group name of a new group.
    std::vector<int> to_group_name(C_LIVERY_WIZARD& w) {
        // The first entry is the page the wizard is on when called, then come four Nexts. From the
        // welcome page that gives 130, 157, 139, 146, 136.
        std::vector<int> route{w.current_id()};
        route.push_back(next(w));  // 157
        route.push_back(next(w));  // 139, new group chosen
        route.push_back(next(w));  // 146
        route.push_back(next(w));  // 136
        return route;
    }

    // A brand of another group: in a brand file, or in a copy of the library.
    std::string make_brand_file(const char* group, const char* password) {
        // The Diffie-Hellman group has to be chosen before create(), which makes the keys. The
        // contact and notice given here are the texts ExistingGroupRoutes later expects on the
        // pages. The checks are EXPECT because a function that returns a value cannot use ASSERT.
        C_BRAND_FILE brand;
        brand.set_dh_group(2);
        EXPECT_EQ(brand.create(group, password, "the desk", "a notice", ""), BRAND_SUCCESS);
        const std::string path = temp_.path() + "/" + group + ".brand";
        EXPECT_EQ(brand.write_file(path.c_str()), BRAND_SUCCESS);
        return path;
    }
    // An existing file is branded in place, and a missing one is first copied from the built
    // library. One helper can so brand the installed copy and also make a separate source library.
    std::string make_branded_library(const char* group, const char* password, const std::string& path) {
        C_BRAND_FILE brand;
        brand.set_dh_group(2);
        EXPECT_EQ(brand.create(group, password, "the desk", "a notice", ""), BRAND_SUCCESS);
        if (!fs::exists(path)) fs::copy_file(bin_file("libvmkcore.so"), path);
        EXPECT_EQ(brand.write_resource(path.c_str()), BRAND_SUCCESS);
        return path;
    }

    // Declared first because the three variables below take their paths from it. Members are
    // destroyed in reverse order, so the folder is still there while the others are torn down.
    C_TEMP_FOLDER temp_;
    vmk_test::ScopedEnv machine_{"VELLUMARK_MACHINE_CONFIG", (temp_.path() + "/machine").c_str()};
    vmk_test::ScopedEnv user_{"VELLUMARK_CONFIG_HOME", (temp_.path() + "/user").c_str()};
    vmk_test::ScopedEnv home_{"HOME", (temp_.path() + "/home").c_str()};
    std::string install_;
    // Declared after the environment variables, so it is destroyed before them. Settings can write
    // their answers when they are destroyed, and that write must still go to the temp folder.
    std::unique_ptr<C_BRAND_WIZARD_SETTINGS> settings_;
    std::vector<unsigned> help_topics_;
    std::vector<std::string> addresses_;
    // Nobody passes it to the wizard; being alive is enough for it to receive the messages and
    // questions, and its answer member decides what a question returns.
    C_RECORDING_PROMPTER prompter_;
};

// Of the four starts only the last leads on. The other three end on a page that tells the reason,
// with Next disabled and Back still usable.
TEST_F(LiveryWizard, StartCheckSendsToTheEndsOfTheRoad) {
    struct CASE {
        const char* what;
        int admin;
        bool volumes_open;
        bool installed;
        int page;
    } const cases[] = {
        {"no administrator", 0, false, true, PAGE_NO_RIGHTS},
        {"not installed", 1, false, false, PAGE_NOT_FOUND},
        {"volumes open", 1, true, true, PAGE_CLOSE_VOLUMES},
        {"ready", 1, false, true, PAGE_SERVICE_ACCOUNT},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // The file goes before the wizard opens and is put back at the end of the pass, or the
        // next case would look uninstalled too. The checks in this loop are EXPECT, so a failed
        // one cannot skip the restoring line.
        if (!c.installed) fs::remove(install_ + "/vmkagent");
        auto w = open();
        EXPECT_FALSE(w->back_button()->isEnabled());  // nothing before the welcome page
        // Replaces the answers that open() installed. The captured case outlives the wizard, which
        // is destroyed at the end of each pass.
        w->admin_rights = [&] { return c.admin; };
        w->open_volumes = [&] { return c.volumes_open; };
        EXPECT_EQ(next(*w), c.page);
        EXPECT_EQ(w->back_button()->isEnabled(), true);
        EXPECT_EQ(w->next_button()->isEnabled(), c.page == PAGE_SERVICE_ACCOUNT);
        if (!c.installed) vmk_test::write_file(install_ + "/vmkagent", "x");
    }
}

TEST_F(LiveryWizard, NewGroupBrandsTheInstalledLibrary) {
    // The installation's volume maker, beside the library it loads.
    const fs::path bin = fs::path(VMKMAKE_PATH).parent_path();
    for (const char* file : {"vmkmake", "Dictionary.dat"}) fs::copy_file(bin / file, fs::path(install_) / file);
    auto w = open();
    std::vector<int> route = to_group_name(*w);
    // The name cannot be longer than 63 characters, and blanks around it go.
    QLineEdit* name = control<QLineEdit>(*w, PAGE_GROUP_NAME, IDC_GROUP_NAME);
    // Typed key by key, so that the field's own length limit applies: 70 keys go in and 63
    // characters stay.
    name->clear();
    QTest::keyClicks(name, QString(70, QChar('n')));
    EXPECT_EQ(name->text().size(), 63);
    name->setText("  Field Office  ");
    route.push_back(next(*w));  // 155, offline
    EXPECT_EQ(settings_->group_name, "Field Office");
    route.push_back(next(*w));  // 137
    {
        // Nothing typed rates nothing: no red bar before the first character.
        QWidget* meter = control<QWidget>(*w, PAGE_ADMIN_PASSWORD, IDC_STRENGTH);
        // Counts clearly red pixels, with room for shading and smoothed edges. A pixel of
        // (230,0,0) counts; white (255,255,255) fails on green and blue. grab() renders the widget
        // into a picture, so no screen is needed.
        auto red_pixels = [meter] {
            const QImage picture = meter->grab().toImage();
            int red = 0;
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x) {
                    const QColor c = picture.pixelColor(x, y);
                    red += c.red() > 150 && c.green() < 60 && c.blue() < 60;
                }
            return red;
        };
        control<QLineEdit>(*w, PAGE_ADMIN_PASSWORD, IDC_ADMIN_PASSWORD)->clear();
        EXPECT_EQ(red_pixels(), 0) << "nothing typed";
        EXPECT_TRUE(save_screenshot(w.get(), "branding-137-empty"));
        // Measured after the empty field, this also shows that the counter can see the bar at all;
        // otherwise the zero above would prove nothing.
        type(*w, PAGE_ADMIN_PASSWORD, IDC_ADMIN_PASSWORD, "a");
        EXPECT_GT(red_pixels(), 0) << "one weak character";
    }
    type(*w, PAGE_ADMIN_PASSWORD, IDC_ADMIN_PASSWORD, "Admin Pass 1");
    route.push_back(next(*w));  // 134
    type(*w, PAGE_CONTACT, IDC_CONTACT, "help desk, room 4");
    route.push_back(next(*w));  // 133
    type(*w, PAGE_NOTICE, IDC_NOTICE, "Made for the field office.");
    route.push_back(next(*w));  // 143
    // The proposal: a file named after the group in ~/Vellumark.
    EXPECT_EQ(control<QLineEdit>(*w, PAGE_OUTPUT_FILE, IDC_OUTPUT_FILE)->text().toStdString(),
              temp_.path() + "/home/Vellumark/Field Office.brand");
    // Neither the folder "out" nor an extension exists yet. The later checks show that ".brand"
    // was added to the name and that the file could be written in that folder.
    const std::string output = temp_.path() + "/out/x";
    type(*w, PAGE_OUTPUT_FILE, IDC_OUTPUT_FILE, output.c_str());
    route.push_back(next(*w));  // 131: the library holds no brand, so 145 is skipped
    EXPECT_EQ(settings_->output_brand_file, output + ".brand");
    // Already true on arrival at 131, before the job starts on the next page.
    EXPECT_TRUE(settings_->programs_stopped);
    route.push_back(next(*w));  // 138
    // The job's reports and the change of page arrive as Qt events, so the condition has to
    // process them itself or the page would never change. An ASSERT, because everything below
    // needs the branded library.
    ASSERT_TRUE(vmk_test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return w->current_id() == PAGE_BRANDED;
        },
        60000))
        << "messages: " << (prompter_.messages.empty() ? "" : prompter_.messages.back());
    // Added by hand: the wizard moved from 138 to 132 on its own when the job ended, not through a
    // Next.
    route.push_back(w->current_id());
    EXPECT_EQ(route, (std::vector<int>{130, 157, 139, 146, 136, 155, 137, 134, 133, 143, 131, 138, 132}));
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_TRUE(fs::exists(output + ".brand"));
    EXPECT_EQ(library_group(install_ + "/libvmkcore.so"), "Field Office");
    // A volume made by the installation's vmkmake now carries the group's administrator chunk.
    const std::string volume = temp_.path() + "/made.vmkv";
    // The quotes keep the blanks of "User pw 1" inside one argument. Error output is merged in and
    // the exit code printed as text, because the helper hands back only what the command wrote.
    const std::string made = vmk_test::command_output(
        "'" + install_ + "/vmkmake' /silent /sound=no '/create=" + volume +
        "' '/password=User pw 1' /size=1MB /filesystem=FAT12 2>&1; echo \"exit $?\"");
    EXPECT_NE(made.find("exit 0"), std::string::npos) << made;
    EXPECT_EQ(volume_admin_group(volume), "Field Office");
    EXPECT_EQ(w->cancel_button()->text(), "Close");
    ASSERT_TRUE(w->finish_button()->isVisible());
    w->finish();
    EXPECT_EQ(w->result(), QDialog::Accepted);

    // The answers are kept for the next run, the password nowhere.
    w.reset();
    // The order matters twice: the wizard refers to the settings and must go first, and the
    // settings write the answers when destroyed, so the registry can be read only after this line.
    settings_.reset();
    std::string group;
    EXPECT_TRUE(read_registry_text(SettingsHive::user, k_brand_wizard_key, "GroupName", &group));
    EXPECT_EQ(group, "Field Office");
    // Searched for in every file of the user's settings. The group name read back just before
    // shows that this store really was written.
    EXPECT_EQ(all_text_under(temp_.path() + "/user").find("Admin Pass 1"), std::string::npos);
}

TEST_F(LiveryWizard, CancelBeforeTheJobChangesNothing) {
    // The whole library is kept in memory, so the comparison at the end notices any changed byte.
    const std::string library = vmk_test::read_file(install_ + "/libvmkcore.so");
    auto w = open();
    to_group_name(*w);
    type(*w, PAGE_GROUP_NAME, IDC_GROUP_NAME, "Field Office");
    // The two Nexts lead from 136 to 155, where offline needs no account, and on to 137.
    next(*w);
    next(*w);
    type(*w, PAGE_ADMIN_PASSWORD, IDC_ADMIN_PASSWORD, "Admin Pass 1");
    // The password has to be accepted first, so that the cancel happens with a full set of answers
    // in the settings.
    ASSERT_EQ(next(*w), PAGE_CONTACT);
    w->cancel();
    EXPECT_EQ(w->result(), QDialog::Rejected);
    w.reset();
    // Destroying the settings is the moment at which answers could be saved, so the check for an
    // absent GroupName has to follow it.
    settings_.reset();
    EXPECT_EQ(vmk_test::read_file(install_ + "/libvmkcore.so"), library);
    EXPECT_FALSE(fs::exists(temp_.path() + "/home/Vellumark"));
    std::string group;
    EXPECT_FALSE(read_registry_text(SettingsHive::user, k_brand_wizard_key, "GroupName", &group));
}

TEST_F(LiveryWizard, BackReturnsAlongTheHistory) {
    auto w = open();
    next(*w);
    ASSERT_EQ(next(*w), PAGE_TASK);
    // Back takes the last page off the history. After two steps the history is empty, which is why
    // the button is disabled on the welcome page.
    w->back();
    EXPECT_EQ(w->current_id(), PAGE_SERVICE_ACCOUNT);
    w->back();
    EXPECT_EQ(w->current_id(), PAGE_WELCOME);
    EXPECT_FALSE(w->back_button()->isEnabled());
    // Answers typed stay when the person comes back.
    next(*w);
    // Called from 157 instead of 130, so it runs one page ahead: its Nexts give 139, 146 and 136,
    // and the fourth meets the empty name and stays on 136.
    to_group_name(*w);
    type(*w, PAGE_GROUP_NAME, IDC_GROUP_NAME, "Kept");
    next(*w);
    w->back();
    EXPECT_EQ(w->current_id(), PAGE_GROUP_NAME);
    EXPECT_EQ(control<QLineEdit>(*w, PAGE_GROUP_NAME, IDC_GROUP_NAME)->text(), "Kept");
}

// The existing group's routes: from a brand file (its texts kept unless changes are
// allowed) or from a library, and the confirmation when the installed library carries
// another group.
TEST_F(LiveryWizard, ExistingGroupRoutes) {
    // The first three members are the inputs: where the brand comes from, whether the installed
    // library already carries a group, and which choice is made on page 144.
    struct CASE {
        const char* what;
        bool from_library;
        bool installed_branded;
        bool allow_changes;
        std::vector<int> route;
    };
    // How the routes differ: 144 appears only for a brand file and 143 only for a library. 145
    // appears when the installed library belongs to "Installed Group" while the source belongs to
    // "Old Office". Allowing changes does not alter the route, only whether the name can be
    // edited.
    const std::vector<CASE> cases = {
        {"brand file, unbranded library", false, false, false, {130, 157, 139, 140, 144, 136, 134, 133, 131}},
        {"brand file, changes allowed", false, false, true, {130, 157, 139, 140, 144, 136, 134, 133, 131}},
        {"brand file, other group installed", false, true, false, {130, 157, 139, 140, 144, 136, 134, 133, 145, 131}},
        {"library, other group installed", true, true, false, {130, 157, 139, 140, 136, 134, 133, 143, 145, 131}},
        {"library, unbranded library", true, false, false, {130, 157, 139, 140, 136, 134, 133, 143, 131}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier pass may have branded the installed library, so every pass starts from a
        // plain copy. It is removed first because copy_file refuses an existing target.
        fs::remove(install_ + "/libvmkcore.so");
        fs::copy_file(bin_file("libvmkcore.so"), install_ + "/libvmkcore.so");
        if (c.installed_branded) make_branded_library("Installed Group", "Other Pass 1", install_ + "/libvmkcore.so");
        // Makes the helper take a fresh copy. On a pass without the file, remove() simply returns
        // false.
        fs::remove(temp_.path() + "/source.so");
        const std::string source = c.from_library
                                       ? make_branded_library("Old Office", "Old Pass 1", temp_.path() + "/source.so")
                                       : make_brand_file("Old Office", "Old Pass 1");
        auto w = open();
        std::vector<int> route{w->current_id()};
        route.push_back(next(*w));
        route.push_back(next(*w));
        control<QRadioButton>(*w, PAGE_TASK, IDC_TASK_EXISTING)->setChecked(true);
        route.push_back(next(*w));
        type(*w, PAGE_OPEN_BRAND, IDC_SOURCE_FILE, source.c_str());
        type(*w, PAGE_OPEN_BRAND, IDC_ADMIN_PASSWORD, "Old Pass 1");
        route.push_back(next(*w));
        // A refusal here would leave the wizard on 140 and make all later steps meaningless. The
        // message is read only when the check fails, so front() is not called on an empty list.
        ASSERT_TRUE(prompter_.messages.empty()) << prompter_.messages.front();
        EXPECT_EQ(settings_->brand_from_dll, c.from_library);
        // The test follows the page it finds rather than the one it expects; a wrong turn then
        // shows up as a difference between the two routes below.
        if (w->current_id() == PAGE_UPDATE_SOURCE) {
            control<QRadioButton>(*w, PAGE_UPDATE_SOURCE, c.allow_changes ? IDC_CHANGE_BRAND : IDC_KEEP_BRAND)
                ->setChecked(true);
            route.push_back(next(*w));
        }
        QLineEdit* name = control<QLineEdit>(*w, PAGE_GROUP_NAME, IDC_GROUP_NAME);
        EXPECT_EQ(name->text(), "Old Office");
        // The field is locked when a brand file is to be kept as it is, in the first and third
        // cases, and open in the other three.
        EXPECT_EQ(name->isEnabled(), c.from_library || c.allow_changes);
        route.push_back(next(*w));
        EXPECT_EQ(control<QLineEdit>(*w, PAGE_CONTACT, IDC_CONTACT)->text(), "the desk");
        route.push_back(next(*w));
        EXPECT_EQ(control<QLineEdit>(*w, PAGE_NOTICE, IDC_NOTICE)->text(), "a notice");
        route.push_back(next(*w));
        if (w->current_id() == PAGE_OUTPUT_FILE) {
            type(*w, PAGE_OUTPUT_FILE, IDC_OUTPUT_FILE, (temp_.path() + "/new.brand").c_str());
            route.push_back(next(*w));
        }
        if (w->current_id() == PAGE_CHANGE_GROUP) {
            // Not confirmed: the page stays, with the message.
            EXPECT_EQ(next(*w), PAGE_CHANGE_GROUP);
            ASSERT_FALSE(prompter_.messages.empty());
            EXPECT_EQ(prompter_.messages.back(), k_need_change_confirmed);
            control<QCheckBox>(*w, PAGE_CHANGE_GROUP, IDC_CHANGE_CONFIRMED)->setChecked(true);
            route.push_back(next(*w));
            // Back and forth: the box must be ticked again.
            w->back();
            EXPECT_FALSE(control<QCheckBox>(*w, PAGE_CHANGE_GROUP, IDC_CHANGE_CONFIRMED)->isChecked());
            // The box is empty again, so this Next is refused and the wizard stays on 145. It is
            // left out of the route, which already holds the 131 reached before.
            w->next();
        }
        EXPECT_EQ(route, c.route);
        // The prompter serves all passes, and the next one asserts that no message has come up.
        // The refusals on 145 would break that.
        prompter_.messages.clear();
        // No job has run, so nothing is saved and the next pass does not start with this one's
        // answers.
        w->cancel();
    }
}

// Each refused answer: its message, and the page kept.
TEST_F(LiveryWizard, ChecksRefuseBadAnswers) {
    const std::string brand_file = make_brand_file("Old Office", "Old Pass 1");
    const std::string not_a_brand = temp_.path() + "/notes.brand";
    vmk_test::write_file(not_a_brand, "not a brand at all");
    const std::string library = temp_.path() + "/libother.so";
    // Its content is no ELF file; the ending ".so" alone makes it count as a module.
    vmk_test::write_file(library, "x");
    const std::string existing = temp_.path() + "/taken.brand";
    vmk_test::write_file(existing, "old");
    C_BRAND_FILE unreadable;
    // The expected text comes from reading the same file directly, so the case checks that the
    // wizard passes on the brand reader's own reason.
    const char* unreadable_text = brand_error_text(unreadable.read_file(not_a_brand.c_str()));

    struct FIELD {
        int id;
        std::string text;
    };
    struct CASE {
        const char* what;
        int task;
        int page;
        std::vector<FIELD> fields;
        std::string message;
        // Cases that leave it out get 0, and the loop then touches no radio button.
        int radio = 0;  // a radio button to choose first
    };
    // Where a page asks for two things, one is left empty or wrong and the other filled, so the
    // message can come from one check only. An empty message marks the case that ends in a
    // question instead.
    const std::vector<CASE> cases = {
        {"no group name", 1, PAGE_GROUP_NAME, {{IDC_GROUP_NAME, "   "}}, k_need_group_name},
        {"no password", 1, PAGE_ADMIN_PASSWORD, {{IDC_ADMIN_PASSWORD, ""}}, k_need_admin_password},
        {"no contact", 1, PAGE_CONTACT, {{IDC_CONTACT, " "}}, k_need_contact},
        {"no entry name", 4, PAGE_ENTRY_NAME, {{IDC_ENTRY_NAME, ""}}, k_need_entry_name},
        {"no account (155)", 1, PAGE_INTERNET_FEATURES, {{IDC_ACCOUNT, ""}, {IDC_ONLINE_PASSWORD, "pw"}},
         k_need_account, IDC_ONLINE_ON},
        {"no online password (155)", 1, PAGE_INTERNET_FEATURES, {{IDC_ACCOUNT, "ann"}, {IDC_ONLINE_PASSWORD, ""}},
         k_need_online_password, IDC_ONLINE_ON},
        {"no account (153)", 4, PAGE_EXPIRATION, {{IDC_ACCOUNT, ""}, {IDC_ONLINE_PASSWORD, "pw"}}, k_need_account,
         IDC_ONLINE_EXPIRY},
        {"no brand file", 2, PAGE_OPEN_BRAND, {{IDC_SOURCE_FILE, ""}, {IDC_ADMIN_PASSWORD, "x"}}, k_need_source_file},
        {"no brand password", 2, PAGE_OPEN_BRAND, {{IDC_SOURCE_FILE, brand_file}, {IDC_ADMIN_PASSWORD, ""}},
         k_need_source_password},
        {"missing brand file", 2, PAGE_OPEN_BRAND,
         {{IDC_SOURCE_FILE, temp_.path() + "/gone.brand"}, {IDC_ADMIN_PASSWORD, "x"}}, k_source_missing},
        {"not a brand", 2, PAGE_OPEN_BRAND, {{IDC_SOURCE_FILE, not_a_brand}, {IDC_ADMIN_PASSWORD, "x"}},
         unreadable_text},
        {"wrong password", 2, PAGE_OPEN_BRAND, {{IDC_SOURCE_FILE, brand_file}, {IDC_ADMIN_PASSWORD, "Old Pass 2"}},
         k_wrong_source_password},
        {"no output file", 1, PAGE_OUTPUT_FILE, {{IDC_OUTPUT_FILE, "  "}}, k_need_output_file},
        {"output over a library", 1, PAGE_OUTPUT_FILE, {{IDC_OUTPUT_FILE, library}}, k_output_is_module},
        {"output not confirmed", 1, PAGE_OUTPUT_FILE, {{IDC_OUTPUT_FILE, existing}}, ""},
        {"not aware of the change", 2, PAGE_CHANGE_GROUP, {}, k_need_change_confirmed},
    };
    prompter_.answer = ANSWER_NO;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = open();
        // Set by hand after open(), because the jump below skips the pages on which the task would
        // have been chosen.
        settings_->task = c.task;
        w->show_page(c.page);
        // The account and password count only with the online choice; offline the page lets Next
        // pass without them.
        if (c.radio) control<QRadioButton>(*w, c.page, c.radio)->setChecked(true);
        for (const FIELD& f : c.fields) type(*w, c.page, f.id, f.text.c_str());
        // Cleared after the page is set up, so that the counts of one below cover the Next alone.
        prompter_.messages.clear();
        prompter_.questions.clear();
        EXPECT_EQ(next(*w), c.page);
        if (c.message.empty()) {
            ASSERT_EQ(prompter_.questions.size(), 1u);
            EXPECT_EQ(prompter_.questions[0], k_output_exists);
        } else {
            // Exactly one: a single refusal must not bring a second message. The ASSERT also
            // guards the index in the following line.
            ASSERT_EQ(prompter_.messages.size(), 1u);
            EXPECT_EQ(prompter_.messages[0], c.message);
        }
        // A refused answer must leave no password in the settings, and that includes "Old Pass 2",
        // which was typed but did not fit the file.
        EXPECT_TRUE(settings_->admin_password.empty());
    }
    // Yes to the overwrite question goes on.
    prompter_.answer = ANSWER_YES;
    auto w = open();
    settings_->task = 1;
    w->show_page(PAGE_OUTPUT_FILE);
    type(*w, PAGE_OUTPUT_FILE, IDC_OUTPUT_FILE, existing.c_str());
    // From 143 straight to 131, as the installed library is unbranded and needs no confirmation.
    EXPECT_EQ(next(*w), PAGE_READY);
    // The name already ends in ".brand", so no second ending is added.
    EXPECT_EQ(settings_->output_brand_file, existing);
}

TEST_F(LiveryWizard, HelpAndAddresses) {
    auto w = open();
    w->help();
    next(*w);
    w->help();
    next(*w);
    w->help();
    w->show_page(PAGE_READY);
    w->help();
    // In the order of the calls: pages 130, 157, 139 and 131. The last has no topic of its own and
    // hands over 0.
    EXPECT_EQ(help_topics_, (std::vector<unsigned>{1950, 1968, 1951, 0}));
    EXPECT_TRUE(w->help_used());

    w->show_page(PAGE_WELCOME);
    control<QPushButton>(*w, PAGE_WELCOME, IDC_OPEN_ADDRESS)->click();
    w->show_page(PAGE_SERVICE_ACCOUNT);
    control<QPushButton>(*w, PAGE_SERVICE_ACCOUNT, IDC_OPEN_ADDRESS)->click();
    // The second address is built from the service host that SetUp stored, since no site setting
    // was written.
    EXPECT_EQ(addresses_, (std::vector<std::string>{k_tour_default_address, "https://127.0.0.1:1/"}));
    // Both addresses are settings; a browser that does not start is told.
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_tour_address_setting,
                                                              "https://tour.example/"),
              0);
    // A result other than 0 stands for a browser that failed. Nothing is recorded by this one, so
    // the list of addresses stays as it was.
    w->browser = [](const std::string&) { return 2; };
    // Page 157 is showing, yet the welcome page's button can be pressed: click() needs the button
    // enabled, not visible.
    control<QPushButton>(*w, PAGE_WELCOME, IDC_OPEN_ADDRESS)->click();
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0], k_browser_error_text);
    w->browser = [this](const std::string& address) {
        addresses_.push_back(address);
        return 0;
    };
    control<QPushButton>(*w, PAGE_WELCOME, IDC_OPEN_ADDRESS)->click();
    // The setting was written while the wizard was open, so this also shows that the address is
    // read at the click and not when the page is built.
    EXPECT_EQ(addresses_.back(), "https://tour.example/");
}

TEST_F(LiveryWizard, ScreenshotOfEveryPage) {
    auto w = open();
    // Has to be in place before 138 and 149 are shown, as these pages start their job themselves.
    w->job = [](S_JOB_CONTEXT*) {};  // the progress pages are shown, not run
    settings_->group_name = "Field Office";
    // The final pages last: Cancel becomes Close on them.
    const int pages[] = {130, 139, 136, 137, 134, 133, 135, 131, 138, 141, 140, 142, 143, 109, 106,
                         144, 145, 146, 147, 149, 151, 152, 153, 154, 155, 156, 157, 132, 148, 150};
    // The list names all thirty ids of LIVERY_PAGE once. It is kept by hand, so a new page has to
    // be added to it to get its picture.
    for (const int id : pages) {
        SCOPED_TRACE(id);
        ASSERT_NE(w->page(id), nullptr);
        EXPECT_EQ(w->page(id)->objectName(), QString::number(id));
        w->show_page(id);
        QCoreApplication::processEvents();  // the title's new font laid out
        EXPECT_TRUE(save_screenshot(w.get(), ("branding-" + std::to_string(id)).c_str()));
        QCoreApplication::processEvents();
    }
}

// A test device that can also keep password-reset keys.
class C_KEY_DEVICE : public vmk_test::C_TEST_DEVICE {
public:
    // The private-keys capability is what the card test relies on to find the password-reset
    // choice enabled on page 141.
    C_KEY_DEVICE() : C_TEST_DEVICE(DEVICE_ETOKEN) {
        set_kind(DEVICE_ETOKEN, "Test device", DEVCAP_SELF_TEST | DEVCAP_PRIVATE_KEYS, 1);
    }
};

// The card tasks: the administrator password kept on the device (and offered from it the
// next time), and the route of a password-reset card.
TEST_F(LiveryWizard, CardTasks) {
    vmk_test::TestDevices devices;
    // The type of device in use is a user setting, stored as decimal text; the line after it makes
    // a device of that type present.
    ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice",
                                                          std::to_string(DEVICE_ETOKEN)),
              0);
    vmk_test::test_devices().present_types = {DEVICE_ETOKEN};
    const std::string source = make_brand_file("Card Office", "Card Pass 1");
    // Declared before the wizard and therefore destroyed after it, because the settings are given
    // its address.
    C_KEY_DEVICE device;

    auto w = open();
    // Set after open(), which makes new settings, and so needed again for every wizard below.
    settings_->device = &device;
    // Page 141 is passed without touching a radio button in this run, so the preset option
    // decides: the route goes on to 147 and not to the reset card's 152.
    settings_->card_option = 1;
    std::vector<int> route{w->current_id()};
    route.push_back(next(*w));
    route.push_back(next(*w));
    control<QRadioButton>(*w, PAGE_TASK, IDC_TASK_CARD)->setChecked(true);
    route.push_back(next(*w));  // 141
    EXPECT_TRUE(control<QRadioButton>(*w, PAGE_CARD_OPTIONS, IDC_CARD_RESET)->isEnabled());
    route.push_back(next(*w));  // 140
    type(*w, PAGE_OPEN_BRAND, IDC_SOURCE_FILE, source.c_str());
    EXPECT_TRUE(control<QLineEdit>(*w, PAGE_OPEN_BRAND, IDC_ADMIN_PASSWORD)->text().isEmpty());  // nothing kept yet
    type(*w, PAGE_OPEN_BRAND, IDC_ADMIN_PASSWORD, "Card Pass 1");
    route.push_back(next(*w));  // 147
    // Read from the file independently of the wizard. The serial worked out from it must match
    // both the label here and the key of the device's entry later.
    C_BRAND_FILE brand;
    ASSERT_EQ(brand.read_file(source.c_str()), BRAND_SUCCESS);
    EXPECT_EQ(control<QLabel>(*w, PAGE_READY_CARD, IDC_SERIAL)->text().toStdString(),
              "Serial No. " + card_serial_text(brand));
    route.push_back(next(*w));  // 149
    ASSERT_TRUE(vmk_test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return w->current_id() == PAGE_CARD_PASSWORD_DONE;
        },
        60000))
        << "messages: " << (prompter_.messages.empty() ? "" : prompter_.messages.back());
    route.push_back(w->current_id());
    EXPECT_EQ(route, (std::vector<int>{130, 157, 139, 141, 140, 147, 149, 148}));
    // The count comes first because the index operator below would create a missing entry.
    ASSERT_EQ(vmk_test::test_devices().entries.count(card_serial_text(brand)), 1u);
    EXPECT_EQ(vmk_test::test_devices().entries[card_serial_text(brand)].password, "Card Pass 1");
    w->finish();
    // Needed before the next open(), which replaces the settings while the old wizard would still
    // refer to them.
    w.reset();

    // Next time the device offers the password of the file's group; the reset card's route,
    // with and without the online account.
    for (const bool online : {false, true}) {
        SCOPED_TRACE(online ? "online" : "never expires");
        w = open();
        settings_->device = &device;
        next(*w);
        next(*w);
        control<QRadioButton>(*w, PAGE_TASK, IDC_TASK_CARD)->setChecked(true);
        next(*w);
        control<QRadioButton>(*w, PAGE_CARD_OPTIONS, IDC_CARD_RESET)->setChecked(true);
        ASSERT_EQ(next(*w), PAGE_OPEN_BRAND);
        type(*w, PAGE_OPEN_BRAND, IDC_SOURCE_FILE, source.c_str());
        // Entering the file name was enough: the page took the group's serial from the file and
        // found the password the first run had kept on the device.
        EXPECT_EQ(control<QLineEdit>(*w, PAGE_OPEN_BRAND, IDC_ADMIN_PASSWORD)->text(), "Card Pass 1");
        // Recorded from 140 onwards, as the way there is the same for both passes.
        std::vector<int> reset_route{w->current_id()};
        reset_route.push_back(next(*w));  // 152
        type(*w, PAGE_ENTRY_NAME, IDC_ENTRY_NAME, "Desk card");
        reset_route.push_back(next(*w));  // 153
        // Never expiring is the choice already set, so the other pass leaves the page as it is and
        // skips 154.
        if (online) {
            control<QRadioButton>(*w, PAGE_EXPIRATION, IDC_ONLINE_EXPIRY)->setChecked(true);
            type(*w, PAGE_EXPIRATION, IDC_ACCOUNT, " ann.smith ");
            type(*w, PAGE_EXPIRATION, IDC_ONLINE_PASSWORD, "Online Pass 2");
            reset_route.push_back(next(*w));  // 154
        }
        reset_route.push_back(next(*w));  // 147
        const std::vector<int> expected =
            online ? std::vector<int>{140, 152, 153, 154, 147} : std::vector<int>{140, 152, 153, 147};
        EXPECT_EQ(reset_route, expected);
        // The person chose only the card task and then the reset option; the wizard joins the two
        // into this task value.
        EXPECT_EQ(settings_->task, BRAND_TASK_RESET_CARD);
        EXPECT_EQ(settings_->entry_name, "Desk card");
        // The blanks typed around the account name are gone. Without the online choice both values
        // stay empty.
        EXPECT_EQ(settings_->online_account, online ? "ann.smith" : "");
        EXPECT_EQ(settings_->online_password, online ? "Online Pass 2" : "");
        w->cancel();
        w.reset();
    }
}

// Run as root for a person, the saved answers land in the person's settings and become
// theirs; the secrets of a reset-card run are not among them.
TEST(LiveryForPerson, AnswersSavedAsThePersons) {
    if (geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
    C_TEMP_FOLDER temp;
    PERSON person;
    // Any user but root would do; the owner checks below compare with this number.
    person.uid = person.gid = 65534;
    person.home = temp.path() + "/home";
    // Made by root, as the test is, so its owner can later show that the handing over stopped
    // below the home folder.
    fs::create_directories(person.home);
    const std::string folder = person_settings_folder(person);
    EXPECT_EQ(folder, person.home + "/.config/vellumark");
    // Sends the settings of this process into the person's folder, the way a run as root for
    // somebody else writes them.
    vmk_test::ScopedEnv moved("VELLUMARK_CONFIG_HOME", folder.c_str());
    {
        // The block exists for its end: with answers_saved set, destroying the settings writes
        // user.reg, which has to be there before the folder changes hands.
        C_BRAND_WIZARD_SETTINGS s;
        s.task = BRAND_TASK_RESET_CARD;
        s.group_name = "Field Office";
        s.contact = "help desk";
        s.online_account = "ann.smith";
        s.entry_name = "Entry Name 7";
        s.admin_password = "Admin Pass 1";
        s.online_password = "Online Pass 2";
        s.answers_saved = true;
    }
    // A link root did not make is left as it is, and what it points to too.
    const std::string roots = temp.path() + "/roots";
    vmk_test::write_file(roots, "root's");
    fs::create_symlink(roots, folder + "/link");
    ASSERT_EQ(give_settings_to_person(folder, person), 0);
    // lstat looks at a link itself and not at its target, so the link and the file behind it can
    // be checked separately. A missing file gives -1, which matches neither expected owner.
    auto owner = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_uid) : -1;
    };
    EXPECT_EQ(owner(folder + "/user.reg"), 65534);
    EXPECT_EQ(owner(folder), 65534);
    // Saving the answers created this folder too, as root, so it belongs to what is handed over.
    EXPECT_EQ(owner(person.home + "/.config"), 65534);
    EXPECT_EQ(owner(person.home), 0);  // not made for the answers
    EXPECT_EQ(owner(roots), 0);
    EXPECT_EQ(owner(folder + "/link"), 0);
    const std::string saved = vmk_test::read_file(folder + "/user.reg");
    // Finding these two in plain text shows that the file can be searched, which gives the
    // absences below their meaning.
    EXPECT_NE(saved.find("ann.smith"), std::string::npos);
    EXPECT_NE(saved.find("Field Office"), std::string::npos);
    for (const char* secret : {"Entry Name 7", "Admin Pass 1", "Online Pass 2"})
        EXPECT_EQ(saved.find(secret), std::string::npos) << secret;
}

TEST(LiveryProgram, CommandLine) {
    const std::string program = VMKLIVERY_PATH;
    // Other programs start the wizard under the name "BRAND", and the lookup has to end at this
    // very file.
    EXPECT_EQ(resolve_program_file("BRAND", fs::path(program).parent_path().string()), program);
    EXPECT_NE(vmk_test::command_output(program + " --help").find("Usage: vmklivery"), std::string::npos);
    // No display: the wizard cannot be shown; /window= is taken, anything else refused.
    const std::string bare = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + program;
    // The variables are taken away for the child process only, so Qt finds neither X11, Wayland
    // nor an off-screen platform. The argument is accepted and the run fails afterwards, with exit
    // code 1.
    const std::string no_display = vmk_test::command_output(bare + " /window=5 2>&1; echo \"exit $?\"");
    EXPECT_NE(no_display.find("no desktop"), std::string::npos) << no_display;
    EXPECT_NE(no_display.find("exit 1"), std::string::npos) << no_display;
    // Run in the same surroundings without a display, yet the complaint is about the argument and
    // the code is 7, so arguments are checked before the desktop is.
    const std::string refused = vmk_test::command_output(bare + " /go 2>&1; echo \"exit $?\"");
    EXPECT_NE(refused.find("\"/go\" is not an argument"), std::string::npos) << refused;
    EXPECT_NE(refused.find("exit 7"), std::string::npos) << refused;
}

}  // namespace
