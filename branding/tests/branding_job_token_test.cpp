// The branding job's card tasks against the real token server bound to SoftHSM2, each case
// on a session bus of its own: the administrator password lands on the token as a volume
// entry, the password-reset card as a group key entry, as pkcs11-tool and the engine's
// reader see them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "branding/brand_wizard_settings.h"
#include "branding/branding_job.h"
#include "branding/tests/job_recorder.h"
#include "engine/brand/private_key.h"
#include "engine/common/hex.h"
#include "engine/devices/security_device.h"
#include "engine/devices/token_settings.h"
#include "platform/desktop/token_server_client.h"
#include "platform/settings/settings_store.h"
#include "tokenserver/tests/in_session.h"

namespace fs = std::filesystem;
using namespace vmk_test;
using vmk_branding_test::C_RECORDER;
using vmk_branding_test::run_job;

namespace {

constexpr char k_pin[] = "2468";
constexpr char k_group[] = "Card Office";

// A session with SoftHSM2's token and a machine hive of its own.
void run_with_token(const char* inner_case) {
    TempDir machine;
    ScopedEnv hive("VELLUMARK_MACHINE_CONFIG", machine.path().c_str());
    run_on_softhsm(inner_case, "vmk branding", k_pin);
}


// How often the label stands quoted in pkcs11-tool's listing.
int count_label(const std::string& listing, const std::string& label) {
    int count = 0;
    for (size_t at = listing.find("'" + label + "'"); at != std::string::npos;
         at = listing.find("'" + label + "'", at + 1))
        ++count;
    return count;
}

std::string serial_text(const C_BRAND_FILE& brand) {
    return vmk::bytes_to_hex(brand.group_serial(), C_BRAND_FILE::group_serial_size());
}

// The server bound to SoftHSM2 and logged in, SoftHSM2 the configured device, and a brand
// file of the group in a temp folder.
class CardOnToken : public InSession {
protected:
    void SetUp() override {
        InSession::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(run_quietly(token_server("/RegServer")), 0);
        client_ = std::make_unique<TokenServerClient>();
        ASSERT_TRUE(softhsm_logged_in(*client_, k_pin));
        ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice",
                                                              std::to_string(DEVICE_PKCS11)),
                  0);
        source_ = dir_ / "card.brand";
        C_BRAND_FILE brand;
        brand.set_dh_group(2);  // the small group keeps the test quick
        ASSERT_EQ(brand.create(k_group, "Admin Pass 1", "contact", "notice", ""), BRAND_SUCCESS);
        ASSERT_EQ(brand.write_file(source_.c_str()), BRAND_SUCCESS);
        found_ = create_security_device(DEVICE_PKCS11, 0);
        ASSERT_NE(found_, nullptr);
    }
    void TearDown() override {
        if (found_) found_->release();
        client_.reset();
        InSession::TearDown();
    }

    // The wizard's answers for a card task on the group of source_.
    void answers(C_BRAND_WIZARD_SETTINGS& s, int task, const std::string& password) {
        s.task = task;
        s.admin_password = password;
        ASSERT_EQ(s.brand.read_file(source_.c_str()), BRAND_SUCCESS);
        s.group_name = s.brand.group_name();
        s.source_brand_file = source_;
        s.output_brand_file = source_;
        s.device = found_;  // found at start-up
    }

    TempDir dir_;
    std::string source_;
    std::unique_ptr<TokenServerClient> client_;
    C_SECURITY_DEVICE* found_ = nullptr;
};

}  // namespace

TEST(BrandingJobOnToken, AdministratorPasswordOnTheCard) {
    run_with_token("CardOnToken.AdministratorPasswordOnTheCard");
}
TEST_F(CardOnToken, AdministratorPasswordOnTheCard) {
    const struct {
        const char* what;
        std::string password;
        std::string library;
        int result;
        std::string message;
    } cases[] = {
        {"stored", "Admin Pass 1", SOFTHSM_MODULE, JOB_SUCCEEDED, ""},
        // The entry is found and only its password replaced.
        {"stored again", "Second Pass 2", SOFTHSM_MODULE, JOB_SUCCEEDED, ""},
        // The configured library is gone: no device, and the token keeps what it had.
        {"no device", "Third Pass 3", (dir_ / "missing.so"), JOB_FAILED, k_no_card_device_text},
    };
    std::string stored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        C_TOKEN_SETTINGS token(0);
        token.load();
        token.PKCS11Library = c.library;
        ASSERT_EQ(token.save(), 1);
        C_BRAND_WIZARD_SETTINGS settings;
        answers(settings, 3, c.password);
        settings.card_option = 1;
        C_RECORDER recorder;
        std::string message;
        EXPECT_EQ(run_job(settings, recorder, &message), c.result);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(recorder.reports.back(), "DONE");

        const std::string serial = serial_text(settings.brand).substr(0, 8);
        const std::string label = DEVICE_ENTRY_PREFIX + serial;
        if (c.result == JOB_SUCCEEDED) {
            EXPECT_EQ(recorder.joined(), "5,S:Updating smartcard.,85,88,90,95,DONE");
            stored = entry_value(c.password, "card.brand", std::string("Group: ") + k_group, serial);
        }
        const std::string listing = softhsm_tool(k_pin, "--list-objects --type data");
        EXPECT_EQ(count_label(listing, label), 1) << listing;
        EXPECT_EQ(softhsm_object(k_pin, label, dir_.path()), stored);
    }
}

TEST(BrandingJobOnToken, PasswordResetCard) { run_with_token("CardOnToken.PasswordResetCard"); }
TEST_F(CardOnToken, PasswordResetCard) {
    // An entry that opens as this group's but names another group, written onto the token
    // between the job's write and its read-back.
    C_BRAND_FILE other;
    ASSERT_EQ(other.read_file(source_.c_str()), BRAND_SUCCESS);
    other.set_group_name("Other Office");
    const auto write_other = [&](const std::string& status) {
        if (status != "Verifying smartcard.") return;
        uint8_t secret[BRAND_SECRET_SIZE];
        ASSERT_TRUE(other.derive_secret("Admin Pass 1", secret));
        CSmartcardPrivateKey key(other);
        ASSERT_EQ(key.create("someone", secret, ""), 0);
        C_DEVICE_HOLDER holder;
        C_SECURITY_DEVICE* device = holder.device();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(key.write_to_card(nullptr, device), 0);
        device->release();
    };
    const struct {
        const char* what;
        bool substitute;
        int result;
        std::string message;
        std::string group_read;
    } cases[] = {
        {"written and read back", false, JOB_SUCCEEDED, "", k_group},
        {"read back from another group", true, JOB_FAILED, k_card_validation_text, "Other Office"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        C_BRAND_WIZARD_SETTINGS settings;
        answers(settings, 4, "Admin Pass 1");
        settings.entry_name = "Ann's reset card";
        C_RECORDER recorder;
        if (c.substitute) recorder.on_status = write_other;
        std::string message;
        EXPECT_EQ(run_job(settings, recorder, &message), c.result);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(recorder.reports.back(), "DONE");
        if (c.result == JOB_SUCCEEDED) {
            EXPECT_EQ(recorder.joined(),
                      "5,S:Generating smartcard profile.,50,55,S:Verifying smartcard compatibility.,60,"
                      "S:Updating smartcard.,70,S:Verifying smartcard.,80,S:Smartcard verified.,85,90,95,DONE");
        }

        // One private data object named by the group serial: not seen without a login.
        const std::string label = "VellumarkGroup-" + serial_text(settings.brand).substr(0, 8);
        const std::string listing = softhsm_tool(k_pin, "--list-objects --type data");
        EXPECT_EQ(count_label(listing, label), 1) << listing;
        EXPECT_FALSE(softhsm_object(k_pin, label, dir_.path()).empty());
        const std::string anonymous =
            command_output(std::string("pkcs11-tool --module ") + SOFTHSM_MODULE + " --list-objects 2>&1");
        EXPECT_EQ(count_label(anonymous, label), 0) << anonymous;

        // The engine's reader: the entry opens with this brand, and names the group written.
        C_DEVICE_HOLDER holder;
        C_SECURITY_DEVICE* device = holder.device();
        ASSERT_NE(device, nullptr);
        CSmartcardPrivateKey read_back(settings.brand);
        EXPECT_EQ(read_back.read(nullptr, device, nullptr), 0);
        device->release();
        EXPECT_EQ(read_back.group_name(), c.group_read);
        if (c.substitute) continue;
        EXPECT_EQ(read_back.entry_name(), "Ann's reset card");
        uint8_t secret[BRAND_SECRET_SIZE];
        ASSERT_TRUE(settings.brand.derive_secret("Admin Pass 1", secret));
        ASSERT_NE(read_back.admin_secret(), nullptr);
        EXPECT_EQ(std::memcmp(read_back.admin_secret(), secret, sizeof secret), 0);
    }
}

int main(int argc, char** argv) {
    self_path() = fs::canonical("/proc/self/exe").string();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
