// The reset and description exports as the automation objects reach them: bound by name
// from libvmkcore.so loaded by path, run on real volumes (branded, unbranded, an older
// header), answered by an independent Python administrator, checked by xmllint.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "engine/brand/recovery_unlock.h"
#include "engine/brand/tests/brand_fixture.h"
#include "engine/common/hex.h"
#include "engine/header/header.h"
#include "engine/keys/password_quality.h"
#include "engine/reset/reset_exports.h"
#include "engine/volume/new_volume.h"
#include "platform/tests/test_util.h"

using namespace vmk_test;
using vmk_brand_test::k_admin_password;
using vmk_brand_test::run_capture;

namespace {

constexpr char k_password[] = "Owners 1st password";
constexpr char k_new_password[] = "Brand new 2nd password";
// The brand record is made for this group, and prime_hex hands the administrator script the prime
// to calculate with, so the two have to change together.
constexpr uint32_t k_group = 2;

using PERFORM_RESET = uint32_t (*)(const char*, const char*, const char*, const char*);
using GET_REQUEST = uint32_t (*)(const char*, char**, char**);
using LOCAL_RESET = uint32_t (*)(const char*, const char*, const char*);
using GET_PROPERTIES = uint32_t (*)(const char*, char**);

// The exports as a separate caller binds them.
struct EXPORTS {
    // RTLD_NOW makes an unresolved symbol fail here and not at the first call, and RTLD_LOCAL
    // keeps the library's names out of the global scope, so the exports are reached through dlsym
    // alone. If loading fails the pointers stay null, and SetUp reports it before a test can call
    // one.
    EXPORTS() {
        library = dlopen(VMKCORE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        perform = reinterpret_cast<PERFORM_RESET>(dlsym(library, "PerformPasswordReset"));
        request = reinterpret_cast<GET_REQUEST>(dlsym(library, "GetPasswordResetRequest"));
        local = reinterpret_cast<LOCAL_RESET>(dlsym(library, "PerformLocalPasswordReset"));
        properties = reinterpret_cast<GET_PROPERTIES>(dlsym(library, "GetVolumeProperties"));
    }
    ~EXPORTS() {
        if (library) dlclose(library);
    }
    void* library = nullptr;
    PERFORM_RESET perform = nullptr;
    GET_REQUEST request = nullptr;
    LOCAL_RESET local = nullptr;
    GET_PROPERTIES properties = nullptr;
};

// Given null, the OpenSSL call allocates the number, which this function then owns. The text comes
// from OpenSSL's allocator and needs OPENSSL_free, not free(). 1,024 bits make 256 digits.
std::string prime_hex() {
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    char* h = BN_bn2hex(p);
    std::string text = h;
    OPENSSL_free(h);
    BN_free(p);
    return text;
}

// An error from opening is returned as it is, so a caller that expects VE_WRONG_PASSWORD does not
// mistake a missing or damaged file for a refused password. The second argument is 1 here, where
// nothing is written; the places that go on to write_changes pass 0.
VOLUME_ERROR opens_with(const std::string& volume, const char* password) {
    C_HEADER h;
    if (const VOLUME_ERROR e = h.open(volume.c_str(), 1)) return e;
    return h.decrypt_by_password(nullptr, password);
}

// Takes over a text handed out by an export: copies it, then releases it with free() as the
// interface asks. Null becomes an empty string, and freeing null does nothing.
std::string exported_text(char* text) {
    std::string copy = text ? text : "";
    std::free(text);
    return copy;
}

S_PASSWORD_PROFILE two_digits() {
    S_PASSWORD_PROFILE profile;
    profile.min_digits = 2;
    return profile;
}

// The volumes are built once for the suite as templates in dir_. Each test works on copies in its
// own directory, so a reset can change a volume without spoiling it for the next test.
class ResetExports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // The Python administrator reads the brand from this file, while the C++ side uses brand_;
        // both have to describe the same group and administrator.
        write_file(*dir_ / "brand.record", vmk_brand_test::record_text(vmk_brand_test::made_record(k_group)));
        brand_ = new C_BRAND_FILE;
        vmk_brand_test::load_record(brand_, k_group);
        C_FILE_VOLUME_BRAND volume_brand(*brand_);
        // While a library brand is set, newly created volumes get its administrator recovery data.
        // The library is given the address of a local object, so the brand must be taken back
        // before this function returns.
        set_library_brand(&volume_brand);
        make(*dir_ / "branded.template");
        // A second branded volume supplies a different serial number, used later to make an answer
        // meant for another volume.
        make(*dir_ / "branded-b.template");
        // Has to come before the plain template is made, or that volume would be branded too.
        set_library_brand(nullptr);
        make(*dir_ / "plain.template");
        const std::string made = command_output("/usr/bin/python3 '" GOLDEN_VOLUME_SCRIPT "' make --out '" +
                                                *dir_ / "old.template" + "' --type 9 --version 0x200 --password '" +
                                                k_password + "' --kib 256");
        // Checks that the volume written by the script opens with the shared password; if not, the
        // script's own output is shown with the failure.
        ASSERT_EQ(opens_with(*dir_ / "old.template", k_password), VE_SUCCESS) << made;
        // An older header that an administrator can still recover.
        write_file(*dir_ / "old-admin.template", read_file(*dir_ / "old.template"));
        // The administrator chunk is added to a copy of the old volume, so the same 0x200 header
        // exists both with and without recovery data. The header is opened for writing and
        // unlocked with the password before the chunk is appended.
        C_HEADER h;
        ASSERT_EQ(h.open((*dir_ / "old-admin.template").c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        uint8_t shared[BRAND_SECRET_SIZE], pub[BRAND_PUBLIC_SIZE];
        // make_volume_key fills the shared key first and the public value second, while
        // make_admin_chunk takes them the other way round.
        brand_->make_volume_key(shared, pub);
        std::unique_ptr<C_CHUNK> chunk;
        ASSERT_EQ(make_admin_chunk(*brand_, pub, shared, &chunk), VE_SUCCESS);
        ASSERT_EQ(h.image().append_chunk(std::move(chunk)), VE_SUCCESS);
        // Appending changes only the header in memory; without this write the template would stay
        // equal to the old one.
        ASSERT_EQ(h.write_changes(), VE_SUCCESS);
    }
    static void TearDownTestSuite() {
        delete brand_;
        delete dir_;
    }
    // An ASSERT in here ends only this function, so the calls after it in SetUpTestSuite still
    // run, including the one that takes the library brand back.
    static void make(const std::string& path) {
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, path.c_str());
        ASSERT_EQ(nv.attempt_create_volume(path.c_str(), 64, k_password), VE_SUCCESS);
    }

    // Also called by hand from LocalResetCodes to put fresh copies in place between rows, so it
    // must stay repeatable: it overwrites the five volumes and returns the password profile to the
    // default one.
    void SetUp() override {
        ASSERT_NE(api.library, nullptr) << dlerror();
        ASSERT_TRUE(api.perform && api.request && api.local && api.properties);
        for (const char* name : {"branded", "branded-b", "plain", "old", "old-admin"}) {
            write_file(work / (std::string(name) + ".vmkv"), read_file(*dir_ / (std::string(name) + ".template")));
        }
        set_password_profile_source([] { return S_PASSWORD_PROFILE{}; });
    }
    // The profile source is global to the process, so it is removed here to keep a strict profile
    // from reaching later tests.
    void TearDown() override { set_password_profile_source(nullptr); }

    std::string path(const char* name) const { return work / (std::string(name) + ".vmkv"); }

    // The administrator's answer to the request, from the Python administrator.
    std::string answered(const std::string& request, const std::string& serial = {}) {
        // The script takes the request file, the brand record, the prime and, optionally, a volume
        // serial. With a serial it answers for that volume instead of the one named in the
        // request, which gives a well-formed answer for the wrong volume.
        write_file(work / "request.xml", request);
        return run_capture("python3 " RESET_ADMIN " " + work / "request.xml" + " " + *dir_ / "brand.record" + " " +
                               prime_hex() + (serial.empty() ? "" : " " + serial),
                           k_admin_password);
    }

    static TempDir* dir_;
    static C_BRAND_FILE* brand_;
    TempDir work;
    EXPORTS api;
};

TempDir* ResetExports::dir_ = nullptr;
C_BRAND_FILE* ResetExports::brand_ = nullptr;

TEST_F(ResetExports, LocalResetCodes) {
    // One character over the limit, the shortest password that has to be refused for its length.
    const std::string too_long(PASSWORD_MAX_LENGTH + 1, 'x');
    struct Case {
        const char* name;
        const char* volume;
        const char* admin;
        const char* new_password;
        bool strict_profile;
        uint32_t code;
    };
    // Some rows fix the order of the checks. "profile refuses first" has a wrong administrator
    // password as well, yet answers RESET_BAD_INPUT, so the profile is asked before the volume is
    // unlocked. The old header with recovery data answers RESET_CANNOT_OPEN, so its version is
    // refused even though an administrator could be recognised. An empty administrator password
    // counts as a wrong one, while a null one is RESET_FAILED.
    const Case cases[] = {
        {"reset", "branded", k_admin_password, k_new_password, false, RESET_DONE},
        {"wrong admin password", "branded", "Group Admin Pa55worD", k_new_password, false, RESET_WRONG_ADMIN_PASSWORD},
        {"empty admin password", "branded", "", k_new_password, false, RESET_WRONG_ADMIN_PASSWORD},
        {"profile refuses first", "branded", "not the admin", "no digits here", true, RESET_BAD_INPUT},
        {"empty new password", "branded", k_admin_password, "", false, RESET_FAILED},
        {"new password too long", "branded", k_admin_password, too_long.c_str(), false, RESET_FAILED},
        {"unbranded", "plain", k_admin_password, k_new_password, false, RESET_NO_RECOVERY},
        {"0x200 header", "old", k_admin_password, k_new_password, false, RESET_CANNOT_OPEN},
        {"0x200 header with recovery data", "old-admin", k_admin_password, k_new_password, false, RESET_CANNOT_OPEN},
        {"no such file", "missing", k_admin_password, k_new_password, false, RESET_CANNOT_OPEN},
        {"null admin password", "branded", nullptr, k_new_password, false, RESET_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row really changes the branded volume, and a strict profile may still be set
        // from an earlier row; running SetUp again undoes both.
        SetUp();
        if (c.strict_profile) set_password_profile_source(two_digits);
        const std::string before = read_file(path(c.volume));
        EXPECT_EQ(api.local(path(c.volume).c_str(), c.admin, c.new_password), c.code);
        if (c.code == RESET_DONE) {
            EXPECT_EQ(opens_with(path(c.volume), k_new_password), VE_SUCCESS);
            EXPECT_EQ(opens_with(path(c.volume), k_password), VE_WRONG_PASSWORD);
        } else {
            // The comparison is made inside EXPECT_TRUE so that a failure prints the short message
            // and not two whole binary volumes.
            EXPECT_TRUE(read_file(path(c.volume)) == before) << "the volume changed";
        }
    }
}

TEST_F(ResetExports, RequestOnlyForResettableVolumes) {
    struct Case {
        const char* volume;
        uint32_t code;
    };
    for (const Case& c : {Case{"plain", RESET_NO_RECOVERY}, Case{"old-admin", RESET_CANNOT_OPEN},
                          Case{"missing", RESET_CANNOT_OPEN}}) {
        SCOPED_TRACE(c.volume);
        // A marker that is not null and is not dereferenced. It shows that the export itself sets
        // the outputs to null when it refuses, as the interface promises.
        char* request = reinterpret_cast<char*>(1);
        char* key = reinterpret_cast<char*>(1);
        EXPECT_EQ(api.request(path(c.volume).c_str(), &request, &key), c.code);
        EXPECT_EQ(request, nullptr);
        EXPECT_EQ(key, nullptr);
    }
    // The volume could be reset, so the missing output pointers are the only reason for this
    // refusal.
    EXPECT_EQ(api.request(path("branded").c_str(), nullptr, nullptr), RESET_FAILED);
}

TEST_F(ResetExports, RemoteRoundTripWithAnIndependentAdministrator) {
    char* request_text = nullptr;
    char* key_text = nullptr;
    ASSERT_EQ(api.request(path("branded").c_str(), &request_text, &key_text), RESET_DONE);
    const std::string request = exported_text(request_text), key = exported_text(key_text);
    // The exchange key is 512 bytes, written as two digits each.
    EXPECT_EQ(key.size(), 1024u);
    write_file(work / "request.xml", request);
    EXPECT_EQ(run_quietly("xmllint --noout " + work / "request.xml"), 0);
    // The volume's own serial and description travel, the path as given.
    char serial[64];
    {
        C_HEADER h;
        ASSERT_EQ(h.open(path("branded").c_str(), 1), VE_SUCCESS);
        h.GetSerialNumberString(serial, sizeof serial);
    }
    EXPECT_NE(request.find("<VolumeSerialNumber>" + std::string(serial) + "</VolumeSerialNumber>"), std::string::npos);
    // The path is searched for as plain text, which works as long as the temporary directory's
    // name has no character that XML escapes.
    EXPECT_NE(request.find("<VolumeFilepath>" + path("branded") + "</VolumeFilepath>"), std::string::npos);
    // The export has no parameter for the requester's name, so the request carries this fixed word
    // instead.
    EXPECT_NE(request.find("<ClientName>Unspecified</ClientName>"), std::string::npos);

    const std::string response = answered(request);
    // 696 bytes as two digits each. If the script failed, its output is not this long and is
    // printed with the failure.
    ASSERT_EQ(response.size(), 1392u) << response;

    // Refusals first, each leaving the volume as it was.
    const std::string before = read_file(path("branded"));
    // Only the last digit is changed: a key ending in 3F becomes one ending in 30, so byte 0
    // differs and the other 511 stay the same.
    std::string other_key = key;
    // The last digits are the key's first bytes, the ones the payload is encrypted under.
    other_key.back() = other_key.back() == '0' ? '1' : '0';
    char serial_b[64];
    {
        C_HEADER h;
        ASSERT_EQ(h.open(path("branded-b").c_str(), 1), VE_SUCCESS);
        h.GetSerialNumberString(serial_b, sizeof serial_b);
    }
    struct Refusal {
        const char* name;
        std::string response, key;
        uint32_t code;
    };
    // The code tells how far each answer got. One digit short gives 695 bytes, the wrong size; the
    // first digit belongs to byte 695, the top byte of the checksum, so changing it breaks the
    // check. Both are RESET_BAD_INPUT. The last two are readable records: one names another
    // volume, the other decrypts to a wrong recovery key, which shows only when the unlock fails,
    // so they answer RESET_NOT_APPLIED.
    const Refusal refusals[] = {
        {"1,391 characters", response.substr(1), key, RESET_BAD_INPUT},
        {"damaged digit", std::string(1, response[0] == 'A' ? 'B' : 'A') + response.substr(1), key, RESET_BAD_INPUT},
        {"another volume's serial", answered(request, serial_b), key, RESET_NOT_APPLIED},
        {"another exchange key", response, other_key, RESET_NOT_APPLIED},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(api.perform(path("branded").c_str(), r.response.c_str(), r.key.c_str(), k_new_password), r.code);
        EXPECT_TRUE(read_file(path("branded")) == before) << "the volume changed";
    }
    // The answer and key are good ones, so these two codes come from the volume alone.
    EXPECT_EQ(api.perform(path("plain").c_str(), response.c_str(), key.c_str(), k_new_password), RESET_NO_RECOVERY);
    EXPECT_EQ(api.perform(path("old").c_str(), response.c_str(), key.c_str(), k_new_password), RESET_CANNOT_OPEN);
    EXPECT_EQ(api.perform(path("branded").c_str(), nullptr, key.c_str(), k_new_password), RESET_FAILED);

    // The same answer still works after all the refusals, so a failed attempt does not use it up.
    EXPECT_EQ(api.perform(path("branded").c_str(), response.c_str(), key.c_str(), k_new_password), RESET_DONE);
    EXPECT_EQ(opens_with(path("branded"), k_new_password), VE_SUCCESS);
    EXPECT_EQ(opens_with(path("branded"), k_password), VE_WRONG_PASSWORD);
}

// The text of one element of a document, through xmllint's XPath.
std::string file_element(const std::string& file, const char* name) {
    // XPath's string() gives empty text for a missing element as well as for an empty one, so
    // expecting "" does not prove that the element is there; the count of 22 and the order check
    // below do that.
    return run_capture("xmllint --xpath 'string(/VolumeProperties/" + std::string(name) + ")' " + file);
}

TEST_F(ResetExports, PropertiesDescribeEachKindOfVolume) {
    {
        // Gives the branded copy resize settings that differ from the other volumes: 80 must come
        // out as "80", 0 as "Disabled", and the notify flag as an enabled ResizePrompt.
        C_HEADER h;
        ASSERT_EQ(h.open(path("branded").c_str(), 0), VE_SUCCESS);
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        h.auto_expand_percent(80);
        h.auto_shrink_percent(0);
        h.auto_size_notify(1);
        ASSERT_EQ(h.write_changes(), VE_SUCCESS);
    }
    struct Expect {
        const char* volume;
        const char* admin_features;
        const char* local;
        const char* remote;
        const char* account;
        const char* contact;
        const char* group;
        const char* auto_expand;
        const char* resize_prompt;
    };
    // The old-admin row lies between the other two: its administrator chunk supplies the contact
    // and local reset, while remote reset is "Unsupported" and the account and group stay empty.
    // ResizePrompt reads "n/a" in the rows where automatic expanding and shrinking are both off.
    const Expect expected[] = {
        {"branded", "Enabled", "Enabled", "Enabled", "accounts-online", "Call Ann on 4417", "Accounts Dept", "80",
         "Enabled"},
        {"old-admin", "Limited", "Enabled", "Unsupported", "", "Call Ann on 4417", "", "Disabled", "n/a"},
        {"plain", "Disabled", "Disabled", "Disabled", "", "", "", "Disabled", "n/a"},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.volume);
        char* text = reinterpret_cast<char*>(1);
        ASSERT_EQ(api.properties(path(e.volume).c_str(), &text), RESET_DONE);
        const std::string file = work / (std::string(e.volume) + ".xml");
        write_file(file, exported_text(text));
        ASSERT_EQ(run_quietly("xmllint --noout " + file), 0) << read_file(file);
        EXPECT_EQ(run_capture("xmllint --xpath 'count(/VolumeProperties/*)' " + file), "22");
        EXPECT_EQ(file_element(file, "Version"), "1.00");
        EXPECT_EQ(file_element(file, "VolumeFilepath"), path(e.volume));
        EXPECT_EQ(file_element(file, "AdminFeatures"), e.admin_features);
        EXPECT_EQ(file_element(file, "LocalReset"), e.local);
        EXPECT_EQ(file_element(file, "RemoteReset"), e.remote);
        EXPECT_EQ(file_element(file, "RemoteAccount"), e.account);
        EXPECT_EQ(file_element(file, "Contact"), e.contact);
        EXPECT_EQ(file_element(file, "Group"), e.group);
        EXPECT_EQ(file_element(file, "AutoExpand"), e.auto_expand);
        EXPECT_EQ(file_element(file, "AutoShrink"), "Disabled");
        EXPECT_EQ(file_element(file, "ResizePrompt"), e.resize_prompt);
        // Whole kilobytes, rounded down: a file of 66,047 bytes would be given as 64.
        EXPECT_EQ(file_element(file, "CurrentSizeKB"), std::to_string(read_file(path(e.volume)).size() / 1024));
        EXPECT_EQ(file_element(file, "Expires"), "Never");
    }
    char* text = nullptr;
    ASSERT_EQ(api.properties(path("branded").c_str(), &text), RESET_DONE);
    const std::string branded = exported_text(text);
    // The elements in their fixed order, each on a tab of its own.
    pugi::xml_document document;
    // parse_ws_pcdata keeps the tabs as text nodes among the children, so the loop below has to
    // pick out the elements by type.
    ASSERT_TRUE(document.load_string(branded.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
    std::vector<std::string> names;
    for (pugi::xml_node child : document.child("VolumeProperties").children())
        if (child.type() == pugi::node_element) names.push_back(child.name());
    const std::vector<std::string> order = {
        "Version",       "VolumeFilepath", "ClientComputerName", "ClientUserAccount", "Description",
        "Encryption",    "SerialNumber",   "BackupHeader",       "CurrentSizeKB",     "AutoExpand",
        "AutoShrink",    "ResizePrompt",   "MinPassLength",      "MaxPassLength",     "Expires",
        "AdminFeatures", "LocalReset",     "RemoteReset",        "RemoteAccount",     "Contact",
        "Group",         "GroupSerialNumber"};
    EXPECT_EQ(names, order);
    // Checked on the raw text, since the parsed tree would not show whether a line break or a tab
    // separates the elements.
    EXPECT_NE(branded.find("</Version>\t<VolumeFilepath>"), std::string::npos);
    EXPECT_NE(branded.find("<GroupSerialNumber>" + vmk::bytes_to_hex(brand_->group_serial(), 16) + "<"),
              std::string::npos);
    // Reads the file that the loop above wrote for old-admin, so this line has to stay after it.
    EXPECT_EQ(file_element(work / "old-admin.xml", "GroupSerialNumber"), "");

    // An older header with no recovery data, a path XML cannot carry, a missing file.
    ASSERT_EQ(api.properties(path("old").c_str(), &text), RESET_DONE);
    write_file(work / "old.xml", exported_text(text));
    EXPECT_EQ(file_element(work / "old.xml", "AdminFeatures"), "Disabled");
    EXPECT_EQ(file_element(work / "old.xml", "Encryption").empty(), false);
    text = reinterpret_cast<char*>(1);
    EXPECT_EQ(api.properties(path("missing").c_str(), &text), RESET_CANNOT_OPEN);
    EXPECT_EQ(text, nullptr);
    // The escape ends at the n because that is not a hexadecimal digit; a name starting with a to
    // f or a digit would be drawn into it. The control character is allowed in a Linux file name
    // but not in XML 1.0.
    const std::string odd = work / "odd\x01name.vmkv";
    // The contents are those of a good volume, so the path is the only thing that can make the
    // call fail.
    write_file(odd, read_file(path("plain")));
    EXPECT_EQ(api.properties(odd.c_str(), &text), RESET_FAILED);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
