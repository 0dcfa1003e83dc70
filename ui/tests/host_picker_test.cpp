/*
 * Checks the volume list and the folder and description labels beside it, using real files in a
 * temporary folder and real Qt widgets. set_host fills the combo box and selects an entry,
 * host_changed then writes that entry's details into the labels, and get_host_filename turns the
 * selection back into a path. Other cases replace the summary reader, the settings object or HOME,
 * which the whole process shares, so they are put back before the test ends. For the folder
 * browser, when_shown has to be armed before host_browse, because that call returns after its
 * dialog has closed.
 */
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QPainter>
#include <QSet>
#include <QStyleOptionViewItem>
#include <QAbstractItemDelegate>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/header/chunks.h"
#include "engine/header/header_format.h"
#include "engine/header/header_image.h"
#include "platform/files/host_file.h"
#include "ui/host_list.h"
#include "ui/host_picker.h"
#include "ui/ui_settings.h"
#include "ui_test_support.h"

namespace {

// The picker functions find their widgets by these ids, and the fixture names its widgets with the
// same numbers written as decimal text, so both sides must go on using these constants.
constexpr int k_combo = 1601, k_folder = 1602, k_description = 1603;

// A volume file with a real header: description and serial chunk, then a little image.
void write_volume(const std::string& path, const char* description, uint8_t serial_byte) {
    // The field is zeroed and at most its size minus one is copied, so the description ends in a
    // zero byte even when a long one is cut.
    S_HDR_200 fixed;
    init_fixed_header(&fixed, HEADER_SIZE_NEW, 1);
    std::memset(fixed.description, 0, sizeof fixed.description);
    std::strncpy(fixed.description, description, sizeof fixed.description - 1);
    C_HEADER_IMAGE header;
    ASSERT_EQ(header.create(fixed), 0);
    auto serial = std::make_unique<C_CHUNK_SERIAL>();
    // Volumes differ in the first byte alone: serial_byte 2 gives 02 followed by fifteen zero
    // bytes. The 16 bytes come back from the list as 32 characters of text.
    uint8_t guid[16] = {};
    guid[0] = serial_byte;
    serial->fill(guid);
    // The header takes over the chunk here, so serial is empty afterwards. ASSERT_EQ on failure
    // leaves just this helper, and the calling test runs on without the file.
    ASSERT_EQ(header.append_chunk(std::move(serial)), 0);
    std::vector<uint8_t> bytes = header.compose();
    bytes.resize(bytes.size() + 4096, 0x5A);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the list reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The colours an entry of the list is drawn with.
QSet<QRgb> drawn_colours(QComboBox* box, int row) {
    // Paints one row through the box's own delegate into a small image and gathers the pixel
    // values as a set. A caller can then ask whether a colour occurs without knowing where the
    // text lands.
    QImage image(200, 20, QImage::Format_RGB32);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    option.palette = box->palette();
    option.state = QStyle::State_Enabled;
    // Whole pixels of the pen colour, so the colour can be looked for.
    option.font.setStyleStrategy(QFont::NoAntialias);
    // The option says enabled for whichever row is drawn, so a grey text colour can only come from
    // the entry itself.
    box->itemDelegate()->paint(&painter, option, box->model()->index(row, 0));
    painter.end();
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            colours.insert(image.pixel(x, y));
    return colours;
}

// Gives every test a fresh folder and a dialog with just the three widgets the picker functions
// look for. No signal is connected, so tests call host_changed by hand after a selection.
class HostPicker : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: Qt cannot build a widget before the application object exists.
        ensure_test_app();
        dialog = std::make_unique<QDialog>();
        // The dialog owns the combo box and both labels and deletes them with itself, so the raw
        // pointers need no delete.
        auto* combo = new QComboBox(dialog.get());
        combo->setObjectName(QString::number(k_combo));
        (new QLabel(dialog.get()))->setObjectName(QString::number(k_folder));
        (new QLabel(dialog.get()))->setObjectName(QString::number(k_description));
        // Ends in a slash so that tests can append a file name directly; temp.path() has none, and
        // the folder label is compared with that form.
        folder = temp.path() + "/";
    }
    QComboBox* combo() { return dialog->findChild<QComboBox*>(QString::number(k_combo)); }
    // The result of findChild is used unchecked, so id must be one of the two labels made in
    // SetUp.
    QString label(int id) { return dialog->findChild<QLabel*>(QString::number(id))->text(); }

    C_TEMP_FOLDER temp;
    std::string folder;
    std::unique_ptr<QDialog> dialog;
};

}  // namespace

// Five text and volume files give four entries, as notes.txt is left out. The .vmkv files come
// first by name and the .qvol file last, although alpha sorts before beta: beta 0, gamma 1, zeta
// 2, alpha 3.
TEST_F(HostPicker, ListsCurrentVolumesThenOlderOnesAndGreysOpenOnes) {
    write_volume(folder + "beta.vmkv", "Beta disk", 2);
    write_volume(folder + "alpha.qvol", "Old disk", 3);
    write_volume(folder + "gamma.vmkv", "Busy disk", 4);
    write_volume(folder + "zeta.vmkv", "Other", 5);
    std::ofstream(folder + "notes.txt") << "not a volume";
    // The driver holds a mounted volume's file with a write lock.
    HostFile mounted;
    // This handle stays open until the close() further down, so the listing, the label and the
    // drawing checks all meet gamma while it is held.
    ASSERT_EQ(mounted.open_existing(folder + "gamma.vmkv", true, HostFile::SHARE_READ), 0);

    set_host(dialog.get(), k_combo, (folder + "zeta.vmkv").c_str());
    QComboBox* box = combo();
    ASSERT_EQ(box->count(), 4);
    const char* order[] = {"beta", "gamma", "zeta", "alpha"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(box->itemText(i), order[i]);
    EXPECT_EQ(box->currentIndex(), 2) << "the requested volume is selected";

    // With a null path the labels follow the selected entry; EmptyFolderSelectsNothing passes a
    // path instead.
    host_changed(dialog.get(), k_combo, k_folder, k_description, nullptr);
    EXPECT_EQ(label(k_description), "Other");
    EXPECT_EQ(label(k_folder).toStdString(), temp.path());

    box->setCurrentIndex(1);
    host_changed(dialog.get(), k_combo, k_folder, k_description, nullptr);
    EXPECT_EQ(label(k_description), "(volume currently open)");
    // The volume that is held open has the single byte FF as its serial data, while a readable one
    // has its 16 bytes as 32 characters.
    EXPECT_EQ(box->itemData(1, HOST_ROLE_SERIAL).toByteArray(), QByteArray("\xFF"));
    EXPECT_EQ(box->itemData(0, HOST_ROLE_SERIAL).toByteArray().size(), 32);
    // The open volume is drawn in the grey-text colour, the others in the text colour.
    const QPalette palette = box->palette();
    EXPECT_TRUE(drawn_colours(box, 1).contains(palette.color(QPalette::Disabled, QPalette::Text).rgb()));
    EXPECT_FALSE(drawn_colours(box, 1).contains(palette.color(QPalette::Active, QPalette::Text).rgb()));
    EXPECT_TRUE(drawn_colours(box, 0).contains(palette.color(QPalette::Active, QPalette::Text).rgb()));

    std::string picked;
    // Grey is a matter of drawing: an open volume can still be selected and its path is still
    // given out.
    ASSERT_TRUE(get_host_filename(dialog.get(), k_combo, &picked));
    EXPECT_EQ(picked, folder + "gamma.vmkv");

    // Once the driver lets go, the same volume reads normally.
    mounted.close();
    set_host(dialog.get(), k_combo, (folder + "gamma.vmkv").c_str());
    host_changed(dialog.get(), k_combo, k_folder, k_description, nullptr);
    EXPECT_EQ(label(k_description), "Busy disk");
}

// Whoever follows the list's changes sees only whole entries, and the final choice.
TEST_F(HostPicker, ChangesAreToldOnlyForWholeEntries) {
    write_volume(folder + "beta.vmkv", "Beta disk", 2);
    write_volume(folder + "zeta.vmkv", "Other", 5);
    std::vector<std::string> told;
    // The slot runs inside set_host at each index change, including those made while the list is
    // being filled. path begins as "(none)" and keeps that when nothing is selected, so an empty
    // string would mean an entry that was announced before its file was stored.
    QObject::connect(combo(), &QComboBox::currentIndexChanged, [&] {
        std::string path = "(none)";
        get_host_filename(dialog.get(), k_combo, &path);
        told.push_back(path);
    });
    // The first pass starts from an empty list. The second starts with zeta selected and asks for
    // beta, which is entry 0, the one a QComboBox selects by itself when its first item goes in.
    for (const char* wanted : {"zeta.vmkv", "beta.vmkv"}) {
        told.clear();
        set_host(dialog.get(), k_combo, (folder + wanted).c_str());
        // Has to stop the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(told.empty()) << wanted;
        for (const std::string& path : told) EXPECT_FALSE(path.empty()) << wanted << ": an entry without its file";
        EXPECT_EQ(told.back(), folder + wanted);
    }
}

TEST_F(HostPicker, EmptyFolderSelectsNothing) {
    // The folder exists but holds no files, and the wanted name does not become an entry of its
    // own.
    set_host(dialog.get(), k_combo, (folder + "missing.vmkv").c_str());
    EXPECT_EQ(combo()->count(), 0);
    EXPECT_EQ(combo()->currentIndex(), -1);
    std::string kept = "unchanged";
    EXPECT_FALSE(get_host_filename(dialog.get(), k_combo, &kept));
    EXPECT_EQ(kept, "unchanged");
    // Nothing is selected, so the folder label comes from the path passed in: "sub/x.vmkv" below
    // the folder gives "sub" without a slash. Neither sub nor the file was created.
    host_changed(dialog.get(), k_combo, k_folder, k_description, (folder + "sub/x.vmkv").c_str());
    EXPECT_EQ(label(k_description), "");
    EXPECT_EQ(label(k_folder).toStdString(), folder + "sub");
}

TEST_F(HostPicker, SummarySeamDecidesWhatIsOpen) {
    // One letter is no volume header, so everything the entries report comes from the reader set
    // below: false for b, true with a description and an empty serial for a.
    std::ofstream(folder + "a.vmkv") << "x";
    std::ofstream(folder + "b.vmkv") << "x";
    set_volume_summary_reader([](const std::string& path, std::string& description, std::string& serial) {
        if (path.ends_with("b.vmkv"))
            return false;
        description = "A";
        serial.clear();
        return true;
    });
    auto items = list_volume_files(folder);
    // Taken out before the checks, so a failing ASSERT cannot leave the replacement in place for
    // later tests.
    set_volume_summary_reader(nullptr);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[0].is_open());
    // This entry carries the mark and is still not open, so a serial equal to the mark does not by
    // itself mean that the file is held.
    EXPECT_EQ(items[0].serial, HOST_OPEN_MARK) << "no serial text: the mark alone";
    EXPECT_TRUE(items[1].is_open());
}

// The steps build on each other and must keep their order: an empty home gives the Vellumark
// folder though it does not exist, a loose volume in the home gives the home, and a volume in both
// places gives the Vellumark folder again.
TEST(VolumeDirectory, DefaultFollowsWhereVolumesAre) {
    C_TEMP_FOLDER home;
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(load_volume_directory(), home.path() + "/Vellumark/");
    std::ofstream(home.path() + "/loose.vmkv") << "x";
    EXPECT_EQ(load_volume_directory(), home.path() + "/");
    std::filesystem::create_directory(home.path() + "/Vellumark");
    std::ofstream(home.path() + "/Vellumark/kept.vmkv") << "x";
    EXPECT_EQ(load_volume_directory(), home.path() + "/Vellumark/");
    // A configured folder under "~" is in the home of whoever runs the program.
    struct C_CONFIGURED : C_UI_SETTINGS {
        int reveal_password() override { return 0; }
        void set_reveal_password(int) override {}
        std::string configured_volume_directory() override { return "~/Team Volumes"; }
    } configured;
    // configured is a local object, so the pointer has to be withdrawn below before the test
    // returns.
    set_ui_settings(&configured);
    // The configured folder wins over the default one that holds a volume. It gets its closing
    // slash although it was never created.
    EXPECT_EQ(load_volume_directory(), home.path() + "/Team Volumes/");
    set_ui_settings(nullptr);
    setenv("HOME", old_home.c_str(), 1);
    EXPECT_EQ(folder_of("/"), "/");
    EXPECT_EQ(folder_of("/a/b.vmkv"), "/a/");
}

TEST_F(HostPicker, BrowseGivesTheChosenFolderWithOneSlash) {
    std::filesystem::create_directory(folder + "inner");
    struct {
        // A plain folder gains a slash, while the root already is one and must not become "//".
        std::string choose, want;
    } cases[] = {{folder + "inner", folder + "inner/"}, {"/", "/"}};
    for (const auto& c : cases) {
        when_shown("QFileDialog", [&](QWidget* w) {
            auto* chooser = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(chooser, nullptr);
            EXPECT_EQ(chooser->windowTitle(), HOST_BROWSE_TITLE);
            chooser->setDirectory(QString::fromStdString(c.choose));
            static_cast<QDialog*>(chooser)->accept();  // what its Choose button does
        });
        // Starts as a different folder, so a browse that changed nothing would fail the
        // comparison.
        std::string chosen = folder;
        EXPECT_EQ(host_browse(nullptr, &chosen), 1);
        EXPECT_EQ(chosen, c.want);
    }
    // Closing the dialog gives 0 and leaves the caller's path as it was.
    when_shown("QFileDialog", [](QWidget* w) { w->close(); });
    std::string kept = folder;
    EXPECT_EQ(host_browse(nullptr, &kept), 0);
    EXPECT_EQ(kept, folder);
}
