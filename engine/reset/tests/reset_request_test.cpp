// The reset request: its document as xmllint reads it, values stored and read back as
// set, the element limit, and its key values against Python's own arithmetic.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/brand/dh_groups.h"
#include "engine/brand/tests/brand_fixture.h"
#include "engine/common/hex.h"
#include "engine/reset/reset_request.h"
#include "platform/files/text_cut.h"
#include "platform/processes/process_heap.h"
#include "platform/processes/session_names.h"
#include "platform/tests/test_util.h"

namespace {

using vmk_brand_test::run_capture;

// Drives C_RESET_REQUEST through its public calls and has the results judged from outside: the
// serialised document goes to the xmllint program, the key arithmetic to a Python script. Strings
// the request returns are heap allocations owned by the caller, so they pass through a helper that
// copies and frees them. Refusals arrive as thrown const char* texts, which are caught and turned
// into strings to compare. Tests of a successful fill need a loaded brand record first, which
// their fixture supplies.
std::string taken(char* text) {
    std::string s = text ? text : "";
    heap_free(text);
    return s;
}

std::string element(const C_RESET_REQUEST& request, const char* name) { return taken(request.get_element(name)); }

// The text of an element as xmllint reads it from the serialised document.
std::string xmllint(const std::string& document, const std::string& xpath, int* status = nullptr) {
    // xmllint reads the document from a file, so the directory object has to stay in scope until
    // the command has run.
    vmk_test::TempDir dir;
    vmk_test::write_file(dir / "request.xml", document);
    // The / binds tighter than +, so the path is joined before the command text. The xpath stands
    // in single quotes and must contain none itself. With 2>&1 the parser's complaints land in the
    // returned text and show up in a failed assertion.
    return run_capture("xmllint --xpath '" + xpath + "' " + dir / "request.xml" + " 2>&1", {}, status);
}

// Only const char* is caught, the type that a thrown string literal has; another exception type
// would pass through and fail the test. "(nothing)" marks a step that ended normally.
std::string thrown_text(const std::function<void()>& step) {
    try {
        step();
    } catch (const char* text) {
        return text;
    }
    return "(nothing)";
}

TEST(ResetRequest, NewDocumentHasTheSeventeenElementsInOrderAllEmpty) {
    C_RESET_REQUEST request;
    const std::string document = taken(request.xml());
    // Starts at -1 so that a status that was never stored cannot pass for success.
    int status = -1;
    const std::string listed = xmllint(document, "/RemoteResetRequest/*", &status);
    ASSERT_EQ(status, 0) << listed;
    std::vector<std::string> names;
    // Matches only self-closed tags, which is how emptiness is checked: an element with content
    // would not be listed and the count below would fall short.
    const std::regex tag("<([A-Za-z]+)/>");
    for (std::sregex_iterator it(listed.begin(), listed.end(), tag), end; it != end; ++it) names.push_back((*it)[1]);
    // Must be an ASSERT, since the loop below indexes names up to this count.
    ASSERT_EQ(names.size(), RESET_ELEMENT_COUNT) << listed;
    for (size_t i = 0; i < RESET_ELEMENT_COUNT; ++i) EXPECT_EQ(names[i], k_reset_request_elements[i]);
    EXPECT_EQ(document.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>"), 0u) << document;
    // The tabs between elements must survive parsing and saving, with no line breaks added.
    EXPECT_NE(document.find("\t<Version/>\t<RequestID/>"), std::string::npos) << document;
}

TEST(ResetRequest, ValuesAreEscapedOnceInTheDocumentAndReadBackAsSet) {
    C_RESET_REQUEST request;
    // Holds all five characters XML has entities for, and two-byte letters. The t after \xA9 is
    // not a hex digit, so it ends the escape.
    const std::string value = "Tom & Jerry's <\"files\"> \xC3\xA9t\xC3\xA9";
    request.VolumeDescription(value.c_str());
    request.Comment("a&b");
    EXPECT_EQ(element(request, "VolumeDescription"), value);
    const std::string document = taken(request.xml());
    EXPECT_NE(document.find("<Comment>a&amp;b</Comment>"), std::string::npos) << document;
    // Escaping both on storing and on saving would turn a&b into a&amp;amp;b.
    EXPECT_EQ(document.find("&amp;amp;"), std::string::npos);
    EXPECT_EQ(xmllint(document, "string(//VolumeDescription)"), value);
    EXPECT_EQ(xmllint(document, "string(//Comment)"), "a&b");
}

TEST(ResetRequest, SettersReachTheirOwnElements) {
    C_RESET_REQUEST request;
    const std::vector<std::pair<void (C_RESET_REQUEST::*)(const char*), const char*>> setters = {
        {&C_RESET_REQUEST::VolumeSerialNumber, "VolumeSerialNumber"}, {&C_RESET_REQUEST::VolumeDescription, "VolumeDescription"},
        {&C_RESET_REQUEST::VolumeFilepath, "VolumeFilepath"},         {&C_RESET_REQUEST::VolumePublicKey, "VolumePublicKey"},
        {&C_RESET_REQUEST::ClientName, "ClientName"},                 {&C_RESET_REQUEST::ClientPhone, "ClientPhone"},
        {&C_RESET_REQUEST::ClientEmail, "ClientEmail"},               {&C_RESET_REQUEST::Comment, "Comment"},
        {&C_RESET_REQUEST::AdminEmail, "AdminEmail"},
    };
    // All elements are set before any is read, and each value carries its element's name, so a
    // setter that writes to another's element shows up as a wrong or empty value.
    for (const auto& [setter, name] : setters) (request.*setter)((std::string("value of ") + name).c_str());
    const std::string document = taken(request.xml());
    for (const auto& [setter, name] : setters)
        EXPECT_EQ(xmllint(document, std::string("string(/RemoteResetRequest/") + name + ")"),
                  std::string("value of ") + name);
}

TEST(ResetRequest, ValuesBeyondTheEscapedLimitOrNotXmlTextAreRefusedAndChangeNothing) {
    const std::string e_acute = "\xC3\xA9";
    std::string wide;
    // 1,990 characters in 3,980 bytes, so a limit counted in bytes would refuse it.
    for (int i = 0; i < 1990; ++i) wide += e_acute;
    struct Case {
        std::string value;
        const char* error;  // null: accepted
    };
    // The limit is 1,990 characters after escaping. An ampersand counts as the five of "&amp;", so
    // 398 of them make exactly 1,990 and one more letter is too much. The refused byte strings are
    // a control character, a lead byte without its follower, an overlong form and an encoded
    // surrogate; tab and newline are control characters that XML allows.
    const std::vector<Case> cases = {
        {std::string(1990, 'a'), nullptr},
        {std::string(1991, 'a'), "Memory overflow"},
        {std::string(398, '&'), nullptr},             // 1,990 once escaped
        {std::string(398, '&') + "a", "Memory overflow"},
        {std::string(1986, 'a') + "<", nullptr},      // "&lt;" makes 1,990
        {std::string(1987, 'a') + "\"", "Memory overflow"},
        {wide, nullptr},                              // characters, not bytes
        {"bell\x07", "Invalid character."},
        {"cut \xC3", "Invalid character."},
        {"overlong \xC0\xAF", "Invalid character."},
        {"surrogate \xED\xA0\x80", "Invalid character."},
        {"tab\tand\nlines", nullptr},
    };
    for (const Case& c : cases) {
        C_RESET_REQUEST request;
        // A known earlier value, so that a refused one can be shown to leave the element
        // untouched.
        request.Comment("before");
        const std::string error = thrown_text([&] { request.Comment(c.value.c_str()); });
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.value.size();
            EXPECT_EQ(element(request, "Comment"), "before");
        } else {
            EXPECT_EQ(error, "(nothing)") << c.value.size();
            EXPECT_EQ(element(request, "Comment"), c.value);
        }
    }
}

TEST(ResetRequest, OnlyTheRequestsOwnElementsAreFound) {
    C_RESET_REQUEST request;
    // Several of these would select a node if the name were pasted into an XPath expression: the
    // wildcard, the union with Salt and the step to the parent. Others are the root itself, an
    // empty name, an overlong one and one starting with a digit.
    const std::vector<std::string> names = {"Nothing", "", "*", "Version | //Salt", "RemoteResetRequest",
                                            "../RemoteResetRequest", std::string(1001, 'V'), "1Version"};
    for (const std::string& name : names) {
        EXPECT_EQ(thrown_text([&] { request.set_element(name.c_str(), "x"); }), "Null element.") << name;
        // heap_free is reached only if the lookup wrongly succeeds, so even then the text is
        // released.
        EXPECT_EQ(thrown_text([&] { heap_free(request.get_element(name.c_str())); }), "Null element.") << name;
    }
    EXPECT_EQ(thrown_text([&] { request.set_element(nullptr, "x"); }), "Null element.");
    // Shows that the union name above did not write its "x" into Salt.
    EXPECT_EQ(element(request, "Salt"), "");
}

class FilledRequest : public ::testing::Test {
protected:
    // Runs before each test of the fixture. The 16 is the same group number whose prime the shared
    // key test asks for.
    void SetUp() override { vmk_brand_test::load_record(&brand_, 16); }
    C_BRAND_FILE brand_;
};

TEST_F(FilledRequest, FillSetsTheGroupTheRequesterAndFreshRandomValues) {
    // Two requests from one brand, so that values meant to be fresh can be compared with each
    // other.
    C_RESET_REQUEST first, second;
    ASSERT_EQ(first.fill(brand_), 1);
    ASSERT_EQ(second.fill(brand_), 1);
    EXPECT_EQ(element(first, "Version"), "1.00");
    EXPECT_EQ(element(first, "GroupName"), "Accounts Dept");
    EXPECT_EQ(element(first, "GroupSerialNumber"), vmk::bytes_to_hex(brand_.group_serial(), 16));
    const std::string host = computer_name(), user = user_name();
    // The names depend on the machine, so the expected text is worked out here with the same
    // limits, 15 and 256.
    EXPECT_EQ(element(first, "ClientComputerName"), host.substr(0, utf8_cut_length(host, 15)));
    EXPECT_EQ(element(first, "ClientUserAccount"), user.substr(0, utf8_cut_length(user, 256)));
    EXPECT_EQ(element(first, "VolumeSerialNumber"), "");

    const std::regex upper_hex("[0-9A-F]+");
    // Lengths are in hex digits, two to a byte: 16, 32 and 512 bytes.
    const std::vector<std::pair<const char*, size_t>> random_elements = {
        {"RequestID", 32}, {"Salt", 64}, {"ExchangePublicKey", 1024}};
    for (const auto& [name, length] : random_elements) {
        const std::string a = element(first, name), b = element(second, name);
        EXPECT_EQ(a.size(), length) << name;
        EXPECT_TRUE(std::regex_match(a, upper_hex)) << name;
        EXPECT_NE(a, b) << name;
    }
    EXPECT_EQ(taken(first.RequestID()), element(first, "RequestID"));
    EXPECT_EQ(element(first, "ExchangePublicKey"), vmk::bytes_to_hex(first.exchange_public(), RESET_KEY_SIZE));
    EXPECT_NE(std::memcmp(first.shared_key(), second.shared_key(), RESET_KEY_SIZE), 0);
    int status = -1;
    const std::string document = taken(first.xml());
    // Only the exit status matters here: the filled document must still parse.
    xmllint(document, "/", &status);
    EXPECT_EQ(status, 0);
}

TEST_F(FilledRequest, SharedKeyIsWhatTheAdministratorComputesFromThePublicValue) {
    C_RESET_REQUEST request;
    ASSERT_EQ(request.fill(brand_), 1);
    uint8_t admin_secret[BRAND_SECRET_SIZE];
    // The administrator's side starts from the password alone; the request never sees this secret.
    ASSERT_TRUE(brand_.derive_secret(vmk_brand_test::k_admin_password, admin_secret));
    uint8_t prime[DH_VALUE_SIZE];
    ASSERT_TRUE(dh_group_prime(16)->get_bytes_le(prime, sizeof prime));
    // In a Diffie-Hellman exchange both sides reach the same number: the request from its own
    // secret and the administrator's public value, the administrator from the admin secret and
    // ExchangePublicKey. The script receives both public values, the admin secret, the prime and
    // the request's shared key.
    const std::string verdict =
        run_capture(std::string("python3 ") + RESET_ORACLE + " dh " + vmk::bytes_to_hex(prime, sizeof prime) + " " +
                    vmk::bytes_to_hex(admin_secret, sizeof admin_secret) + " " + element(request, "ExchangePublicKey") +
                    " " + vmk::bytes_to_hex(request.shared_key(), RESET_KEY_SIZE) + " " +
                    vmk::bytes_to_hex(brand_.record().admin_public, BRAND_PUBLIC_SIZE));
    EXPECT_EQ(verdict, "ok");
}

TEST(ResetRequest, FillWithoutABrandFailsAndLeavesNoKey) {
    C_BRAND_FILE empty;
    C_RESET_REQUEST request;
    // A brand with no record loaded is reported by the return value 0, not by a throw.
    EXPECT_EQ(request.fill(empty), 0);
    const uint8_t zero[RESET_KEY_SIZE] = {};
    EXPECT_EQ(std::memcmp(request.shared_key(), zero, RESET_KEY_SIZE), 0);
    EXPECT_EQ(element(request, "ExchangePublicKey"), "");
    // The failed fill must not leave a request number behind that would make the document look
    // filled.
    EXPECT_EQ(element(request, "RequestID"), "");
}

}  // namespace
