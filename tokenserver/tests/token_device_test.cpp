// The token devices against a stand-in token server that answers as each case needs:
// results and their messages, an older server, the load-failure throttle, the choice of a
// library and the self test's verdicts. Each case runs in a session bus of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/devices/tests/security_device_fixture.h"
#include "engine/devices/tests/token_result_cases.h"
#include "engine/devices/token_device.h"
#include "engine/devices/token_result.h"
#include "engine/devices/token_settings.h"
#include "platform/tests/test_util.h"
#include "tokenserver/tests/fake_token_server.h"
#include "tokenserver/tests/in_session.h"

using namespace vmk_test;

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

constexpr char k_old_server[] =
    "The Vellumark smartcard software is an older version that is not\rfully compatible with this version of "
    "Vellumark. Please update your\rVellumark software.";
constexpr char k_no_module[] =
    "Error loading vendor-supplied PKCS #11 smartcard driver.\rYour smartcard software may need to be updated, or it "
    "might\rnot be correctly installed.";

class FakeServer : public InSession {
protected:
    void SetUp() override {
        InSession::SetUp();
        if (IsSkipped()) return;
        fake_ = std::make_unique<FakeTokenServerOnBus>();
        ASSERT_TRUE(fake_->registered());
        C_TOKEN_DEVICE::set_clock([this] { return now_; });
    }
    void TearDown() override {
        C_TOKEN_DEVICE::set_clock(nullptr);
        // The name is the fake's, not a token server's to stop.
        fake_.reset();
        InSession::TearDown();
    }
    FakeTokenServer& fake() { return fake_->server(); }
    void script(const std::function<void(FAKE_SCRIPT&)>& change) {
        FAKE_SCRIPT s;
        change(s);
        fake().set_script(s);
    }
    size_t called(const std::string& call) {
        const std::vector<std::string> calls = fake().calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    C_TOKEN_DEVICE* device(int type = DEVICE_VIRTUAL_CARD) {
        return dynamic_cast<C_TOKEN_DEVICE*>(create_security_device(type, 0));
    }

    std::unique_ptr<FakeTokenServerOnBus> fake_;
    uint64_t now_ = 1000000;
    RecordingPrompter prompter_;
};

}  // namespace

// Every operation maps the server's result the same way: the person's cancel and a missing
// entry are not errors to show; the rest are, once per operation.
TEST(TokenDevice, ServerResultsAsDeviceResults) { run_in_session("FakeServer.ServerResultsAsDeviceResults"); }
TEST_F(FakeServer, ServerResultsAsDeviceResults) {
    C_TOKEN_DEVICE* card = device();
    ASSERT_NE(card, nullptr);
    card->set_serial_number("ABCD1234");
    card->set_password("kept");
    ASSERT_EQ(card->write_entry(nullptr), 1);

    const struct {
        const char* member;
        std::function<int()> run;
    } operations[] = {
        {"ReadTokenEntry",
         [&] {
             card->set_password("before");
             const int found = card->read_entry(nullptr, "ABCD1234");
             // The entry's fields change only with a found entry.
             EXPECT_STREQ(card->password(), found ? "kept" : "before");
             return found;
         }},
        {"WriteTokenEntry", [&] { return card->write_entry(nullptr); }},
        {"ListTokenVolumeEntries",
         [&] {
             char* list = nullptr;
             const int done = card->list_entries(nullptr, &list);
             EXPECT_EQ(list != nullptr, done == 1);
             if (list) {
                 EXPECT_STREQ(list, "ABCD1234");
             }
             std::free(list);
             return done;
         }},
        {"ReadPrivateKey",
         [&] {
             char* key = nullptr;
             const int done = card->read_private_key(nullptr, "12345678", &key);
             EXPECT_EQ(key != nullptr, done == 1);
             std::free(key);
             return done;
         }},
        {"WritePrivateKey", [&] { return card->write_private_key(nullptr, "12345678", L"ABCD"); }},
        {"ListPrivateKeyEntries",
         [&] {
             char* list = nullptr;
             const int done = card->list_private_keys(nullptr, &list);
             EXPECT_EQ(list != nullptr, done == 1);
             std::free(list);
             return done;
         }},
        {"DeletePrivateKey", [&] { return card->delete_private_key(nullptr, "12345678"); }},
        {"DeleteTokenEntry", [&] { return card->delete_entry(nullptr); }},
    };
    for (const auto& c : TOKEN_RESULT_CASES) {
        for (const auto& operation : operations) {
            SCOPED_TRACE(std::string(operation.member) + " answering " + std::to_string(c.token_result));
            // The entry is there again for each operation: only the result differs.
            script([&](FAKE_SCRIPT&) {});
            card->set_serial_number("ABCD1234");
            card->set_password("kept");
            ASSERT_EQ(card->write_entry(nullptr), 1);
            script([&](FAKE_SCRIPT& s) { s.results[operation.member] = c.token_result; });
            prompter_.messages.clear();
            EXPECT_EQ(operation.run(), c.token_result == TOKEN_SUCCESS ? 1 : 0);
            EXPECT_EQ(card->last_result(), c.last_result);
            EXPECT_EQ(prompter_.messages,
                      c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        }
    }
    card->release();
}

// A server of major version 0 is refused at every connect, with its message each time and
// last result 9; nothing is bound on it.
TEST(TokenDevice, AnOlderServerGivesNineEachTime) { run_in_session("FakeServer.AnOlderServerGivesNineEachTime"); }
TEST_F(FakeServer, AnOlderServerGivesNineEachTime) {
    script([](FAKE_SCRIPT& s) { s.major = 0; });
    C_TOKEN_DEVICE* card = device();
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(card->read_entry(nullptr, "ABCD1234"), 0);
        EXPECT_EQ(card->last_result(), DEVRESULT_SERVER_TOO_OLD);
        EXPECT_EQ(prompter_.messages, std::vector<std::string>(i, k_old_server));
    }
    EXPECT_EQ(called("GetVersion"), 3u);
    EXPECT_EQ(called("SetDevice VirtualSmartcard "), 0u);

    // An up-to-date server is then bound once and kept.
    script([](FAKE_SCRIPT&) {});
    EXPECT_EQ(card->connect(nullptr), 0);
    EXPECT_EQ(card->token_present(), 1);
    EXPECT_EQ(called("SetDevice VirtualSmartcard "), 1u);
    card->release();
}

// A module the server cannot bind is reported once in five seconds, and leaves no server
// held: the next operation tries again. The older-server message counts as shown too.
TEST(TokenDevice, LoadFailuresAreShownOnceInFiveSeconds) {
    run_in_session("FakeServer.LoadFailuresAreShownOnceInFiveSeconds");
}
TEST_F(FakeServer, LoadFailuresAreShownOnceInFiveSeconds) {
    script([](FAKE_SCRIPT& s) { s.refused_libraries = {""}; });
    C_TOKEN_DEVICE* card = device();
    const struct {
        uint64_t later_ms;
        size_t messages;
    } steps[] = {{0, 1}, {4999, 1}, {1, 2}, {100, 2}};
    for (const auto& step : steps) {
        now_ += step.later_ms;
        EXPECT_EQ(card->connect(nullptr), TOKEN_LIBRARY_NOT_LOADED);
        EXPECT_EQ(prompter_.messages, std::vector<std::string>(step.messages, k_no_module));
    }
    EXPECT_EQ(called("SetDevice VirtualSmartcard "), 4u);
    EXPECT_EQ(card->token_present(), 2);

    now_ += 10000;
    prompter_.messages.clear();
    script([](FAKE_SCRIPT& s) { s.major = 0; });
    EXPECT_EQ(card->connect(nullptr), 2);
    now_ += 1000;
    script([](FAKE_SCRIPT& s) { s.refused_libraries = {""}; });
    EXPECT_EQ(card->connect(nullptr), TOKEN_LIBRARY_NOT_LOADED);
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{k_old_server});
    card->release();
}

// Choosing a library: one the server binds is taken and saved; one it refuses, or that does
// not exist, leaves the library in use and its setting; a trial keeps both too.
TEST(TokenDevice, AFailedLibraryChoiceKeepsTheOldLibrary) {
    run_in_session("FakeServer.AFailedLibraryChoiceKeepsTheOldLibrary");
}
TEST_F(FakeServer, AFailedLibraryChoiceKeepsTheOldLibrary) {
    TempDir dir;
    const std::string good = dir / "Good.so", bad = dir / "Bad.so", other = dir / "Other.so";
    for (const std::string& file : {good, bad, other}) write_file(file, "module");
    script([&](FAKE_SCRIPT& s) { s.refused_libraries = {bad}; });
    auto* device = dynamic_cast<C_PKCS11_LIBRARY_DEVICE*>(create_security_device(DEVICE_PKCS11, 0));
    ASSERT_NE(device, nullptr);
    const auto saved = [] {
        C_TOKEN_SETTINGS settings(0);
        settings.load();
        return settings.PKCS11Library;
    };

    ASSERT_EQ(device->set_library(nullptr, good, 0), 1);
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_EQ(device->is_present(), 1);
    EXPECT_EQ(saved(), good);

    EXPECT_EQ(device->set_library(nullptr, bad, 0), 0);
    ASSERT_EQ(prompter_.messages.size(), 1u);
    EXPECT_EQ(prompter_.messages[0],
              "Device initialization failed. Either the selected file was not a compatible PKCS #11 library module "
              "or your smartcard software is not correctly installed.");
    EXPECT_EQ(device->library(), good);
    EXPECT_EQ(saved(), good);
    // The next use binds the kept library again, named in lower case.
    fake().clear_calls();
    EXPECT_EQ(device->token_present(), 1);
    EXPECT_EQ(called("SetDevice " + lower(good) + " " + good), 1u);

    // Only trying a library binds the one in use again after it.
    fake().clear_calls();
    EXPECT_EQ(device->set_library(nullptr, other, 1), 1);
    EXPECT_EQ(device->library(), good);
    EXPECT_EQ(saved(), good);
    const std::vector<std::string> calls = fake().calls();
    std::vector<std::string> binds;
    for (const std::string& call : calls)
        if (call.rfind("SetDevice ", 0) == 0) binds.push_back(call);
    EXPECT_EQ(binds, (std::vector<std::string>{"SetDevice " + lower(other) + " " + other,
                                               "SetDevice " + lower(good) + " " + good}));

    prompter_.messages.clear();
    EXPECT_EQ(device->set_library(nullptr, dir / "missing.so", 0), 0);
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{"Specified PKCS #11 library file does not exist."});
    EXPECT_EQ(device->library(), good);
    device->release();
}

// The self test's verdict for each step that can go wrong.
TEST(TokenDevice, SelfTestVerdicts) { run_in_session("FakeServer.SelfTestVerdicts"); }
TEST_F(FakeServer, SelfTestVerdicts) {
    const char* const cannot_delete = "Unable to delete test entry written to smartcard.";
    const struct {
        const char* name;
        std::function<void(FAKE_SCRIPT&)> change;
        bool passes;
        const char* message;  // null: none
    } cases[] = {
        {"all well", [](FAKE_SCRIPT&) {}, true, "All tests completed successfully."},
        {"PIN dialog cancelled", [](FAKE_SCRIPT& s) { s.results["PerformSoftTokenLogin"] = TOKEN_CANCELLED; }, false,
         "Test cancelled by user."},
        {"login failed", [](FAKE_SCRIPT& s) { s.results["PerformSoftTokenLogin"] = TOKEN_INCORRECT_PIN; }, false,
         nullptr},
        {"write refused", [](FAKE_SCRIPT& s) { s.results["WriteTokenEntry"] = TOKEN_GENERAL_ERROR; }, false,
         "Unable to write test password entry into smartcard."},
        {"read refused", [](FAKE_SCRIPT& s) { s.results["ReadTokenEntry"] = TOKEN_GENERAL_ERROR; }, false,
         "Unable to read back test password entry from smartcard."},
        {"read back otherwise", [](FAKE_SCRIPT& s) { s.garble = true; }, false,
         "Test data patterns read back did not match the patterns\rthat were written to the smartcard."},
        {"delete refused", [](FAKE_SCRIPT& s) { s.results["DeleteTokenEntry"] = TOKEN_GENERAL_ERROR; }, false,
         cannot_delete},
        {"deleted entry still there", [](FAKE_SCRIPT& s) { s.keep_deleted = true; }, false, cannot_delete},
    };
    C_TOKEN_DEVICE* card = device();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.change);
        prompter_.messages.clear();
        EXPECT_EQ(card->self_test(nullptr) == 0, c.passes);
        EXPECT_EQ(prompter_.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
    card->release();
}
