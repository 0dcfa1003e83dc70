// The PKCS #11 library device's question and file dialog, as a person meets them: real
// message boxes and Qt's file dialog, off-screen.
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/devices/security_device.h"
#include "engine/devices/token_device.h"
#include "engine/devices/token_settings.h"
#include "engine/prompts/prompter.h"
#include "ui/qt_prompter.h"
#include "ui_test_support.h"

namespace {

// Takes the file as a person typing its path would.
void take_file(QFileDialog* dialog, const std::string& path) {
    // fileNameEdit is the name Qt gives the line edit inside its own file dialog; a native dialog
    // would have no such child to find.
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(path));
    // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the file
    // dialog's own version still runs and checks the typed path.
    static_cast<QDialog*>(dialog)->accept();
}

// The cast is unchecked and button() gives null for a button the box lacks, so pass a message box
// that offers this answer.
void click(QWidget* box, QMessageBox::StandardButton which) {
    static_cast<QMessageBox*>(box)->button(which)->click();
}

// Installs a prompter that opens real boxes, and writes a file with a library's name but plain
// text inside: it exists, so the file dialog takes it, yet it cannot be loaded as a module.
class LibraryChoice : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        library_ = folder_.path() + "/libvendor.so";
        std::ofstream(library_) << "not a module";
        set_prompter(&boxes_);
    }
    // Runs before the members are destroyed, so the global prompter never points at a dead boxes_.
    void TearDown() override { set_prompter(nullptr); }

    C_TEMP_FOLDER folder_;
    C_QT_PROMPTER boxes_;
    std::string library_;
};

TEST_F(LibraryChoice, FileDialogOffersLibrariesFirstAndGivesAnExistingFile) {
    // Expectations inside a callback that is never called would pass unnoticed; this flag shows
    // that the dialog did come up.
    bool shown = false;
    when_shown("QFileDialog", [&](QWidget* widget) {
        auto* dialog = static_cast<QFileDialog*>(widget);
        shown = true;
        EXPECT_EQ(dialog->windowTitle(), "PKCS #11 compatible library:");
        // The title and pattern arguments are joined into "Library Files (*.so)". It stands second
        // in the list but is the one selected at the start.
        EXPECT_EQ(dialog->nameFilters(), (QStringList{"All (*)", "Library Files (*.so)"}));
        EXPECT_EQ(dialog->selectedNameFilter(), "Library Files (*.so)");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        take_file(dialog, library_);
    });
    std::string path;
    EXPECT_EQ(prompter().choose_file("PKCS #11 compatible library:", "Library Files", "*.so", &path), PROMPT_ENTERED);
    EXPECT_TRUE(shown);
    EXPECT_EQ(path, library_);

    when_shown("QFileDialog", [](QWidget* dialog) { static_cast<QFileDialog*>(dialog)->reject(); });
    // A known value, to show that a cancelled choice does not write to the path.
    path = "untouched";
    EXPECT_EQ(prompter().choose_file("PKCS #11 compatible library:", "Library Files", "*.so", &path), PROMPT_CANCELLED);
    EXPECT_EQ(path, "untouched");
}

// A session without a library asks for one; a file the token server cannot bind is
// refused with the reason and the question comes again, until the person says No.
TEST_F(LibraryChoice, SessionAsksForALibraryUntilOneBindsOrThePersonStops) {
    // No token server can be reached: any library is refused.
    const std::string config = folder_.path() + "/config";
    // Sends the settings into the temporary folder, so the reload at the end reads what this
    // session left there and not a person's own configuration.
    setenv("VELLUMARK_CONFIG_HOME", config.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // The cast to the concrete class is needed for library(), and gives null if the factory made
    // another kind of device.
    auto* device = dynamic_cast<C_PKCS11_LIBRARY_DEVICE*>(create_security_device(DEVICE_PKCS11, 0));
    ASSERT_NE(device, nullptr);

    std::vector<std::string> seen;
    // Each handler arms the next one before it presses a button, because the press lets
    // begin_session go on to its next dialog. The order is question, Yes, file dialog, refusal,
    // OK, the question again, No.
    when_shown("", [&](QWidget* question) {
        seen.push_back(static_cast<QMessageBox*>(question)->text().toStdString());
        save_screenshot(question, "library_question");
        when_shown("QFileDialog", [&](QWidget* widget) {
            auto* dialog = static_cast<QFileDialog*>(widget);
            dialog->setDirectory(QString::fromStdString(folder_.path()));
            dialog->selectFile(QString::fromStdString(library_));
            save_screenshot(dialog, "library_file_dialog");
            when_shown("", [&](QWidget* refusal) {
                seen.push_back(static_cast<QMessageBox*>(refusal)->text().toStdString());
                when_shown("", [&](QWidget* again) {
                    seen.push_back(static_cast<QMessageBox*>(again)->text().toStdString());
                    click(again, QMessageBox::No);
                });
                click(refusal, QMessageBox::Ok);
            });
            take_file(dialog, library_);
        });
        click(question, QMessageBox::Yes);
    });
    // All of the dialogs above run inside this one call; it comes back with 1 once the second
    // question is answered No.
    EXPECT_EQ(device->begin_session(nullptr), 1);
    // Stops the test here if a box is missing, since the lines below index three texts.
    ASSERT_EQ(seen.size(), 3u);
    // The box wraps its lines itself: a break stands only between paragraphs.
    EXPECT_EQ(seen[0],
              "The PKCS #11 compatible library file has not yet been specified. You must identify which file on your "
              "PC contains this required interface.\n\nBrowse to select library file?");
    EXPECT_EQ(seen[1],
              "Device initialization failed. Either the selected file was not a compatible PKCS #11 library module "
              "or your smartcard software is not correctly installed.");
    EXPECT_EQ(seen[2], seen[0]);
    // The refused file is remembered nowhere: not in the device, and not in the settings when they
    // are loaded afresh.
    EXPECT_EQ(device->library(), "");
    C_TOKEN_SETTINGS settings(0);
    settings.load();
    EXPECT_EQ(settings.PKCS11Library, "");
    device->release();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
