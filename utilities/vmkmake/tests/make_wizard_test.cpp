// The wizard of vmkmake, off-screen: its page route with and without the advanced and
// expandable choices, the Size page's verdicts, the password page's rules, and a volume
// made through the Create page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWizard>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/header/header.h"
#include "engine/keys/password_quality.h"
#include "platform/tests/fat_drive_server.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "engine/devices/security_device.h"
#include "platform/tests/outside_tool.h"
#include "ui/tests/clipped_widgets.h"
#include "ui/tests/ui_test_support.h"
#include "utilities/vmkmake/make_size.h"
#include "utilities/vmkmake/make_wizard.h"

namespace {

namespace fs = std::filesystem;

// Controls carry their numeric id as object name, and findChild searches all levels below the
// wizard, so a control is found whether or not its page is showing. A missing or differently typed
// control is reported with its id before the caller uses the pointer.
template <class T>
T* find(QWizard& wizard, int id) {
    T* widget = wizard.findChild<T*>(QString::number(id));
    EXPECT_NE(widget, nullptr) << "control " << id;
    return widget;
}

// The options live in the fixture and the wizard works on that same object: tests set fields
// before open() and read choices and the result from it afterwards. Home and configuration folders
// point into a temporary folder, so nothing of the person running the tests is read or written
// there.
class MakeWizard : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        old_home_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", folder_.path().c_str(), 1);
        old_config_ = getenv("VELLUMARK_CONFIG_HOME") ? getenv("VELLUMARK_CONFIG_HOME") : "";
        setenv("VELLUMARK_CONFIG_HOME", (folder_.path() + "/config").c_str(), 1);
        // A default profile stands in for any configured one, so the password rules in force are
        // those the test itself sets.
        set_password_profile_source([] { return S_PASSWORD_PROFILE{}; });
        options_.sound = 0;
        options_.volume_file = folder_.path() + "/Wizard.vmkv";
    }
    void TearDown() override {
        // The source is set outside the fixture's own members, so it would otherwise last into the
        // next test.
        set_password_profile_source(nullptr);
        setenv("HOME", old_home_.c_str(), 1);
        setenv("VELLUMARK_CONFIG_HOME", old_config_.c_str(), 1);
    }

    std::unique_ptr<QWizard> open() {
        auto wizard = make_wizard(options_, 0);
        // The window has to be shown, since isVisible() is false for any control whose window is
        // not.
        wizard->show();
        QCoreApplication::processEvents();
        return wizard;
    }

    // Walks from the Welcome page to the Size page and types a size there.
    void to_size_page(QWizard& w, bool advanced, const char* size) {
        find<QCheckBox>(w, IDC_ADVANCED)->setChecked(advanced);
        w.next();
        // An ASSERT in a helper leaves the helper but not the test that called it, so a failure
        // here can be followed by others further on.
        ASSERT_EQ(w.currentId(), PAGE_NAME);
        w.next();
        ASSERT_EQ(w.currentId(), PAGE_SIZE);
        find<QLineEdit>(w, IDC_SIZE)->setText(size);
        // The index of an entry in the unit box equals its UNIT_ constant.
        find<QComboBox>(w, IDC_UNIT)->setCurrentIndex(UNIT_MB);
    }

    void choose_filesystem(QWizard& w, int id) {
        QComboBox* box = find<QComboBox>(w, IDC_FILESYSTEM);
        const int at = box->findData(id);
        ASSERT_GE(at, 0);
        box->setCurrentIndex(at);
        // Qt sends activated only when a person picks an entry; setCurrentIndex alone does not. It
        // is sent by hand so that the page takes this as a deliberate choice.
        emit box->activated(at);
    }

    void choose_range(QWizard& w, int limit) {
        QComboBox* box = find<QComboBox>(w, IDC_RANGE);
        // The entries hold their limit as data, with -1 for "Not expandable" and n for a range
        // that ends at 2^n MB.
        const int at = box->findData(limit);
        ASSERT_GE(at, 0);
        box->setCurrentIndex(at);
        emit box->activated(at);
    }

    C_TEMP_FOLDER folder_;
    std::string old_home_;
    std::string old_config_;
    S_MAKE_OPTIONS options_;
    // Keeps the text of message boxes in its messages list, where the tests read it.
    C_RECORDING_PROMPTER prompter_;
};

TEST_F(MakeWizard, FirstPageAndItsScreenshot) {
    auto w = open();
    EXPECT_EQ(w->currentId(), PAGE_WELCOME);
    EXPECT_EQ(w->windowTitle(), "Create Vellumark Volume");
    EXPECT_TRUE(save_screenshot(w.get(), "vmkmake_welcome"));
}

TEST_F(MakeWizard, PlainRouteSkipsTheAdvancedPages) {
    auto w = open();
    to_size_page(*w, false, "3");
    // On the plain route the box still exists on the page, which is why find succeeds; it is
    // merely hidden.
    EXPECT_FALSE(find<QComboBox>(*w, IDC_FILESYSTEM)->isVisible());
    ASSERT_TRUE(w->currentPage()->isComplete());
    w->next();
    EXPECT_EQ(w->currentId(), PAGE_PASSWORD);
    // Going back must skip the advanced pages just as going forward did.
    w->back();
    EXPECT_EQ(w->currentId(), PAGE_SIZE);
    w->next();
    find<QLineEdit>(*w, IDC_PASSWORD)->setText("Long enough 1");
    find<QLineEdit>(*w, IDC_RETYPE)->setText("Long enough 1");
    w->next();
    EXPECT_EQ(w->currentId(), PAGE_CREATE);  // no security device here
    w->back();
    EXPECT_EQ(w->currentId(), PAGE_PASSWORD);
}

TEST_F(MakeWizard, AdvancedRouteWithAndWithoutExpansion) {
    for (const bool expandable : {true, false}) {
        SCOPED_TRACE(expandable ? "expandable" : "fixed");
        // The options outlast the first pass's wizard, so the flag is cleared for the second to
        // start from the same state.
        options_.advanced = 0;
        auto w = open();
        to_size_page(*w, true, "20");
        EXPECT_TRUE(find<QComboBox>(*w, IDC_FILESYSTEM)->isVisible());
        choose_filesystem(*w, FS_FAT16);
        // 20 MB fits the range with limit 5, which ends at 2^5 = 32 MB; -1 makes the volume fixed.
        choose_range(*w, expandable ? 5 : -1);
        // Typed again so that 20 is what the box holds, whatever the two choices before did to it.
        find<QLineEdit>(*w, IDC_SIZE)->setText("20");
        EXPECT_EQ(options_.new_volume->expandable, expandable ? 1 : 0);
        ASSERT_TRUE(w->currentPage()->isComplete()) << find<QLabel>(*w, IDC_SIZE_MESSAGE)->text().toStdString();
        if (expandable) save_screenshot(w.get(), "vmkmake_size");
        w->next();
        // The page for automatic resizing belongs to expandable volumes; a fixed one goes straight
        // on to the encryption page.
        if (expandable) {
            EXPECT_EQ(w->currentId(), PAGE_AUTO_RESIZE);
            w->next();
        }
        EXPECT_EQ(w->currentId(), PAGE_ENCRYPTION);
        w->next();
        EXPECT_EQ(w->currentId(), PAGE_POLICY);
        w->next();
        EXPECT_EQ(w->currentId(), PAGE_PASSWORD);
        // Three steps back from the password page pass the policy and encryption pages and land on
        // the page that came before them on this route.
        w->back();
        w->back();
        w->back();
        EXPECT_EQ(w->currentId(), expandable ? PAGE_AUTO_RESIZE : PAGE_SIZE);
    }
}

// The last page names every choice the volume is made with, the cipher and the file
// system included, as the person chose them on the advanced route.
TEST_F(MakeWizard, CreatePageSumsUpEveryChoice) {
    options_.advanced = 0;
    auto w = open();
    to_size_page(*w, true, "20");
    choose_filesystem(*w, FS_FAT16);
    choose_range(*w, -1);
    find<QLineEdit>(*w, IDC_SIZE)->setText("20");
    ASSERT_TRUE(w->currentPage()->isComplete()) << find<QLabel>(*w, IDC_SIZE_MESSAGE)->text().toStdString();
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_ENCRYPTION);
    QListWidget* ciphers = find<QListWidget>(*w, IDC_ENCRYPTION_LIST);
    // With a single cipher the last row would also be the first, and picking it would prove
    // nothing.
    ASSERT_GE(ciphers->count(), 2);
    ciphers->setCurrentRow(ciphers->count() - 1);
    // The name is read from the list, so the test does not depend on which cipher happens to be
    // last.
    const QString cipher = ciphers->currentItem()->text();
    w->next();
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_PASSWORD);
    find<QLineEdit>(*w, IDC_PASSWORD)->setText("Wizard pass 1");
    find<QLineEdit>(*w, IDC_RETYPE)->setText("Wizard pass 1");
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_CREATE);
    // Split into lines so that contains compares whole lines: "File system: FAT 16 (automatic)"
    // would not pass for the person's own choice.
    const QStringList lines = find<QLabel>(*w, IDC_SUMMARY)->text().split('\n');
    EXPECT_TRUE(lines.contains("Encryption: " + cipher)) << lines.join(" | ").toStdString();
    EXPECT_TRUE(lines.contains("File system: FAT 16")) << lines.join(" | ").toStdString();
    save_screenshot(w.get(), "vmkmake_summary");
    EXPECT_TRUE(clipped_widgets(w.get()).empty()) << clipped_text(clipped_widgets(w.get()));
}

TEST_F(MakeWizard, SizeVerdictsOnTheMessageLine) {
    auto w = open();
    to_size_page(*w, true, "1");
    choose_filesystem(*w, FS_FAT16);
    // Fixed, so that no size range takes part in the verdicts of the table.
    choose_range(*w, -1);
    QLineEdit* size = find<QLineEdit>(*w, IDC_SIZE);
    QComboBox* unit = find<QComboBox>(*w, IDC_UNIT);
    QLabel* message = find<QLabel>(*w, IDC_SIZE_MESSAGE);
    // The last field tells whether Next is allowed. An empty message does not imply that: with
    // nothing typed the line stays blank and the page is still incomplete.
    struct CASE {
        const char* value;
        int unit;
        const char* text;
        bool next;
    } cases[] = {
        {"1", UNIT_KB, "The size is too small. Minimum is 12 KB.", false},
        {"100", UNIT_KB, "The size is too small.", false},
        {"3", UNIT_MB, "", true},
        {"", UNIT_MB, "", false},
        {"3000", UNIT_GB, "Maximum supported volume size is 2,047 GB.", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " unit " + std::to_string(c.unit));
        unit->setCurrentIndex(c.unit);
        size->setText(c.value);
        // Checked after both unit and value are set; the mixed state in between, a new unit with
        // the old value, is of no interest.
        EXPECT_EQ(message->text().toStdString(), c.text);
        EXPECT_EQ(w->currentPage()->isComplete(), c.next);
    }
    // A FAT 16 volume picked to grow to 16 MB cannot be made larger.
    unit->setCurrentIndex(UNIT_MB);
    // Limit 4 ends at 2^4 = 16 MB, and a range the person picked stays put when 20 MB is typed, so
    // the size is refused.
    choose_range(*w, 4);
    size->setText("20");
    EXPECT_EQ(message->text().toStdString(), "The size exceeds the selected size range.");
    EXPECT_FALSE(w->currentPage()->isComplete());
    // On a new visit, with no range picked, the range follows the size.
    w->back();
    w->next();
    // 21 takes five bits, so the range moves from the limit 4 picked earlier to 5, which ends at
    // 32 MB.
    size->setText("21");
    EXPECT_EQ(find<QComboBox>(*w, IDC_RANGE)->currentData().toInt(), 5);
    EXPECT_TRUE(w->currentPage()->isComplete());
}

// A FAT file system served at a folder by the system's own FAT server (no loop device is
// needed), gone again at the end of the scope.
class C_FAT_FOLDER {
public:
    // Leaves mounted_ false when the image cannot be made or served, so a caller has to ask
    // mounted() before using the folder.
    explicit C_FAT_FOLDER(const std::string& under) : image_(under + "/fat.img"), folder_(under + "/fat host") {
        fs::create_directories(folder_);
        int code = -1;
        // With -C mkfs.fat creates the image file itself, and the count is in blocks of 1024
        // bytes, so 8192 makes 8 MB. Both checks are needed: one for starting the tool, one for
        // its exit code.
        if (ProgramRunner::run_and_wait(vmk_test::outside_tool("mkfs.fat"), {"-C", image_, "8192"}, {}, &code) != 0 ||
            code != 0)
            return;
        mounted_ = server_.start(image_, folder_);
    }
    bool mounted() const { return mounted_; }
    const std::string& folder() const { return folder_; }

private:
    std::string image_, folder_;
    // Declared after the two paths, so it is destroyed before them, and the serving ends first.
    vmk_test::FatDriveServer server_{VMKFATDRIVE_PATH};
    bool mounted_ = false;
};

// Pre-initialisation is forced where the new volume's own host writes slowly, whatever the
// system drive is.
TEST_F(MakeWizard, SlowWriteHostIsTheNewVolumesOwn) {
    // A local of the test, so it is gone before the fixture's temporary folder that holds its
    // image and mount point.
    C_FAT_FOLDER fat(folder_.path());
    // A machine without the FAT tool or server skips the test instead of failing it.
    if (!fat.mounted()) GTEST_SKIP() << "no FAT file system can be served here";
    struct CASE {
        std::string volume;
        bool forced;
    } cases[] = {{fat.folder() + "/On FAT.vmkv", true}, {folder_.path() + "/On ordinary host.vmkv", false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.volume);
        options_.volume_file = c.volume;
        // Quick asks for no pre-initialisation, so a ticked box in the FAT row can come from
        // nothing but the forcing.
        options_.new_volume->quick = 1;
        auto w = open();
        to_size_page(*w, false, "3");
        QCheckBox* preinit = find<QCheckBox>(*w, IDC_PREINIT);
        // Forced means ticked and greyed out together, with a text that gives the reason; on the
        // ordinary host none of the three may show.
        EXPECT_EQ(preinit->isEnabled(), !c.forced);
        EXPECT_EQ(preinit->isChecked(), c.forced);
        EXPECT_EQ(preinit->text() == "This drive requires preinitialization.", c.forced);
    }
}

TEST_F(MakeWizard, AllNamesTakenLeavesNextDisabled) {
    // Without a given file the name page has to look for a free name itself.
    options_.volume_file.reset();
    const std::string folder = folder_.path() + "/Vellumark/";
    fs::create_directories(folder);
    // Takes all eleven names that are tried: the bare one for n = 0, then those with 1 to 10
    // behind it.
    for (int n = 0; n <= 10; ++n)
        std::ofstream(folder + (n ? "Vellumark" + std::to_string(n) : std::string("Vellumark")) + ".vmkv");
    auto w = open();
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_NAME);
    EXPECT_EQ(find<QLineEdit>(*w, IDC_FOLDER)->text().toStdString(), folder);
    EXPECT_TRUE(find<QLineEdit>(*w, IDC_FILE_NAME)->text().isEmpty());
    EXPECT_FALSE(w->currentPage()->isComplete());
    // Any typed name completes the page; that this one is taken comes out on Next, which shows the
    // message and stays.
    find<QLineEdit>(*w, IDC_FILE_NAME)->setText("Vellumark3");
    w->next();
    EXPECT_EQ(w->currentId(), PAGE_NAME);
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0], "File already exists.  Please type a different filename.");
}

TEST_F(MakeWizard, PasswordRulesAndStrength) {
    options_.new_volume->min_length = 6;
    options_.new_volume->max_length = 10;
    auto w = open();
    to_size_page(*w, false, "3");
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_PASSWORD);
    QLineEdit* password = find<QLineEdit>(*w, IDC_PASSWORD);
    QLineEdit* retype = find<QLineEdit>(*w, IDC_RETYPE);
    QWidget* strength = find<QWidget>(*w, IDC_STRENGTH);
    EXPECT_EQ(find<QLabel>(*w, IDC_MINIMUM_TEXT)->text(), "Minimum 6 characters.");
    // The text is written when the page is entered, so a changed minimum shows after going back
    // and forward again.
    w->back();
    options_.new_volume->min_length = 1;
    w->next();
    EXPECT_EQ(find<QLabel>(*w, IDC_MINIMUM_TEXT)->text(), "Minimum 1 character.");
    save_screenshot(w.get(), "vmkmake_password_empty");
    // Put back to 6, as the table below relies on five characters being too few.
    options_.new_volume->min_length = 6;
    w->back();
    w->next();
    // The box itself stops at the maximum, so a longer password cannot be typed at all.
    EXPECT_EQ(password->maxLength(), 10);
    // The rows fail in turn on length (five of six characters) and on a differing retype before
    // the third passes both.
    struct CASE {
        const char* first;
        const char* second;
        bool next;
    } cases[] = {{"abcde", "abcde", false}, {"abcdef", "abcdeg", false}, {"abcdef", "abcdef", true}};
    for (const CASE& c : cases) {
        password->setText(c.first);
        retype->setText(c.second);
        EXPECT_EQ(w->currentPage()->isComplete(), c.next) << c.first << " / " << c.second;
    }
    password->setText("aaaaaa");
    const int weak = strength->property("strength").toInt();
    // Exactly ten characters, so the maximum length cuts nothing off. The ratings are compared
    // with each other, not with fixed numbers, which leaves the scale free to change.
    password->setText("Q7#vL9!x2z");
    EXPECT_GT(strength->property("strength").toInt(), weak);

    // Empty boxes rate nothing: no bar lit, no red.
    auto red_pixels = [&] {
        const QImage picture = strength->grab().toImage();
        int red = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                // The comparison counts as 1 or 0. Demanding strong red with little green and blue
                // keeps greys and pale shades out of the count.
                red += c.red() > 180 && c.green() < 90 && c.blue() < 90;
            }
        return red;
    };
    password->clear();
    retype->clear();
    EXPECT_EQ(red_pixels(), 0) << "nothing typed";
    password->setText("a");
    EXPECT_GT(red_pixels(), 0) << "one weak character";
    password->clear();

    // Installed while the page is open, so the rule takes effect without a new visit.
    set_password_profile_source([] {
        S_PASSWORD_PROFILE p;
        p.min_digits = 1;
        p.help = "Use a digit.";
        return p;
    });
    password->setText("abcdef");
    retype->setText("abcdef");
    // Length and retype are in order here, so it is Next that applies the profile's rule: "abcdef"
    // has no digit, the page stays, and the profile's own help text is the message.
    w->next();
    EXPECT_EQ(w->currentId(), PAGE_PASSWORD);
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0], "Use a digit.");
}

// Before a size is typed the range list shows how far the chosen file system can grow a
// volume; the first size typed then picks the smallest range that holds it, as always.
TEST_F(MakeWizard, SizePageStartsWithTheFileSystemsWholeRange) {
    struct CASE {
        int filesystem;
        const char* largest;
        // 3 MB takes two bits, which gives limit 2 for FAT 12. FAT 16 has no range below limit 4
        // (16 MB), and FAT 32 starts at 9 (512 MB), so these two give their smallest range
        // instead.
        int limit_for_3_mb;
    } cases[] = {
        {FS_FAT12, "8 Megabytes", 2},
        {FS_FAT16, "2 Gigabytes", 4},
        {FS_FAT32, "2,048 Gigabytes", 9},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.filesystem);
        options_.new_volume->filesystem(c.filesystem, nullptr);
        auto w = open();
        to_size_page(*w, true, "");
        QComboBox* range = find<QComboBox>(*w, IDC_RANGE);
        EXPECT_EQ(find<QLineEdit>(*w, IDC_SIZE)->text(), "");
        // The ranges are listed in rising order, so the last entry is the largest.
        EXPECT_EQ(range->currentIndex(), range->count() - 1);
        EXPECT_TRUE(range->currentText().endsWith(c.largest)) << range->currentText().toStdString();
        EXPECT_TRUE(clipped_widgets(w.get()).empty()) << clipped_text(clipped_widgets(w.get()));
        find<QLineEdit>(*w, IDC_SIZE)->setText("3");
        EXPECT_EQ(range->currentData().toInt(), c.limit_for_3_mb);
        // Clearing the box brings the whole range back, and typing 3 again must lead to the same
        // limit as the first time.
        find<QLineEdit>(*w, IDC_SIZE)->setText("");
        EXPECT_EQ(range->currentIndex(), range->count() - 1);
        find<QLineEdit>(*w, IDC_SIZE)->setText("3");
        EXPECT_EQ(range->currentData().toInt(), c.limit_for_3_mb) << "followed from where it was, not from the top";
    }
    // The automatic choice spans what the host can take.
    options_.new_volume->filesystem(FS_AUTOMATIC, nullptr);
    auto w = open();
    to_size_page(*w, false, "");
    QComboBox* range = find<QComboBox>(*w, IDC_RANGE);
    // The limit expected here is asked of the volume for this host, because the file system under
    // the temporary folder differs between machines.
    EXPECT_EQ(range->currentData().toInt(),
              static_cast<int>(options_.new_volume->max_expand_limit(options_.host_path())));
    EXPECT_NE(range->currentText(), "8 Kilobytes to 1 Megabyte");
    save_screenshot(w.get(), "vmkmake_size_start");
}

// The password page: nothing cut off, the strength bar drawn whole inside its room, and
// the boxes masked as every other password box of the system is.
TEST_F(MakeWizard, PasswordPageShowsEverythingWhole) {
    auto w = open();
    to_size_page(*w, false, "3");
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_PASSWORD);
    find<QLineEdit>(*w, IDC_PASSWORD)->setText("Q7#vL9!x2z");
    find<QLineEdit>(*w, IDC_RETYPE)->setText("Q7#vL9!x2z");
    save_screenshot(w.get(), "vmkmake_password");
    EXPECT_TRUE(clipped_widgets(w.get()).empty()) << clipped_text(clipped_widgets(w.get()));
    for (int id : {IDC_PASSWORD, IDC_RETYPE})
        EXPECT_EQ(mask_style_difference(find<QLineEdit>(*w, id)), "") << id;

    // At any width the bar runs from the picture's left edge to its right edge: both
    // outer outlines are drawn, none falls outside.
    QWidget* strength = find<QWidget>(*w, IDC_STRENGTH);
    // Odd and even widths, so that rounding in the drawing would show as a gap or an overrun at
    // the right edge.
    for (int width : {110, 113, 150, 197}) {
        strength->setFixedWidth(width);
        const QImage picture = strength->grab().toImage();
        // Half way down, a row that crosses the side outlines clear of the corners.
        const int middle = picture.height() / 2;
        EXPECT_EQ(picture.pixelColor(0, middle), QColor(Qt::gray)) << "left edge at width " << width;
        EXPECT_EQ(picture.pixelColor(picture.width() - 1, middle), QColor(Qt::gray))
            << "right edge at width " << width;
    }
}

TEST_F(MakeWizard, CreatePageMakesTheVolumeAndTheShortcut) {
    // A description that reads like a path still names a shortcut on the desktop.
    options_.new_volume->description("../../Wizard made");
    const fs::path desktop = fs::path(folder_.path()) / "Desktop";
    // Made beforehand below the home folder the fixture set, as the place where the shortcut is
    // expected.
    fs::create_directories(desktop);
    auto w = open();
    to_size_page(*w, false, "3");
    w->next();
    find<QLineEdit>(*w, IDC_PASSWORD)->setText("Wizard pass 1");
    find<QLineEdit>(*w, IDC_RETYPE)->setText("Wizard pass 1");
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_CREATE);
    // Until the volume exists the page is incomplete, so Finish cannot be reached without creating
    // it.
    EXPECT_FALSE(w->currentPage()->isComplete());
    // Left to the wizard, the file system is named as the size and growth range decide it.
    const QString summary = find<QLabel>(*w, IDC_SUMMARY)->text();
    EXPECT_TRUE(summary.contains("\nFile system: FAT 12 (automatic)")) << summary.toStdString();
    find<QPushButton>(*w, IDC_CREATE)->click();
    // The click returns when the job is over, so the result can be read right after it.
    ASSERT_EQ(options_.result, VE_SUCCESS) << error_descrip(options_.result);
    EXPECT_TRUE(w->currentPage()->isComplete());
    EXPECT_EQ(find<QProgressBar>(*w, IDC_PROGRESS)->value(), 100);
    // Done: nothing to go back to, and one way out.
    EXPECT_FALSE(w->button(QWizard::BackButton)->isVisible());
    EXPECT_FALSE(w->button(QWizard::CancelButton)->isVisible());
    EXPECT_TRUE(w->button(QWizard::FinishButton)->isVisible());
    EXPECT_TRUE(w->button(QWizard::FinishButton)->isEnabled());
    save_screenshot(w.get(), "vmkmake_created");
    EXPECT_TRUE(clipped_widgets(w.get()).empty()) << clipped_text(clipped_widgets(w.get()));

    C_HEADER header;
    // The file is opened afresh, so the password and description are checked against what was
    // written, not against the wizard's options.
    ASSERT_EQ(header.open(options_.volume_file->c_str(), 1), VE_SUCCESS);
    C_CHUNK_PASS* chunk = nullptr;
    EXPECT_EQ(header.decrypt_by_password(&chunk, "Wizard pass 1"), VE_SUCCESS);
    // The volume keeps the description exactly as given; the path-like part matters for the name
    // of the shortcut alone.
    EXPECT_EQ(header.description(), "../../Wizard made");

    w->button(QWizard::FinishButton)->click();
    bool found = false;
    // The whole temporary folder is searched, so a shortcut that "../../" had carried elsewhere
    // inside it fails the check of its parent folder. One carried out of it altogether leaves
    // found false.
    for (const auto& entry : fs::recursive_directory_iterator(folder_.path()))
        if (entry.path().extension() == ".desktop") {
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_NE(text.find("Wizard made"), std::string::npos);
            EXPECT_NE(text.find("vmkopen"), std::string::npos);
            EXPECT_NE(text.find("/map="), std::string::npos);
            EXPECT_EQ(entry.path().parent_path(), desktop);
            found = true;
        }
    EXPECT_TRUE(found);
}

TEST_F(MakeWizard, GoRunsEveryPageAndFinish) {
    options_.go = 1;
    options_.finish = 1;
    options_.shortcut = 0;
    // Size and password are what the pages cannot do without; with both given, the run gets
    // through unattended.
    options_.size_kb = 2048;
    options_.set_password("Go go go 1");
    auto w = open();
    // Waits up to 200 * 10 ms, 2 seconds, and stops as soon as the wizard closes. qWait keeps the
    // event loop running, which the automatic walk needs.
    for (int i = 0; i < 200 && w->isVisible(); ++i) QTest::qWait(10);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(options_.result, VE_SUCCESS);
    EXPECT_TRUE(fs::exists(*options_.volume_file));
}

TEST_F(MakeWizard, GoStopsAtAPageThatRefusesNext) {
    options_.go = 1;
    options_.set_password("Go go go 1");  // no size given: the Size page refuses
    auto w = open();
    // The wizard walks its pages from the event loop; a loaded machine may take a while.
    for (int i = 0; i < 500 && options_.go != 0; ++i) QTest::qWait(10);
    EXPECT_EQ(w->currentId(), PAGE_SIZE);
    // A refused page ends the automatic run and clears the flag, leaving the wizard open on that
    // page for the person.
    EXPECT_EQ(options_.go, 0);
}

TEST_F(MakeWizard, CancelDuringCreationStopsTheJob) {
    auto w = open();
    to_size_page(*w, false, "300");  // filled with random data: long enough to cancel
    w->next();
    find<QLineEdit>(*w, IDC_PASSWORD)->setText("Cancel me 1");
    find<QLineEdit>(*w, IDC_RETYPE)->setText("Cancel me 1");
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_CREATE);
    // Set before the click because the click does not return until the job ends. The timer can
    // fire in the meantime since events are handled while the volume is being filled.
    QTimer::singleShot(5, [&] { w->reject(); });
    find<QPushButton>(*w, IDC_CREATE)->click();
    EXPECT_EQ(options_.result, VE_CANCELLED);
    EXPECT_TRUE(w->isVisible());  // refused while the job ran
    // A cancelled job takes its half-made file away, so the same name is free for another try.
    EXPECT_FALSE(fs::exists(*options_.volume_file));
    EXPECT_TRUE(find<QPushButton>(*w, IDC_CREATE)->isEnabled());  // another try is possible
}

// A security device that keeps its entries in memory.
class C_MEMORY_DEVICE : public C_SECURITY_DEVICE {
public:
    C_MEMORY_DEVICE() {
        set_kind(DEVICE_VIRTUAL_CARD, "Memory card", 0, 0);
        // Devices are counted by reference: the constructor takes the first reference, and the
        // test adds one of its own.
        retain();
    }
    // Reports that no entry was found, so the card looks as if it had never held this volume.
    int read_entry(void*, const char*) override {
        set_last_result(DEVRESULT_NOT_FOUND);
        return 0;
    }
    // Copies the serial number and password the device holds at the moment of writing, for the
    // test to compare afterwards; 1 reports success.
    int write_entry(void*) override {
        stored_serial = serial_number();
        stored_password = password();
        return 1;
    }
    int delete_entry(void*) override { return 0; }
    std::string stored_serial, stored_password;
};

TEST_F(MakeWizard, DeviceGetsThePasswordOfTheNewVolume) {
    auto* device = new C_MEMORY_DEVICE;
    device->retain();  // kept past the options for the checks below
    options_.device = device;
    // With a device present and this set, the smart card page comes between the password and
    // Create pages, in both directions.
    options_.store_on_device = 1;
    auto w = open();
    to_size_page(*w, false, "3");
    w->next();
    find<QLineEdit>(*w, IDC_PASSWORD)->setText("Card kept 1");
    find<QLineEdit>(*w, IDC_RETYPE)->setText("Card kept 1");
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_SMART_CARD);
    EXPECT_EQ(find<QLabel>(*w, IDC_DEVICE_NAME)->text(), "Memory card");
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_CREATE);
    w->back();
    EXPECT_EQ(w->currentId(), PAGE_SMART_CARD);
    w->next();
    find<QPushButton>(*w, IDC_CREATE)->click();
    ASSERT_EQ(options_.result, VE_SUCCESS);
    EXPECT_EQ(device->stored_serial, std::string(options_.new_volume->serial).substr(0, 8));  // a device keeps 8
    EXPECT_EQ(device->stored_password, "Card kept 1");
    // Checked first because back() on an empty list is undefined.
    ASSERT_FALSE(prompter_.messages.empty());
    EXPECT_EQ(prompter_.messages.back(), "Your smartcard has been updated to include this volume.");
    // Gives up the test's own reference, after the last look at the stored strings.
    device->release();
}

// Codes from 0xFFF0 to 0xFFFE stand for formatting, with as many dots as the last hex digit says:
// 0xFFF3 gives 3 and 0xFFFE gives 14. Ordinary values are minutes, with 0 for no text and 1 for
// less than a minute.
TEST_F(MakeWizard, ProgressTexts) {
    EXPECT_EQ(progress_text(0), "");
    EXPECT_EQ(progress_text(1), "Time Remaining: < 1 min.");
    EXPECT_EQ(progress_text(0xFFFF), "Time Remaining: ???");
    EXPECT_EQ(progress_text(0xFFF0), "Formatting as NTFS");
    EXPECT_EQ(progress_text(0xFFF3), "Formatting as NTFS...");
    EXPECT_EQ(progress_text(0xFFFE), "Formatting as NTFS..............");
    EXPECT_EQ(progress_text(7), "Time Remaining: 7 min.");
}

}  // namespace
