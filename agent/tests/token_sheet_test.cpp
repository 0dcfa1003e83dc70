// The Smartcard Properties sheet and the virtual card's PIN dialog against the real token
// server, each case on a session bus of its own: entries added, edited and deleted on the
// Passwords page reach SoftHSM2's token, as pkcs11-tool sees it; the Library page's Verify
// takes SoftHSM2 and refuses a library that is not a PKCS #11 module; the PIN dialog
// changes a virtual card's password through the server.
#include <gtest/gtest.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/smartcard_sheet.h"
#include "agent/tests/agent_test_support.h"
#include "engine/card/smart_file.h"
#include "engine/devices/token_device.h"
#include "engine/devices/token_result.h"
#include "engine/devices/token_settings.h"
#include "engine/volume/tests/volume_fixture.h"
#include "platform/desktop/token_server_client.h"
#include "platform/tests/outside_tool.h"
#include "tokenserver/tests/in_session.h"
#include "ui/tests/ui_test_support.h"

namespace fs = std::filesystem;
using namespace vmk_test;

namespace {

constexpr char k_user_pin[] = "5678";
constexpr char k_not_a_module[] =
    "Device initialization failed. Either the selected file was not a compatible PKCS #11 library module or your "
    "smartcard software is not correctly installed.";

std::string pkcs11_tool(const std::string& arguments) { return softhsm_tool(k_user_pin, arguments); }
std::string data_objects() { return pkcs11_tool("--list-objects --type data"); }
std::string object_value(const std::string& label, const std::string& folder) {
    return softhsm_object(k_user_pin, label, folder);
}

class TokenSheet : public InSession {
protected:
    void SetUp() override {
        if (!inner()) GTEST_SKIP() << "runs inside its own session";
        // The ui helpers give each test program a settings folder of its own; here it is the
        // session's, which the server the bus starts reads too.
        settings_home_ = std::make_unique<ScopedEnv>("VELLUMARK_CONFIG_HOME",
                                                     (std::string(std::getenv("HOME")) + "/vconfig").c_str());
        ensure_test_app();
        InSession::SetUp();
        ASSERT_EQ(run_quietly(token_server("/RegServer")), 0);
    }
    void TearDown() override {
        if (device_) {
            device_->end_session();
            device_->release();
        }
        client_.reset();
        InSession::TearDown();
    }

    // SoftHSM2 as the chosen library, the server bound to it and logged in with the user
    // PIN by a client of its own, as the server's PIN dialog would; then the device's
    // session.
    void library_device_logged_in() {
        client_ = std::make_unique<TokenServerClient>();
        ASSERT_TRUE(softhsm_logged_in(*client_, k_user_pin));
        settings_.load();
        device_ = dynamic_cast<C_TOKEN_DEVICE*>(create_security_device(DEVICE_PKCS11, 0));
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(device_->begin_session(nullptr), TOKEN_SUCCESS);
    }

    // Runs the sheet; act sees it, then it is cancelled.
    void with_sheet(const std::function<void(C_PROPERTY_SHEET*)>& act) {
        EXPECT_TRUE(with_smartcard_sheet(device_, settings_, act));
    }
    static void open_page(C_PROPERTY_SHEET* sheet, const char* title) {
        for (int i = 0; i < sheet->page_count(); ++i)
            if (sheet->page(i)->title() == title) sheet->set_current(i);
        ASSERT_EQ(sheet->page(sheet->current_index())->title(), title);
    }

    std::unique_ptr<ScopedEnv> settings_home_;
    TempDir dir_;
    C_RECORDING_PROMPTER prompts_;
    C_TOKEN_SETTINGS settings_{0};
    std::unique_ptr<TokenServerClient> client_;
    C_TOKEN_DEVICE* device_ = nullptr;
};

// A session with SoftHSM2's token (user PIN 5678).
void run_on_softhsm(const char* inner_case) { vmk_test::run_on_softhsm(inner_case, "vmk sheet", k_user_pin); }

}  // namespace

TEST(TokenSheetOnServer, PasswordsPageEntriesReachTheToken) {
    run_on_softhsm("TokenSheet.PasswordsPageEntriesReachTheToken");
}
TEST_F(TokenSheet, PasswordsPageEntriesReachTheToken) {
    library_device_logged_in();
    const std::string volume = dir_ / "Work Vol.vmkv";
    make_volume(volume, {});
    with_sheet([&](C_PROPERTY_SHEET* sheet) {
        auto* list = child<QTreeWidget>(sheet, 1026);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        // The page's card label (the About page has one of the same id).
        EXPECT_EQ(child<QLabel>(sheet->page(0), 1046)->text().trimmed(), "vmk sheet");
        EXPECT_TRUE(child<QPushButton>(sheet, 1045)->isEnabled());

        // Added: one private data object named by the volume's serial.
        prompts_.files = {volume};
        std::string serial;
        when_shown("118", [&](QWidget* dialog) {
            serial = child<QLineEdit>(dialog, 1069)->text().toStdString();
            child<QLineEdit>(dialog, 1067)->setText("correct horse");
            child<QLineEdit>(dialog, 1068)->setText("first words");
            static_cast<QDialog*>(dialog)->accept();
        });
        child<QPushButton>(sheet, 1045)->click();
        ASSERT_EQ(serial.size(), 8u);
        ASSERT_EQ(list->topLevelItemCount(), 1);
        const std::string label = DEVICE_ENTRY_PREFIX + serial;
        std::string objects = data_objects();
        EXPECT_NE(objects.find("'" + label + "'"), std::string::npos) << objects;
        EXPECT_EQ(object_value(label, dir_.path()), entry_value("correct horse", "Work Vol.vmkv", "first words", serial));

        // Edited: the same object, its value replaced.
        list->setCurrentItem(list->topLevelItem(0));
        when_shown("118", [&](QWidget* dialog) {
            child<QLineEdit>(dialog, 1067)->setText("battery staple");
            child<QLineEdit>(dialog, 1068)->setText("second words & <more>");
            static_cast<QDialog*>(dialog)->accept();
        });
        child<QPushButton>(sheet, 1043)->click();
        EXPECT_EQ(list->topLevelItem(0)->text(2), "second words & <more>");
        objects = data_objects();
        EXPECT_EQ(objects.find(label), objects.rfind(label)) << "one object only\n" << objects;
        EXPECT_EQ(object_value(label, dir_.path()),
                  entry_value("battery staple", "Work Vol.vmkv", "second words & <more>", serial));

        // Deleted: the object is gone from the token.
        prompts_.choices = {ANSWER_OK};
        child<QPushButton>(sheet, 1044)->click();
        EXPECT_EQ(list->topLevelItemCount(), 0);
        objects = data_objects();
        EXPECT_EQ(objects.find(label), std::string::npos) << objects;
    });
    EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
}

TEST(TokenSheetOnServer, LibraryVerifyTakesSoftHsmAndRefusesAPlainLibrary) {
    run_on_softhsm("TokenSheet.LibraryVerifyTakesSoftHsmAndRefusesAPlainLibrary");
}
TEST_F(TokenSheet, LibraryVerifyTakesSoftHsmAndRefusesAPlainLibrary) {
    library_device_logged_in();
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {PLAIN_LIBRARY_PATH, k_not_a_module},
        {SOFTHSM_MODULE, "Success! File appears to be a valid library module."},
        {dir_ / "missing.so", "File does not exist."},
    };
    with_sheet([&](C_PROPERTY_SHEET* sheet) {
        open_page(sheet, "Library");
        auto* path = child<QLineEdit>(sheet, 1062);
        EXPECT_EQ(path->text(), SOFTHSM_MODULE);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            prompts_.messages.clear();
            path->setText(QString::fromStdString(c.path));
            child<QPushButton>(sheet, 1065)->click();
            EXPECT_EQ(prompts_.messages, std::vector<std::string>{c.message});
            // Only tried: the library in use stays, bound and in the settings.
            EXPECT_EQ(static_cast<C_PKCS11_LIBRARY_DEVICE*>(device_)->library(), SOFTHSM_MODULE);
            EXPECT_EQ(device_->token_present(), 1);
        }
    });
    C_TOKEN_SETTINGS stored(0);
    stored.load();
    EXPECT_EQ(stored.PKCS11Library, SOFTHSM_MODULE);
}

// The virtual card on a stick, logged in by its PIN file: the PIN dialog of the Virtual
// Smartcard page refuses a wrong old password with the server's answer, then changes it.
TEST(TokenSheetOnServer, PinDialogChangesTheCardPasswordThroughTheServer) {
    if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
    DeviceSession session;
    run_in_session("TokenSheet.PinDialogChangesTheCardPasswordThroughTheServer", session.dir);
}
TEST_F(TokenSheet, PinDialogChangesTheCardPasswordThroughTheServer) {
    FakeUsbSticks sticks(VMKFATDRIVE_PATH, sticks_folder());
    ASSERT_TRUE(card_on_stick(sticks, "old-secret-1", "Travel card"));
    device_ = dynamic_cast<C_TOKEN_DEVICE*>(create_security_device(DEVICE_VIRTUAL_CARD, 0));
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(device_->begin_session(nullptr), TOKEN_SUCCESS);
    const std::string card = device_->card_file_path();
    ASSERT_FALSE(card.empty());

    bool changed = false;
    with_sheet([&](C_PROPERTY_SHEET* sheet) {
        open_page(sheet, "Virtual Smartcard");
        when_shown("134", [&](QWidget* dialog) {
            QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            EXPECT_TRUE(ok->isEnabled()) << "the card in use is chosen";
            child<QLineEdit>(dialog, 1067)->setText("not-the-old-one");
            child<QLineEdit>(dialog, 1087)->setText("new-secret-2");
            child<QLineEdit>(dialog, 1073)->setText("new-secret-2");
            ok->click();
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_EQ(prompts_.messages, std::vector<std::string>{"Incorrect password for this smartcard file."});
            child<QLineEdit>(dialog, 1067)->setText("old-secret-1");
            ok->click();
            changed = !dialog->isVisible();
        });
        child<QPushButton>(sheet, 1078)->click();
    });
    EXPECT_TRUE(changed);
    EXPECT_EQ(prompts_.messages.back(), "Password changed successfully.");
    device_->logout();
    C_SMART_FILE reopened;
    EXPECT_EQ(reopened.open(card, "old-secret-1"), SMART_WRONG_PASSWORD);
    EXPECT_EQ(reopened.open(card, "new-secret-2"), SMART_SUCCESS);
}

int main(int argc, char** argv) {
    self_path() = fs::canonical("/proc/self/exe").string();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
