// The slot watch, in-process on a private session bus, against SoftHSM2 behind the test
// module that reports slot events from a control file. The test stands in for the activity
// monitor (it owns its window class) and listens to the smart-card broadcasts.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/card/smart_file.h"
#include "engine/devices/token_result.h"
#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"
#include "platform/tests/test_util.h"
#include "tokenserver/server_module.h"
#include "tokenserver/device_events.h"
#include "tokenserver/token_server.h"
#include "tokenserver/vcard/vcard_provider.h"
#include "platform/tests/patience.h"

using namespace vmk_test;

namespace {

// Used twice, to initialise the token and to log in to it, so both places must keep the same
// value.
const char k_user_pin[] = "5678";

// Turns the Qt event loop for the whole time, whatever arrives. Tests use it to show that nothing
// more comes, which no condition could wait for.
void spin_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Turns the event loop until the condition holds, and returns false once the limit, stretched by
// patient_ms, has passed. The condition is tested first, so one that already holds succeeds
// without processing an event.
bool spin_until(const std::function<bool()>& done, int limit_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(vmk_test::patient_ms(limit_ms));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SlotWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QCoreApplication keeps references to argc and argv, so both are static. The application
        // is made by the first test that finds none and is shared by the later ones.
        static int argc = 1;
        static char name[] = "slot_watch_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        ASSERT_TRUE(InstanceBus::connected()) << "a session bus is needed";
        std::filesystem::create_directories(dir_ / "tokens");
        // Written before softhsm2-util runs: SOFTHSM2_CONF already names this file, so the token
        // is created in the test's own directory.
        write_file(dir_ / "softhsm2.conf",
                   "directories.tokendir = " + (dir_ / "tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        if (!std::filesystem::exists("/usr/lib/softhsm/libsofthsm2.so")) GTEST_SKIP() << "SoftHSM2 needed";
        // SoftHSM2 gives a newly initialised token a new slot number, so the tests ask the server
        // for its slot instead of assuming one.
        ASSERT_EQ(run_quietly("softhsm2-util --init-token --free --label 'vmk test' --so-pin 1234 --pin " +
                              std::string(k_user_pin)),
                  0);
        write_file(events_, "");
        ASSERT_TRUE(listener_.listen(SMARTCARD_DEVICE_EVENTS_MESSAGE, [this](uint64_t event, int64_t slot) {
            events_seen_.emplace_back(event, slot);
        }));
    }

    // Returns a value, so it can only use EXPECT: gtest's ASSERT macros need a void function.
    // After a failure here the test still goes on with the server it gets.
    std::unique_ptr<C_TOKEN_SERVER> bound_server() {
        auto server = std::make_unique<C_TOKEN_SERVER>(&module_);
        EXPECT_EQ(server->SetDevice("Refusing", REFUSING_MODULE_PATH, "", 0), TOKEN_SUCCESS);
        EXPECT_EQ(server->Login(k_user_pin), TOKEN_SUCCESS);
        EXPECT_TRUE(server->logged_in());
        return server;
    }

    // The monitor's stand-in: the posts it gets.
    void stand_in_for_monitor() {
        ASSERT_TRUE(monitor_.own_window(ACTIVITY_MONITOR_CLASS, [this](uint32_t m, uint64_t w, int64_t l) {
            posts_.push_back({m, w, l});
        }));
    }

    // Written beside and renamed into place: the module never reads half a line.
    void report(const std::string& line) {
        // The newline is required: the module ignores a first line that runs into the end of the
        // file. The rename replaces the whole file, so a report not yet taken would be lost; tests
        // wait for one event before reporting the next.
        write_file(events_ + ".new", line + "\n");
        std::filesystem::rename(events_ + ".new", events_);
    }

    struct S_POST {
        uint32_t message;
        uint64_t wparam;
        int64_t lparam;
        bool operator==(const S_POST& o) const {
            return message == o.message && wparam == o.wparam && lparam == o.lparam;
        }
    };

    // Declared first because the members below build their paths from it.
    TempDir dir_;
    std::string events_ = dir_ / "events";
    ScopedEnv config_{"VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str()};
    ScopedEnv softhsm_conf_{"SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str()};
    ScopedEnv shim_events_{"VMK_SHIM_EVENTS", events_.c_str()};
    ScopedEnv shim_refuse_{"VMK_SHIM_REFUSE", ""};
    // Servers hold a pointer to this module. They are locals of the test body, so they are gone
    // before the fixture's members are destroyed.
    C_SERVER_MODULE module_{nullptr};
    InstanceBus listener_;
    InstanceBus monitor_;
    std::vector<std::pair<uint64_t, int64_t>> events_seen_;
    std::vector<S_POST> posts_;
};

using EVENTS = std::vector<std::pair<uint64_t, int64_t>>;

}  // namespace

TEST_F(SlotWatchTest, PullingTheLoggedInTokenEndsTheLoginAndLocksDown) {
    stand_in_for_monitor();
    auto server = bound_server();
    server->PutLockdownOnRemove(true);
    const int64_t slot = static_cast<int64_t>(server->slot());

    report("remove " + std::to_string(slot));
    // Waits for at least two events rather than exactly two: a surplus one then fails the exact
    // comparison below instead of running into the time limit.
    ASSERT_TRUE(spin_until([&] { return events_seen_.size() >= 2 && !posts_.empty(); }));
    spin_for(300);
    EXPECT_EQ(events_seen_, (EVENTS{{DEVICE_EVENT_SLOT, slot}, {DEVICE_EVENT_TOKEN_REMOVED, slot}}));
    EXPECT_FALSE(server->logged_in());
    EXPECT_EQ(posts_, (std::vector<S_POST>{{WM_VMKMON_LOCKDOWN, 1, 0}}));

    // Putting it back: the slot event comes first, then the token's presence.
    events_seen_.clear();
    report("insert " + std::to_string(slot));
    ASSERT_TRUE(spin_until([&] { return events_seen_.size() >= 2; }));
    spin_for(300);
    EXPECT_EQ(events_seen_, (EVENTS{{DEVICE_EVENT_SLOT, slot}, {DEVICE_EVENT_TOKEN_PRESENT, slot}}));
    // The posts were not cleared with the events, so a count still at 1 shows that the token's
    // return locked nothing.
    EXPECT_EQ(posts_.size(), 1u);

    // The member does the same lock-down on request.
    server->LockdownVolumes();
    ASSERT_TRUE(spin_until([&] { return posts_.size() == 2; }));
    EXPECT_EQ(posts_.back(), (S_POST{WM_VMKMON_LOCKDOWN, 1, 0}));
}

TEST_F(SlotWatchTest, VirtualCardDriveRemoved) {
    const std::string drive = dir_ / "stick";
    C_SMART_FILE card;
    ASSERT_EQ(card.create_on_drive(drive, "secret", "Office card", ""), SMART_SUCCESS);
    // The lambda holds its own copy of the path, as the provider may call it later. It is set
    // before SetDevice, so the card's drive is already listed when the server binds.
    provider_set_drives([drive] { return std::vector<std::string>{drive}; });
    stand_in_for_monitor();
    auto server = std::make_unique<C_TOKEN_SERVER>(&module_);
    ASSERT_EQ(server->SetDevice(VIRTUAL_SMARTCARD_IDENTIFIER, "", "", 0), TOKEN_SUCCESS);
    ASSERT_EQ(server->Login("secret"), TOKEN_SUCCESS);
    server->PutLockdownOnRemove(true);
    const int64_t slot = static_cast<int64_t>(server->slot());

    // What the server's host-drive watcher hands the card's provider when the stick goes.
    provider_set_drives([] { return std::vector<std::string>{}; });
    // The drive list is emptied before the removal is announced, so a provider that looks again
    // during this call no longer finds the stick.
    provider_device_change(DEVICE_REMOVE_COMPLETE, drive);
    ASSERT_TRUE(spin_until([&] { return events_seen_.size() >= 2 && !posts_.empty(); }));
    EXPECT_EQ(events_seen_, (EVENTS{{DEVICE_EVENT_SLOT, slot}, {DEVICE_EVENT_TOKEN_REMOVED, slot}}));
    EXPECT_FALSE(server->logged_in());
    EXPECT_EQ(posts_, (std::vector<S_POST>{{WM_VMKMON_LOCKDOWN, 1, 0}}));
    // Unbound first, so the server has let go of the card before the provider's drive source is
    // reset for later tests.
    server->unbind();
    provider_set_drives(nullptr);
}

TEST_F(SlotWatchTest, OtherSlotsAndLockdownOff) {
    stand_in_for_monitor();
    auto server = bound_server();
    server->PutLockdownOnRemove(true);
    const int64_t slot = static_cast<int64_t>(server->slot());

    // Another slot's token going: only the slot event, and the login stays.
    report("remove " + std::to_string(slot + 1));
    // One event is all that is expected, so the wait ends at the first; the fixed time after it
    // would let a wrong removal event or lock-down show up.
    ASSERT_TRUE(spin_until([&] { return !events_seen_.empty(); }));
    spin_for(1200);
    EXPECT_EQ(events_seen_, (EVENTS{{DEVICE_EVENT_SLOT, slot + 1}}));
    EXPECT_TRUE(server->logged_in());
    EXPECT_TRUE(posts_.empty());

    // With LockdownOnRemove off the login still ends, but nothing is locked.
    server->PutLockdownOnRemove(false);
    // Without this the earlier event would count: 1 old and 1 new would already satisfy the wait
    // for 2, before the removal event had come.
    events_seen_.clear();
    report("remove " + std::to_string(slot));
    ASSERT_TRUE(spin_until([&] { return events_seen_.size() >= 2; }));
    spin_for(1200);
    EXPECT_FALSE(server->logged_in());
    EXPECT_TRUE(posts_.empty());
}

TEST_F(SlotWatchTest, ModuleFailingToReportEventsStillUnbindsAtOnce) {
    // Set before the server binds, so the first wait for a slot event already fails. The word
    // matches none of the module's other refusals, so the login still succeeds.
    ScopedEnv refuse("VMK_SHIM_REFUSE", "wait");
    auto server = bound_server();
    // Gives the watch time to meet a failure, so that unbind is measured against a thread that is
    // already pausing.
    spin_for(300);
    const auto start = std::chrono::steady_clock::now();
    server->unbind();
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread pauses a second between failures and looks at the stop request while it
    // pauses; ten seconds would mean it was waited out.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(server->bound());
}
