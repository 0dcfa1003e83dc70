// The wizard of vmkresize off-screen on real volume files: the three pages as they are
// walked, the sizes the size page takes, GO, FINISH, a cancelled growth, and the pages'
// screenshots.
#include "utilities/vmkresize/resize_wizard.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWizard>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/devices/tests/security_device_fixture.h"
#include "engine/header/header.h"
#include "engine/volume/new_volume.h"
#include "ui/common_ui.h"
#include "ui/tests/clipped_widgets.h"
#include "ui/tests/ui_test_support.h"

namespace {

constexpr char k_password[] = "Resize pass 7";

// The whole file as bytes, to show that a refused or cancelled resize changed neither content nor
// length. A file that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The volume's size as its header and its file tell it, after a full unlock.
uint64_t volume_kb(const std::string& path) {
    C_HEADER h;
    EXPECT_EQ(h.open(path.c_str(), 1), VE_SUCCESS);
    EXPECT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
    // These come back in bytes, while the header field compared below counts kilobytes.
    uint64_t current = 0, least = 0, most = 0;
    EXPECT_EQ(h.get_resize_specs(&current, &least, &most), VE_SUCCESS);
    EXPECT_EQ(h.image().fixed().size_kb.get(), current / 1024);
    return current / 1024;
}

// Leaves a writable open's header alone, as a person who came to resize would.
class C_WIZARD_PROMPTER : public C_RECORDING_PROMPTER {
public:
    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
};

// Each test works on a new 2048 KB volume through job_, which the wizard shares: a test sets its
// fields before open(), as the command line would, and reads the limits, the chosen size and the
// result from it afterwards. The wizards are locals of the tests, so job_ outlives them as
// make_resize_wizard requires.
class ResizeWizard : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is made.
        ensure_test_app();
        for (const char* name : {"HOME", "VELLUMARK_CONFIG_HOME"}) {
            const char* was = std::getenv(name);
            // The text is copied because the setenv calls below can invalidate the pointer; an
            // unset variable is kept as an empty string.
            kept_.emplace_back(name, was ? was : "");
        }
        // Settings are looked up through these variables, so the test reads and writes them in its
        // temporary folder and not in the user's home.
        setenv("HOME", temp_.path().c_str(), 1);
        setenv("VELLUMARK_CONFIG_HOME", (temp_.path() + "/config").c_str(), 1);
        std::filesystem::create_directories(temp_.path() + "/volumes");
        volume_ = temp_.path() + "/volumes/my vol.vmkv";
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, volume_.c_str());
        nv.expandable = 1;
        nv.expand_limit(3);
        nv.quick = 1;
        ASSERT_EQ(nv.attempt_create_volume(volume_.c_str(), 2048, k_password), VE_SUCCESS);
        job_.sound = 0;
        job_.volume_file = volume_;
    }
    void TearDown() override {
        for (const auto& [name, value] : kept_) setenv(name.c_str(), value.c_str(), 1);
    }

    // No event loop runs in these tests, so work that showing the wizard leaves for later happens
    // only when processEvents is called. The caller owns the wizard, and letting it go out of
    // scope destroys it.
    std::unique_ptr<QWizard> open() {
        auto wizard = make_resize_wizard(job_, 0);
        wizard->show();
        QApplication::processEvents();
        QApplication::processEvents();
        return wizard;
    }

    // Looks a control up by its id. A missing one is reported with that id and null is returned;
    // ASSERT could not be used here, as it needs a function returning void.
    template <class T>
    static T* find(QWizard& wizard, int id) {
        T* found = control<T>(&wizard, id);
        EXPECT_NE(found, nullptr) << id;
        return found;
    }

    // QWizard enables Next when the current page says it is complete, so this shows whether the
    // page accepts its input.
    static bool next_enabled(QWizard& w) { return w.button(QWizard::NextButton)->isEnabled(); }

    // The volume is already chosen through job_.volume_file, so only the password is missing.
    // next() unlocks the volume, and a wrong password would leave the wizard on the first page,
    // which the last line would catch.
    void to_size_page(QWizard& w) {
        find<QLineEdit>(w, IDC_RESIZE_PASSWORD)->setText(k_password);
        w.next();
        ASSERT_EQ(w.currentId(), PAGE_RESIZE_SIZE);
    }

    // The unit is one of the UNIT_ constants and serves directly as the index in the box, so the
    // entries must stay in the order of those constants.
    void type_size(QWizard& w, const char* value, int unit) {
        find<QComboBox>(w, IDC_RESIZE_UNIT)->setCurrentIndex(unit);
        find<QLineEdit>(w, IDC_RESIZE_SIZE)->setText(value);
    }

    C_TEMP_FOLDER temp_;
    std::vector<std::pair<std::string, std::string>> kept_;
    std::string volume_;
    S_RESIZE_JOB job_;
    // Collects what the wizard tells the user, so tests can check the texts and their number
    // without a message box stopping them.
    C_WIZARD_PROMPTER prompter_;
};

// One walk through all pages, where later steps rely on earlier ones: the wrong password leaves
// one message in the prompter, and the last size typed is the one the volume is resized to.
TEST_F(ResizeWizard, WalksThePagesAndExpands) {
    auto w = open();
    EXPECT_EQ(w->windowTitle(), "Resize Vellumark Volume");
    ASSERT_EQ(w->currentId(), PAGE_RESIZE_VOLUME);
    // The list shows the file's name without its folder and extension.
    EXPECT_EQ(find<QComboBox>(*w, IDC_RESIZE_VOLUME_LIST)->currentText(), "my vol");
    QLineEdit* password = find<QLineEdit>(*w, IDC_RESIZE_PASSWORD);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->maxLength(), 255);
    EXPECT_FALSE(next_enabled(*w)) << "no password yet";
    EXPECT_EQ(w->focusWidget(), password) << "typing starts in the password box";

    // A wrong password is told and keeps the page.
    password->setText("resize pass 7");
    // Next needs only some password; whether it is the right one is found out when next() is
    // called.
    EXPECT_TRUE(next_enabled(*w));
    EXPECT_TRUE(save_screenshot(w.get(), "vmkresize-1080"));
    EXPECT_EQ(mask_style_difference(password), "");
    EXPECT_TRUE(clipped_widgets(w.get()).empty()) << clipped_text(clipped_widgets(w.get()));
    w->next();
    EXPECT_EQ(w->currentId(), PAGE_RESIZE_VOLUME);
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0], error_descrip(VE_WRONG_PASSWORD));

    to_size_page(*w);
    // The volume was created with 2048 KB, which is 2 MB.
    EXPECT_EQ(find<QLabel>(*w, IDC_RESIZE_CURRENT)->text(), "2 Megabytes");
    EXPECT_FALSE(find<QLabel>(*w, IDC_RESIZE_MAXIMUM)->text().isEmpty());
    EXPECT_EQ(find<QComboBox>(*w, IDC_RESIZE_UNIT)->currentIndex(), UNIT_MB);
    EXPECT_TRUE(find<QCheckBox>(*w, IDC_RESIZE_PREINIT)->isChecked());
    EXPECT_FALSE(find<QLabel>(*w, IDC_RESIZE_PREINIT_NOTE)->isVisible());

    struct Case {
        const char* what;
        const char* value;
        int unit;
        bool takes;
    };
    // The current size is refused in either unit, as 2 MB and 2048 KB are the same. 64 MB lies
    // above this volume's limit of about 7.98 MB, and 5000 GB is 5242880000 KB, more than 32 bits
    // hold.
    const Case cases[] = {
        {"nothing typed", "", UNIT_MB, false},
        {"the current size", "2", UNIT_MB, false},
        {"the current size in KB", "2048", UNIT_KB, false},
        {"below the smallest", "8", UNIT_KB, false},
        {"beyond what the FAT indexes", "64", UNIT_MB, false},
        {"beyond 32-bit kilobytes", "5000", UNIT_GB, false},
        {"a size between", "3", UNIT_MB, true},
        {"4 MB", "4", UNIT_MB, true},
    };
    // The cases run in order on the same page, so the last one must be a size it takes: its 4 MB
    // stays in the box and is what next() carries on with.
    for (const Case& c : cases) {
        type_size(*w, c.value, c.unit);
        EXPECT_EQ(next_enabled(*w), c.takes) << c.what;
    }
    // The box is the reverse of quick: unchecked, it makes job_.quick 1 once the page is left.
    find<QCheckBox>(*w, IDC_RESIZE_PREINIT)->setChecked(false);
    EXPECT_TRUE(save_screenshot(w.get(), "vmkresize-1191"));
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_RESIZE_RUN);
    // Leaving the size page stores the size in kilobytes: 4 * 1024.
    EXPECT_EQ(job_.new_size_kb, 4096u);
    EXPECT_EQ(job_.quick, 1);

    QPushButton* go = find<QPushButton>(*w, IDC_RESIZE_BUTTON);
    QApplication::processEvents();
    // Title, button and text follow the direction: 4096 KB is more than the current 2048, so they
    // say expand.
    EXPECT_EQ(w->currentPage()->title(), "Expand Volume");
    EXPECT_EQ(go->text(), "Expand Volume");
    EXPECT_EQ(find<QLabel>(*w, IDC_RESIZE_TEXT)->text(),
              "Ready to expand volume from 2 Megabytes to 4 Megabytes.\n\nPlease click the Expand Volume button to "
              "begin.");
    EXPECT_FALSE(w->button(QWizard::FinishButton)->isEnabled());
    EXPECT_TRUE(save_screenshot(w.get(), "vmkresize-1192"));

    // click() returns only when the resize has ended, so its result can be checked on the next
    // line.
    go->click();
    EXPECT_EQ(job_.result, VE_SUCCESS);
    // Read from the file through a header of its own, not from what the job says about itself.
    EXPECT_EQ(volume_kb(volume_), 4096u);
    EXPECT_FALSE(go->isVisible());
    QLabel* done = find<QLabel>(*w, IDC_RESIZE_DONE);
    EXPECT_TRUE(done->isVisible());
    EXPECT_EQ(done->text(), "Volume expanded successfully.");
    EXPECT_FALSE(find<QLabel>(*w, IDC_RESIZE_TEXT)->isVisible()) << "still invites a click on a button that is gone";
    save_screenshot(w.get(), "vmkresize_done");
    EXPECT_TRUE(clipped_widgets(w.get()).empty()) << clipped_text(clipped_widgets(w.get()));
    EXPECT_EQ(find<QProgressBar>(*w, IDC_RESIZE_PROGRESS)->value(), 100);
    EXPECT_EQ(w->button(QWizard::FinishButton)->text(), "Close");
    EXPECT_TRUE(w->button(QWizard::FinishButton)->isEnabled());
    // With the resize done there is nothing left to cancel, so Finish, now named Close, is the way
    // out.
    EXPECT_FALSE(w->button(QWizard::CancelButton)->isEnabled());
    w->button(QWizard::FinishButton)->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(prompter_.messages.size(), 1u) << "nothing more was told";
}

// A size given on the line fills the box: MAX as the largest size in KB, others in the
// largest unit they are whole in.
TEST_F(ResizeWizard, GivenSizesFillTheSizeBox) {
    struct Case {
        const char* what;
        uint64_t kb;
        const char* shown;  // null: the maximum
        int unit;
    };
    // 6144 KB is exactly 6 MB and shows as 6. 3000 KB is about 2.93 MB, not a whole number, so it
    // stays in kilobytes.
    const Case cases[] = {
        {"MAX", RESIZE_SIZE_MAX, nullptr, UNIT_KB},
        {"whole megabytes", 6144, "6", UNIT_MB},
        {"kilobytes", 3000, "3000", UNIT_KB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        job_.size_given = true;
        job_.new_size_kb = c.kb;
        auto w = open();
        to_size_page(*w);
        // The maximum is read only after the size page is reached, when the volume has been
        // unlocked and its limits are known.
        const QString expected = c.shown ? QString(c.shown) : QString::number(job_.maximum_kb);
        EXPECT_EQ(find<QLineEdit>(*w, IDC_RESIZE_SIZE)->text(), expected);
        EXPECT_EQ(find<QComboBox>(*w, IDC_RESIZE_UNIT)->currentIndex(), c.unit);
        // The three sizes differ from the current 2048 KB and lie within the limit, so a size
        // filled in from the line is accepted without typing.
        EXPECT_TRUE(next_enabled(*w));
    }
}

// GO without a size, or with one that is no size, passes the first page and waits.
TEST_F(ResizeWizard, GoWithoutSizeWaitsOnTheSizePage) {
    // Both rounds use the same job_, so every field that matters is set again in each.
    for (const bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "unreadable size" : "no size");
        job_.go = 1;
        job_.set_password(k_password);
        job_.size_given = unreadable;
        // In the second round size_given is true as well, so only this flag tells the wizard that
        // there is no usable size.
        job_.size_unreadable = unreadable;
        auto w = open();
        // The wizard leaves its first page by itself while events are handled, so a few rounds are
        // run before looking at where it stands.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        EXPECT_EQ(w->currentId(), PAGE_RESIZE_SIZE);
        EXPECT_EQ(find<QLineEdit>(*w, IDC_RESIZE_SIZE)->text(), "");
        EXPECT_FALSE(next_enabled(*w));
        // An unreadable size raises no message: the box stays empty and Next stays off until one
        // is typed.
        EXPECT_TRUE(prompter_.messages.empty());
    }
}

// With everything given the wizard opens on its last page, which names the volume's real
// size, and waits for the button.
TEST_F(ResizeWizard, GoWithEverythingOpensOnTheLastPage) {
    job_.go = 1;
    job_.finish = 1;
    job_.set_password(k_password);
    job_.size_given = true;
    job_.new_size_kb = 4096;
    {
        // The volume is first grown to 6 MB outside the wizard, so the text can be right only if
        // the size is read from the volume. It also makes 4 MB a shrink. The block ends the
        // header's life before the wizard opens the file.
        C_HEADER h;
        ASSERT_EQ(h.open(volume_.c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        ASSERT_EQ(h.attempt_resize(6144 * 1024, 1, 1, nullptr, 0), VE_SUCCESS);
    }
    auto w = open();
    ASSERT_EQ(w->currentId(), PAGE_RESIZE_RUN);
    EXPECT_EQ(find<QLabel>(*w, IDC_RESIZE_TEXT)->text(),
              "Ready to shrink volume from 6 Megabytes to 4 Megabytes.\n\nPlease click the Shrink Volume button to "
              "begin.");
    QPushButton* go = find<QPushButton>(*w, IDC_RESIZE_BUTTON);
    EXPECT_EQ(go->text(), "Shrink Volume");
    EXPECT_EQ(volume_kb(volume_), 6144u) << "nothing happens before the button";
    go->click();
    EXPECT_EQ(job_.result, VE_SUCCESS);
    EXPECT_EQ(find<QLabel>(*w, IDC_RESIZE_DONE)->text(), "Volume shrunk successfully.");
    // FINISH closes the wizard once the resize is done.
    for (int i = 0; i < 5 && w->isVisible(); ++i) QApplication::processEvents();
    // Nobody clicked Finish: job_.finish makes the wizard close by itself, and the loop above
    // handles the events it needs for that.
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(volume_kb(volume_), 4096u);
}

// A size the volume cannot take, given on the line: the resize says why and the button
// stays for another try.
TEST_F(ResizeWizard, RefusedResizeIsToldAndTheButtonStays) {
    job_.go = 1;
    job_.set_password(k_password);
    job_.size_given = true;
    // 64 MB, far above the limit of about 7.98 MB. The wizard still opens on its last page, and
    // the refusal comes only when the button is clicked.
    job_.new_size_kb = 64 * 1024;
    const std::string before = file_bytes(volume_);
    auto w = open();
    ASSERT_EQ(w->currentId(), PAGE_RESIZE_RUN);
    QPushButton* go = find<QPushButton>(*w, IDC_RESIZE_BUTTON);
    go->click();
    // The host has the room: the volume's own limit, named.
    EXPECT_EQ(job_.result, VE_SIZE_EXCEEDS_LIMIT);
    ASSERT_EQ(prompter_.messages.size(), 1u);
    // rfind with position 0 finds the text only at the very start, so the message must begin with
    // the error's description; the volume's limit follows it.
    EXPECT_EQ(prompter_.messages[0].rfind(error_descrip(VE_SIZE_EXCEEDS_LIMIT), 0), 0u) << prompter_.messages[0];
    EXPECT_NE(prompter_.messages[0].find("to grow to 7.98 Megabytes at most"), std::string::npos)
        << prompter_.messages[0];
    // After a refusal the page is ready again: button on, progress at 0, and Finish off because
    // nothing was resized.
    EXPECT_TRUE(go->isEnabled());
    EXPECT_EQ(find<QProgressBar>(*w, IDC_RESIZE_PROGRESS)->value(), 0);
    EXPECT_FALSE(w->button(QWizard::FinishButton)->isEnabled());
    EXPECT_EQ(file_bytes(volume_), before);
}

TEST_F(ResizeWizard, CancelledGrowthLeavesAVolumeThatOpens) {
    const std::string before = file_bytes(volume_);
    auto w = open();
    to_size_page(*w);
    // The largest size gives the longest growth. It is typed in kilobytes, the unit of maximum_kb,
    // so nothing is rounded. The converted text is a temporary that lives until the call ends,
    // long enough for setText to copy it.
    type_size(*w, QString::number(job_.maximum_kb).toUtf8().constData(), UNIT_KB);
    ASSERT_TRUE(next_enabled(*w));
    w->next();
    ASSERT_EQ(w->currentId(), PAGE_RESIZE_RUN);
    ASSERT_EQ(job_.quick, 0) << "a random fill reports as it goes";

    // Cancel is pressed while the growth runs: the wizard stays, the job stops.
    QTimer::singleShot(0, w.get(), [&] { w->button(QWizard::CancelButton)->click(); });
    QPushButton* go = find<QPushButton>(*w, IDC_RESIZE_BUTTON);
    // This call does not return until the job stops, so the Cancel click is queued before it. The
    // timer can fire only because the running resize lets Qt handle events.
    go->click();
    // Cancel during a resize only stops the job; the window stays open and the button can be used
    // again.
    EXPECT_EQ(job_.result, VE_CANCELLED);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(go->isEnabled());
    EXPECT_TRUE(go->isVisible());
    EXPECT_EQ(find<QProgressBar>(*w, IDC_RESIZE_PROGRESS)->value(), 0);
    EXPECT_FALSE(w->button(QWizard::FinishButton)->isEnabled());
    EXPECT_TRUE(prompter_.messages.empty()) << "a cancel is not an error";

    // The volume file is as it was, its old length too, and opens at its old size.
    EXPECT_EQ(file_bytes(volume_), before);
    C_HEADER h;
    ASSERT_EQ(h.open(volume_.c_str(), 0), VE_SUCCESS);
    ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
    EXPECT_EQ(h.image().fixed().size_kb.get(), 2048u);
    h.file().close();

    // The same button pressed while no resize runs closes the wizard. That leaves the result of
    // the last attempt as it was.
    w->button(QWizard::CancelButton)->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(job_.result, VE_CANCELLED);
}

TEST_F(ResizeWizard, CompressedHostForcesPreinitialisation) {
    auto w = open();
    to_size_page(*w);
    // Both fields are changed after the page was first filled, so initializePage is called by hand
    // to make it read them again. quick is 1 so that a checked box proves the compressed host
    // overrides it.
    job_.host_compressed = 1;
    job_.quick = 1;
    w->currentPage()->initializePage();
    EXPECT_EQ(find<QLabel>(*w, IDC_RESIZE_MAXIMUM)->text(), RESIZE_HOST_COMPRESSED);
    QCheckBox* preinit = find<QCheckBox>(*w, IDC_RESIZE_PREINIT);
    EXPECT_TRUE(preinit->isChecked());
    EXPECT_FALSE(preinit->isEnabled());
    EXPECT_TRUE(find<QLabel>(*w, IDC_RESIZE_PREINIT_NOTE)->isVisible());
}

// A configured device fills the password of the volume it knows, and empties the box for
// one it does not.
TEST_F(ResizeWizard, SecurityDeviceFillsThePassword) {
    // Each round gives the job a virtual card: first one that has an entry for this volume, then
    // one without. Both start with a password already set, which the device has to replace or
    // remove.
    vmk_test::TestDevices devices;
    std::string serial;
    {
        C_HEADER h;
        // The serial number is available after open alone, without a password, so a volume can be
        // matched to a device's entry before it is unlocked.
        ASSERT_EQ(h.open(volume_.c_str(), 1), VE_SUCCESS);
        char text[64] = {};
        h.GetSerialNumberString(text, sizeof text);
        serial = text;
    }
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "known" : "unknown");
        vmk_test::test_devices().entries.clear();
        // Entries are found by the first eight characters of the volume's serial number.
        if (known) vmk_test::test_devices().entries[serial.substr(0, 8)] = {k_password, "mine", volume_};
        job_.clear();
        job_.device = new vmk_test::C_TEST_DEVICE(DEVICE_VIRTUAL_CARD);
        job_.set_password("typed before");
        auto w = open();
        // An unknown volume must not keep "typed before": the box is emptied, and without a
        // password Next is off.
        EXPECT_EQ(find<QLineEdit>(*w, IDC_RESIZE_PASSWORD)->text(), known ? QString(k_password) : QString());
        EXPECT_EQ(next_enabled(*w), known);
        if (!known) continue;
        // Only the known volume gets this far; reaching the size page proves that the password
        // filled in unlocks it.
        w->next();
        EXPECT_EQ(w->currentId(), PAGE_RESIZE_SIZE);
    }
}

}  // namespace
