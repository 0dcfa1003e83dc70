// The service requests against a real HTTPS server on 127.0.0.1 (Python's http.server over
// ssl, certificates made by the openssl command), the login hash against Python's
// hashlib.pbkdf2_hmac.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "branding/online_registration.h"
#include "engine/common/hex.h"
#include "engine/online/web_form.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "branding/tests/service_fixture.h"

namespace {

using namespace vmk_service_test;


// The expected hash comes from python_hash, which gets the account and password as hex of their
// raw bytes, so the non-ASCII row passes through as it stands. The account is handed over in its
// given case, so both sides must lower "Ann.Smith" on their own to agree.
TEST_F(OnlineService, LoginHashIsPythonsPbkdf2AndIgnoresTheAccountsCase) {
    // The pepper is chosen once; the service holds the same text.
    EXPECT_STREQ(k_default_login_pepper, "vmk-admin-login-2f7c9e41b3d8a6");
    EXPECT_EQ(std::string(k_default_login_pepper).size(), 30u);
    struct CASE {
        std::string account, password;
    } cases[] = {
        {"Ann.Smith", "p@ss word"},
        {"ann.smith", "p@ss word"},
        {"\xc3\x84nn", "\xc3\xa9t\xc3\xa9"},  // only ASCII letters change case
        {"", ""},
    };
    for (const CASE& c : cases) {
        const std::string q = online_password_hash(c.account, c.password);
        // Checked apart from the comparison below, so two empty results could not pass as equal.
        EXPECT_EQ(q.size(), 64u);
        EXPECT_EQ(q, python_hash(hex_of(c.account), hex_of(c.password), k_default_login_pepper)) << c.account;
    }
    EXPECT_EQ(online_password_hash("Ann.Smith", "x"), online_password_hash("ann.smith", "x"));
    // The UTF-8 bytes C3 84 and C3 A4 are the capital and small form of one letter. Case folding
    // that went beyond ASCII would make the two hashes equal.
    EXPECT_NE(online_password_hash("\xc3\x84nn", "x"), online_password_hash("\xc3\xa4nn", "x"));

    // Another pepper from the machine settings; an empty one keeps the default.
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_login_pepper_setting, "other"), 0);
    // The default pepper was in use a moment ago in this same process, so the setting has to be
    // read on each call and not kept from the first one.
    EXPECT_EQ(online_password_hash("Ann", "x"), python_hash(hex_of("Ann"), hex_of("x"), "other"));
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_login_pepper_setting, ""), 0);
    EXPECT_EQ(online_password_hash("Ann", "x"), python_hash(hex_of("Ann"), hex_of("x"), k_default_login_pepper));
}

TEST_F(OnlineService, TheThreeRequestsSendTheirFieldsByteForByte) {
    // The three answers carry OK as marked-up HTML, as declared plain text and bare. The first
    // must lose its tags before it is handed back, since the reply is compared with "OK" below.
    start_server("{\"/API/V100/VerifyAccount.ashx\": {\"body\": \"<html><body><p>OK</p></body></html>\"},"
                 " \"/API/V100/AddGroup.ashx\": {\"body\": \"OK\", \"headers\": {\"Content-Type\": \"text/plain\"}},"
                 " \"/API/V100/AddSmartcard.ashx\": {\"body\": \"OK\"}}");
    std::vector<uint8_t> record(1516);
    // Because 7 is odd, the low byte of i * 7 takes all 256 values before it repeats, so a
    // shifted, cut or reordered record shows in the comparison.
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    uint8_t card[16], group[16];
    // The two serials share no byte and rise steadily, so swapping them or sending them in the
    // wrong direction changes the body.
    for (int i = 0; i < 16; ++i) card[i] = static_cast<uint8_t>(0xA0 + i), group[i] = static_cast<uint8_t>(i);

    // One form serves all three requests. The bodies expected below hold no field of an earlier
    // request, so each call has to start with an empty field list.
    C_WEB_FORM form(false);
    std::string reply, failure;
    const std::string login = "Ann.Smith", password = "p@ss word&=";
    ASSERT_EQ(online_verify_account(form, login, password, &reply, &failure), 1) << failure;
    EXPECT_EQ(reply, "OK");
    EXPECT_EQ(online_add_group(form, login, password, record.data(), record.size(), &failure), 1) << failure;
    EXPECT_EQ(online_add_smartcard(form, login, password, "a b&c\xe9", card, group, &failure), 1) << failure;

    const std::string q = python_hash(hex_of(login), hex_of(password), k_default_login_pepper);
    // The space becomes +, while @, & and = become %40, %26 and %3d. The hex digits of an escape
    // are lower case, unlike those of the record and the serials, and the dot stays as it is.
    const std::string lead = "login=Ann.Smith&password=p%40ss+word%26%3d&q=" + q;
    const std::vector<std::pair<std::string, std::string>> sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].first, "/API/V100/VerifyAccount.ashx");
    EXPECT_EQ(sent[0].second, lead);
    EXPECT_EQ(sent[1].first, "/API/V100/AddGroup.ashx");
    const std::string brand_hex = vmk::bytes_to_hex(record.data(), record.size());
    // Two digits for each of the 1516 bytes. This and the next check pin the helper's output by
    // itself, as the body below is compared with that same output.
    EXPECT_EQ(brand_hex.size(), 3032u);
    EXPECT_EQ(brand_hex.substr(0, 4), "6D66");  // last byte first: the low bytes of 1515 * 7 and 1514 * 7
    EXPECT_EQ(sent[1].second, lead + "&brandfile=" + brand_hex);
    EXPECT_EQ(sent[2].first, "/API/V100/AddSmartcard.ashx");
    // The name's byte E9 is escaped as the single byte it is, without conversion to UTF-8. Both
    // serials go out last byte first, so the card's AF leads and its A0 ends.
    EXPECT_EQ(sent[2].second, lead + "&name=a+b%26c%e9&smartcardserial=AFAEADACABAAA9A8A7A6A5A4A3A2A1A0" +
                                  "&groupserial=0F0E0D0C0B0A09080706050403020100");
}

TEST_F(OnlineService, RepliesAndFailures) {
    const std::string long_reply(600, 'r');
    start_server("{\"/API/V100/VerifyAccount.ashx\": {\"body\": \"INVALID\"},"
                 " \"/API/V100/AddGroup.ashx\": {\"body\": \"ok\"},"
                 " \"/API/V100/AddSmartcard.ashx\": {\"body\": \"" + long_reply + "\"}}");
    uint8_t record[1516] = {}, serial[16] = {};
    C_WEB_FORM form(false);
    std::string reply, failure;
    // Verifying returns 1 for any reply the service delivers, even a refusal, so a caller must
    // look at the reply text. The two add requests judge the reply themselves and return 0 unless
    // it is OK.
    ASSERT_EQ(online_verify_account(form, "a", "b", &reply, &failure), 1);
    EXPECT_EQ(reply, "INVALID");
    // Replies are compared whole and with case.
    EXPECT_EQ(online_add_group(form, "a", "b", record, sizeof record, &failure), 0);
    EXPECT_EQ(failure, "ok");
    EXPECT_EQ(online_add_smartcard(form, "a", "b", "n", serial, serial, &failure), 0);
    // A refused request hands back the service's own words, cut to 499 characters here from 600.
    EXPECT_EQ(failure, long_reply.substr(0, 499));

    // The bodies say OK on purpose: the HTTP status has to decide before the body is looked at.
    start_server("{\"/API/V100/VerifyAccount.ashx\": {\"status\": 500, \"body\": \"OK\"},"
                 " \"/API/V100/AddGroup.ashx\": {\"status\": 404, \"body\": \"OK\"}}");
    EXPECT_EQ(online_verify_account(form, "a", "b", &reply, &failure), 0);
    EXPECT_EQ(failure, k_online_server_error_text);
    EXPECT_EQ(online_add_group(form, "a", "b", record, sizeof record, &failure), 0);
    EXPECT_EQ(failure, k_online_server_error_text);

    // A server that does not hold the service's certificate.
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_admin_service_ca_setting,
                                                              dir_->path() + "/stranger.pem"),
              0);
    // The server still answers this path with status 500, so getting the connect text instead
    // shows that the certificate is refused before any reply counts.
    EXPECT_EQ(online_verify_account(form, "a", "b", &reply, &failure), 0);
    EXPECT_EQ(failure, k_online_connect_error_text);

    // No server at all.
    stop_server();
    // The right certificate authority is put back first, or the request could fail for the same
    // reason as the one before.
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_admin_service_ca_setting,
                                                              dir_->path() + "/ca.pem"),
              0);
    EXPECT_EQ(online_add_group(form, "a", "b", record, sizeof record, &failure), 0);
    EXPECT_EQ(failure, k_online_connect_error_text);
    // A host setting that is no host.
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_admin_service_host_setting,
                                                              "evil.example/x?"),
              0);
    EXPECT_EQ(online_verify_account(form, "a", "b", &reply, &failure), 0);
    EXPECT_EQ(failure, k_online_connect_error_text);
}

}  // namespace
