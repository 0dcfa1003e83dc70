// The token server's binding and login, in-process: against SoftHSM2 with a token in a
// temp folder, and against the built-in virtual smart card with its card in a temp folder
// standing for a removable drive.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/card/smart_file.h"
#include "engine/devices/token_result.h"
#include "platform/tests/test_util.h"
#include "tokenserver/server_module.h"
#include "tokenserver/token_entries.h"
#include "tokenserver/token_server.h"
#include "tokenserver/vcard/vcard_provider.h"
#include "platform/tests/outside_tool.h"

namespace fs = std::filesystem;
using namespace vmk_test;

namespace {

const char k_softhsm[] = "/usr/lib/softhsm/libsofthsm2.so";
const char k_user_pin[] = "5678";

class TokenLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "token_login_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        fs::create_directories(dir_ / "tokens");
        write_file(dir_ / "softhsm2.conf",
                   "directories.tokendir = " + (dir_ / "tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        if (!fs::exists(k_softhsm)) GTEST_SKIP() << "SoftHSM2 needed";
        ASSERT_EQ(run_quietly("softhsm2-util --init-token --free --label 'vmk test' --so-pin 1234 --pin " +
                              std::string(k_user_pin)),
                  0);
    }
    void TearDown() override { provider_set_drives(nullptr); }

    std::unique_ptr<C_TOKEN_SERVER> make_server() {
        auto server = std::make_unique<C_TOKEN_SERVER>(&module_);
        server->set_clock([this] { return now_.load(); });
        // The dialog as a user who types the PIN given, or cancels without one.
        server->set_pin_dialog([this](C_TOKEN_SERVER& s, std::string* pin) {
            ++dialogs_;
            if (typed_.empty()) return int(TOKEN_CANCELLED);
            *pin = typed_;
            return s.login_with_pin(typed_);
        });
        return server;
    }

    TempDir dir_;
    ScopedEnv config_{"VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str()};
    ScopedEnv softhsm_conf_{"SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str()};
    C_SERVER_MODULE module_{nullptr};
    std::atomic<uint64_t> now_{1000000};
    int dialogs_ = 0;
    std::string typed_;
};

TEST_F(TokenLoginTest, BindingAndLoginOnSoftHsm) {
    auto server = make_server();
    EXPECT_EQ(server->GetSmartcardLabel(), "Unknown");
    ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
    EXPECT_EQ(server->GetTokenLibraryFilename(), "libsofthsm2.so");
    EXPECT_EQ(server->GetTokenLibraryCryptokiVersion().left(2), "2.");
    EXPECT_TRUE(server->GetTokenLibraryManufacturer().startsWith("SoftHSM"));
    EXPECT_EQ(server->GetTokenLabel(), "vmk test");
    EXPECT_TRUE(server->GetIsTokenPresent());

    EXPECT_EQ(server->Login("0000"), TOKEN_INCORRECT_PIN);
    EXPECT_FALSE(server->logged_in());
    EXPECT_FALSE(server->session_logged_in());
    EXPECT_EQ(server->GetSmartcardLabel(), "Unknown");
    EXPECT_EQ(server->GetSmartcardMemory(), "Unknown");

    ASSERT_EQ(server->Login(k_user_pin), TOKEN_SUCCESS);
    EXPECT_TRUE(server->session_logged_in());
    const QString label = server->GetSmartcardLabel();
    EXPECT_EQ(label.size(), 32);  // as the token gives it, blank padding kept
    EXPECT_EQ(label.trimmed(), "vmk test");
    EXPECT_EQ(server->GetSmartcardModel().trimmed(), "SoftHSM v2");
    EXPECT_EQ(server->GetSmartcardMemory(), "Information not available.");
    EXPECT_EQ(server->GetSmartcardReader().size(), 64);
    EXPECT_EQ(server->ChangeMemoryStickPassword("/x/Vellumark.smart", "a", "b"), 1);  // no card file here

    // The same device again keeps the binding and the login.
    ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
    EXPECT_TRUE(server->session_logged_in());
    EXPECT_EQ(server->PerformSoftTokenLogin(""), TOKEN_SUCCESS);
    EXPECT_EQ(dialogs_, 0);

    server->Logout();
    EXPECT_FALSE(server->session_logged_in());
    EXPECT_EQ(server->GetSmartcardLabel(), "Unknown");
}

TEST_F(TokenLoginTest, DevicesThatDoNotBind) {
    auto server = make_server();
    struct CASE {
        const char* identifier;
        const char* library;
        int want;
    };
    const CASE cases[] = {
        {"Vendor", "", TOKEN_INVALID_ARGUMENT},
        {"Vendor", "/nowhere/libmissing.so", TOKEN_LIBRARY_NOT_LOADED},
        {"Vendor", "/usr/lib/x86_64-linux-gnu/libc.so.6", TOKEN_LIBRARY_NOT_LOADED},  // no function list
        {"Vendor", "softhsm/libsofthsm2.so", TOKEN_LIBRARY_NOT_LOADED},  // relative to nothing certain
        {"Vendor", "libsofthsm2.so", TOKEN_LIBRARY_NOT_LOADED},  // not in the system's module folder
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(server->SetDevice(c.identifier, c.library, "", 0), c.want) << c.library;
        EXPECT_FALSE(server->bound()) << c.library;
        EXPECT_EQ(server->Login(k_user_pin), TOKEN_LIBRARY_NOT_LOADED) << c.library;
    }
    // A bare name is one of the system's modules.
    const std::string folder_module = std::string(VMK_PKCS11_MODULE_DIR) + "/p11-kit-trust.so";
    if (fs::exists(folder_module)) {
        EXPECT_EQ(server->SetDevice("Trust", "p11-kit-trust.so", "", 0), TOKEN_SUCCESS);
        EXPECT_EQ(server->GetTokenLibraryFilename(), "p11-kit-trust.so");
    }
}

// The login is kept for the PIN cache time (0: without limit); once it has expired, the
// next call that needs it asks for the PIN again.
TEST_F(TokenLoginTest, PinCacheTime) {
    struct CASE {
        int seconds;
        uint64_t later_ms;
        bool asked_again;
    };
    const CASE cases[] = {{300, 301000, true}, {300, 299000, false}, {0, 100ull * 24 * 3600 * 1000, false}};
    for (const CASE& c : cases) {
        auto server = make_server();
        ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
        server->PutPINCacheDelay(c.seconds);
        ASSERT_EQ(server->Login(k_user_pin), TOKEN_SUCCESS);
        dialogs_ = 0;
        now_ += c.later_ms;
        EXPECT_EQ(server->require_login(""), c.asked_again ? TOKEN_CANCELLED : TOKEN_SUCCESS) << c.seconds;
        EXPECT_EQ(dialogs_, c.asked_again ? 1 : 0) << c.seconds;
        EXPECT_EQ(server->session_logged_in(), !c.asked_again) << c.seconds;
    }
}

// A dialog the user cancelled is not shown again within two seconds; the PIN typed in it
// logs in.
TEST_F(TokenLoginTest, PinDialog) {
    auto server = make_server();
    ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
    EXPECT_EQ(server->Login(""), TOKEN_CANCELLED);
    EXPECT_EQ(dialogs_, 1);
    now_ += 2000;
    EXPECT_EQ(server->Login(""), TOKEN_CANCELLED);
    EXPECT_EQ(dialogs_, 1);
    now_ += 1;
    typed_ = k_user_pin;
    EXPECT_EQ(server->Login(""), TOKEN_SUCCESS);
    EXPECT_EQ(dialogs_, 2);
    EXPECT_TRUE(server->session_logged_in());
}

// The built-in provider: the card's PIN file logs in without a dialog, the card's path and
// password change go through the server, and one process holds one binding of it.
TEST_F(TokenLoginTest, VirtualSmartcard) {
    const std::string drive = dir_ / "stick";
    C_SMART_FILE card;
    ASSERT_EQ(card.create_on_drive(drive, "secret", "Office card", ""), SMART_SUCCESS);
    const std::string path = smart_file_path(drive);
    write_file(fs::path(path).parent_path() / "PIN.TXT", "  secret\n");
    provider_set_drives([drive] { return std::vector<std::string>{drive}; });

    auto server = make_server();
    ASSERT_EQ(server->SetDevice(VIRTUAL_SMARTCARD_IDENTIFIER, "", "", 0), TOKEN_SUCCESS);
    EXPECT_EQ(server->GetTokenLibraryFilename(), "Virtual Smartcard");
    EXPECT_EQ(server->GetTokenLibraryDescription().trimmed(), "Vellumark Virtual Smartcard");
    EXPECT_EQ(server->GetTokenLabel(), "Office card");
    EXPECT_EQ(server->GetVirtualSmartcardFilepath(), QString::fromStdString(path));
    ASSERT_EQ(server->Login(""), TOKEN_SUCCESS);
    EXPECT_EQ(dialogs_, 0);
    EXPECT_EQ(server->GetSmartcardModel().trimmed(), "Smart File");
    EXPECT_TRUE(server->GetSmartcardMemory().startsWith("Total "));

    auto second = make_server();
    EXPECT_EQ(second->SetDevice(VIRTUAL_SMARTCARD_IDENTIFIER, "", "", 0), TOKEN_LIBRARY_NOT_LOADED);

    EXPECT_EQ(server->ChangeMemoryStickPassword(QString::fromStdString(path), "wrong", "new"), SMART_WRONG_PASSWORD);
    EXPECT_EQ(server->ChangeMemoryStickPassword(QString::fromStdString(path), "secret", "new"), SMART_SUCCESS);
    server->Logout();
    // The PIN file still holds the old PIN: the dialog is asked.
    typed_ = "new";
    EXPECT_EQ(server->Login(""), TOKEN_SUCCESS);
    EXPECT_EQ(dialogs_, 1);
}

// The PIN file logs in at the very first call after binding, before anything else looked
// for the card.
TEST_F(TokenLoginTest, CardPinFileServesTheFirstCall) {
    const std::string drive = dir_ / "stick";
    C_SMART_FILE card;
    ASSERT_EQ(card.create_on_drive(drive, "secret", "Office card", ""), SMART_SUCCESS);
    write_file(fs::path(smart_file_path(drive)).parent_path() / "PIN.TXT", "secret");
    provider_set_drives([drive] { return std::vector<std::string>{drive}; });
    auto server = make_server();
    ASSERT_EQ(server->SetDevice(VIRTUAL_SMARTCARD_IDENTIFIER, "", "", 0), TOKEN_SUCCESS);
    EXPECT_EQ(server->PerformSoftTokenLogin(""), TOKEN_SUCCESS);
    EXPECT_EQ(dialogs_, 0);
}

}  // namespace

namespace {

// Volume entries and private keys, on SoftHSM2 and on the virtual card alike.
class TokenEntriesTest : public TokenLoginTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        TokenLoginTest::SetUp();
        if (IsSkipped()) return;
        server_ = make_server();
        if (std::string(GetParam()) == "card") {
            const std::string drive = dir_ / "stick";
            C_SMART_FILE card;
            ASSERT_EQ(card.create_on_drive(drive, k_user_pin, "card", ""), SMART_SUCCESS);
            provider_set_drives([drive] { return std::vector<std::string>{drive}; });
            ASSERT_EQ(server_->SetDevice(VIRTUAL_SMARTCARD_IDENTIFIER, "", "", 0), TOKEN_SUCCESS);
        } else {
            ASSERT_EQ(server_->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
        }
        ASSERT_EQ(server_->Login(k_user_pin), TOKEN_SUCCESS);
    }
    void TearDown() override {
        server_.reset();
        TokenLoginTest::TearDown();
    }
    std::unique_ptr<C_TOKEN_SERVER> server_;
};

// The login on either token: a wrong PIN answers 5 and leaves the session logged out;
// choosing the same device again keeps the login; the PIN cache time ends it (0: never).
TEST_P(TokenEntriesTest, LoginKeptAndLost) {
    server_->Logout();
    EXPECT_EQ(server_->Login("0000"), TOKEN_INCORRECT_PIN);
    EXPECT_FALSE(server_->logged_in());
    EXPECT_FALSE(server_->session_logged_in());
    ASSERT_EQ(server_->Login(k_user_pin), TOKEN_SUCCESS);
    const bool card = std::string(GetParam()) == "card";
    ASSERT_EQ(card ? server_->SetDevice(VIRTUAL_SMARTCARD_IDENTIFIER, "", "", 0)
                   : server_->SetDevice("SoftHSM", k_softhsm, "", 0),
              TOKEN_SUCCESS);
    EXPECT_TRUE(server_->session_logged_in());

    struct CASE {
        int seconds;
        uint64_t later_ms;
        bool kept;
    };
    for (const CASE c : {CASE{300, 299000, true}, CASE{300, 2000, false}, CASE{0, 30ull * 24 * 3600 * 1000, true}}) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s, " + std::to_string(c.later_ms) + " ms later");
        server_->PutPINCacheDelay(c.seconds);
        if (!server_->session_logged_in()) {
            ASSERT_EQ(server_->Login(k_user_pin), TOKEN_SUCCESS);
        }
        now_ += c.later_ms;
        dialogs_ = 0;
        // The steps follow one another: the second comes 304 s after the login.
        EXPECT_EQ(server_->PerformSoftTokenLogin(""), c.kept ? TOKEN_SUCCESS : TOKEN_CANCELLED);
        EXPECT_EQ(dialogs_, c.kept ? 0 : 1);
        EXPECT_EQ(server_->session_logged_in(), c.kept);
        now_ += 3000;  // past the pause after a cancelled dialog
    }
}

TEST_P(TokenEntriesTest, VolumeEntries) {
    int result = -1;
    EXPECT_EQ(server_->ListTokenVolumeEntries(result), "");
    EXPECT_EQ(result, TOKEN_SUCCESS);

    ASSERT_EQ(server_->WriteTokenEntry("Vellumark-0011AABB", "pass word", "/home/u/a.vmkv", "first", "0011AABB"),
              TOKEN_SUCCESS);
    C_TOKEN_ENTRY entry(*server_);
    ASSERT_EQ(entry.read("Vellumark-0011AABB"), TOKEN_SUCCESS);
    const CK_OBJECT_HANDLE object = entry.object();
    // Written again: the value changes, and the object stays where the module lets values
    // change (SoftHSM2 keeps a data object's value fixed: there one new object takes the
    // old one's place).
    ASSERT_EQ(server_->WriteTokenEntry("Vellumark-0011AABB", "new", "/home/u/b.vmkv", "", "0011AABB"), TOKEN_SUCCESS);
    ASSERT_EQ(entry.read("Vellumark-0011AABB"), TOKEN_SUCCESS);
    if (std::string(GetParam()) == "card") {
        EXPECT_EQ(entry.object(), object);
    }
    QString file, description, serial;
    EXPECT_EQ(server_->ReadTokenEntry("Vellumark-0011AABB", file, description, serial, result), "new");
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_EQ(file, "/home/u/b.vmkv");
    EXPECT_EQ(description, "");
    EXPECT_EQ(serial, "0011AABB");

    // A label is its first 32 characters.
    const QString long_label = "Vellumark-" + QString(30, 'C');
    ASSERT_EQ(server_->WriteTokenEntry(long_label, "p", "f", "d", "s"), TOKEN_SUCCESS);
    EXPECT_EQ(server_->ReadTokenEntry(long_label.left(32), file, description, serial, result), "p");
    EXPECT_EQ(result, TOKEN_SUCCESS);
    // A label without the prefix is listed whole.
    ASSERT_EQ(server_->WriteTokenEntry("other", "p", "f", "d", "s"), TOKEN_SUCCESS);
    const QStringList listed = server_->ListTokenVolumeEntries(result).split(';');
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_EQ(listed.size(), 3);
    EXPECT_TRUE(listed.contains("0011AABB"));
    EXPECT_TRUE(listed.contains(QString(22, 'C')));
    EXPECT_TRUE(listed.contains("other"));

    // A value another program wrote without the four terminators is read within its bytes.
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string raw_label = "Vellumark-RAW", app = "Vellumark", raw = "abc";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data_class, sizeof data_class}, {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &yes, sizeof yes},            {CKA_LABEL, raw_label.data(), raw_label.size()},
                        {CKA_APPLICATION, app.data(), app.size()},  {CKA_VALUE, raw.data(), raw.size()}};
    CK_OBJECT_HANDLE raw_object = 0;
    ASSERT_EQ(server_->functions()->C_CreateObject(server_->session(), t, 6, &raw_object), CKR_OK);
    EXPECT_EQ(server_->ReadTokenEntry("Vellumark-RAW", file, description, serial, result), "abc");
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_EQ(file + description + serial, "");

    EXPECT_EQ(server_->DeleteTokenEntry("Vellumark-0011AABB"), TOKEN_SUCCESS);
    EXPECT_EQ(server_->DeleteTokenEntry("Vellumark-0011AABB"), TOKEN_NOT_FOUND);
    EXPECT_EQ(server_->ReadTokenEntry("Vellumark-0011AABB", file, description, serial, result), "");
    EXPECT_EQ(result, TOKEN_NOT_FOUND);
    EXPECT_EQ(file, "");
}

// An entry whose label cannot be read (longer than any label we write) is left out of the
// list, and the list still neither starts with nor doubles a separator.
TEST_P(TokenEntriesTest, ListLeavesOutLabelsItCannotRead) {
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string app = "Vellumark", value = "p";
    for (const std::string& label : {"Vellumark-" + std::string(30, 'L'), "Vellumark-" + std::string(31, 'M')}) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data_class, sizeof data_class},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_PRIVATE, &yes, sizeof yes},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_APPLICATION, app.data(), app.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(server_->functions()->C_CreateObject(server_->session(), t, 6, &object), CKR_OK);
    }
    int result = -1;
    EXPECT_EQ(server_->ListTokenVolumeEntries(result), "");
    EXPECT_EQ(result, TOKEN_SUCCESS);
    ASSERT_EQ(server_->WriteTokenEntry("Vellumark-0011AABB", "p", "f", "d", "0011AABB"), TOKEN_SUCCESS);
    ASSERT_EQ(server_->WriteTokenEntry("Vellumark-2233CCDD", "p", "f", "d", "2233CCDD"), TOKEN_SUCCESS);
    const QString listed = server_->ListTokenVolumeEntries(result);
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_TRUE(listed == "0011AABB;2233CCDD" || listed == "2233CCDD;0011AABB") << listed.toStdString();
}

TEST_P(TokenEntriesTest, PrivateKeys) {
    EXPECT_TRUE(server_->GetSupportsPrivateKeyRequiredMechanisms());
    std::string written;
    for (int i = 0; i < 796; ++i) written += "0123456789ABCDEF"[(i * 7 + 3) % 16], written += "FEDCBA9876543210"[i % 16];
    ASSERT_EQ(written.size(), 1592u);
    ASSERT_EQ(server_->WritePrivateKey("12345678-first", QString::fromStdString(written)), TOKEN_SUCCESS);
    int result = -1;
    const QString back = server_->ReadPrivateKey("12345678-first", result);
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_EQ(back.size(), 1600);
    EXPECT_EQ(back.left(8), "00000000");
    EXPECT_EQ(back.mid(8).toStdString(), written);

    // The first 8 characters name the entry: a second serial sharing them replaces it.
    ASSERT_EQ(server_->WritePrivateKey("12345678-second", "ABCD"), TOKEN_SUCCESS);
    EXPECT_EQ(server_->ReadPrivateKey("12345678-first", result), "000000000000ABCD");
    EXPECT_EQ(server_->ListPrivateKeyEntries(result), "12345678");
    EXPECT_EQ(server_->DeletePrivateKey("12345678"), TOKEN_SUCCESS);
    EXPECT_EQ(server_->DeletePrivateKey("12345678"), TOKEN_SUCCESS);  // none left: nothing to do
    EXPECT_EQ(server_->ReadPrivateKey("12345678", result), "");
    EXPECT_EQ(result, TOKEN_NOT_FOUND);
    EXPECT_EQ(server_->ListPrivateKeyEntries(result), "");
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenEntriesTest, ::testing::Values("softhsm", "card"));

// A module without the secret key's mechanism, or whose encryption fails: the key data
// written before stays readable.
TEST_F(TokenLoginTest, ModulesLackingTheKeyMechanisms) {
    ScopedEnv refuse("VMK_SHIM_REFUSE", "");
    auto server = make_server();
    ASSERT_EQ(server->SetDevice("Refusing", REFUSING_MODULE_PATH, "", 0), TOKEN_SUCCESS);
    ASSERT_EQ(server->Login(k_user_pin), TOKEN_SUCCESS);
    ASSERT_EQ(server->WritePrivateKey("AAAABBBB", "0102"), TOKEN_SUCCESS);
    {
        ScopedEnv encrypt("VMK_SHIM_REFUSE", "encrypt");
        EXPECT_EQ(server->WritePrivateKey("AAAABBBB", "0304"), token_result_from_ckr(CKR_FUNCTION_FAILED));
    }
    int result = -1;
    EXPECT_EQ(server->ReadPrivateKey("AAAABBBB", result), "0000000000000102");
    EXPECT_EQ(result, TOKEN_SUCCESS);

    // On a token without a secret key yet, one that cannot be made.
    auto fresh = make_server();
    server.reset();
    ASSERT_EQ(run_quietly("softhsm2-util --delete-token --token 'vmk test'"), 0);
    ASSERT_EQ(run_quietly("softhsm2-util --init-token --free --label second --so-pin 1234 --pin 5678"), 0);
    ASSERT_EQ(fresh->SetDevice("Refusing", REFUSING_MODULE_PATH, "", 0), TOKEN_SUCCESS);
    ScopedEnv keygen("VMK_SHIM_REFUSE", "keygen");
    ASSERT_EQ(fresh->Login(k_user_pin), TOKEN_SUCCESS);
    EXPECT_FALSE(fresh->GetSupportsPrivateKeyRequiredMechanisms());
    EXPECT_NE(fresh->WritePrivateKey("CCCCDDDD", "01"), TOKEN_SUCCESS);
}

// A module that faults inside a call: that call answers a device error, and the server
// (this test's own process) goes on serving the same module.
TEST_F(TokenLoginTest, ModuleThatFaultsInACall) {
    ScopedEnv refuse("VMK_SHIM_REFUSE", "");
    auto server = make_server();
    ASSERT_EQ(server->SetDevice("Refusing", REFUSING_MODULE_PATH, "", 0), TOKEN_SUCCESS);
    {
        ScopedEnv crash("VMK_SHIM_REFUSE", "crash-login");
        EXPECT_EQ(server->Login(k_user_pin), token_result_from_ckr(CKR_DEVICE_ERROR));
        EXPECT_FALSE(server->logged_in());
        EXPECT_EQ(server->Login(k_user_pin), token_result_from_ckr(CKR_DEVICE_ERROR)) << "and again";
    }
    EXPECT_TRUE(server->GetIsTokenPresent());
    EXPECT_EQ(server->GetTokenLabel(), "vmk test");
    ASSERT_EQ(server->Login(k_user_pin), TOKEN_SUCCESS);
    EXPECT_TRUE(server->session_logged_in());
}

// Our entries as another program sees them on the token.
TEST_F(TokenLoginTest, EntriesSeenByPkcs11Tool) {
    if (!vmk_test::have_outside_tool("pkcs11-tool")) GTEST_SKIP() << "pkcs11-tool needed";
    {
        auto server = make_server();
        ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
        ASSERT_EQ(server->Login(k_user_pin), TOKEN_SUCCESS);
        ASSERT_EQ(server->WriteTokenEntry("Vellumark-CAFE0001", "pw", "/v/a.vmkv", "desc", "CAFE0001"), TOKEN_SUCCESS);
    }
    const std::string tool = std::string("pkcs11-tool --module ") + k_softhsm + " --login --pin " + k_user_pin;
    const std::string listing = command_output(tool + " -O");
    EXPECT_NE(listing.find("Vellumark-CAFE0001"), std::string::npos) << listing;
    const std::string out = (dir_ / "value");
    ASSERT_EQ(run_quietly(tool + " --read-object --type data --label Vellumark-CAFE0001 -o " + out), 0);
    EXPECT_EQ(read_file(out), std::string("pw\0/v/a.vmkv\0desc\0CAFE0001\0", 27));
}

}  // namespace
