// Each case runs under a session bus of its own (dbus-run-session); the other program is
// a real process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusReply>

#include <csignal>

#include "platform/desktop/instance_bus.h"
#include "platform/processes/program_runner.h"
#include "platform/tests/test_util.h"

using vmk_test::TempDir;

namespace {

// Gives each case real peer processes to talk to and a Qt event loop to hear them with. The cases
// share one application object, while the peers belong to a single case and are ended after it, so
// a class name owned by one does not stay owned into the next.
class Bus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "instance_bus_tests";
        static char* argv[] = {name, nullptr};
        // Qt keeps references to argc and argv for as long as the application lives, hence the
        // statics above. Qt allows one application object per process, so an existing one is used
        // as it is.
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    // A failed ASSERT leaves a case early with its peers still running, so the clean-up sits here
    // and not at the end of each case.
    void TearDown() override {
        for (auto& p : peers_)
            if (p->started() && !p->ended()) {
                kill(p->pid(), SIGKILL);
                p->wait(-1);
            }
    }
    // The runners are held by pointer, so a reference returned earlier stays valid when a later
    // call makes the vector grow; the cases keep several at once.
    ProgramRunner& peer(const std::vector<std::string>& args, const std::vector<std::string>* env = nullptr) {
        peers_.push_back(std::make_unique<ProgramRunner>());
        EXPECT_EQ(peers_.back()->start(peer_path_, args, {}, env), 0);
        return *peers_.back();
    }
    // Lets this program's event loop turn until cond holds.
    static bool pump_until(const std::function<bool()>& cond, int timeout_ms = 10000) {
        // Handlers for bus signals run only while the event loop turns, so sleeping between checks
        // would wait for nothing. Each round handles events for at most 10 ms and then asks cond
        // again.
        return vmk_test::eventually(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                return cond();
            },
            timeout_ms);
    }
    // Gives -1 when the peer has not ended in time, a value none of the peer's own exit codes has.
    static int exit_of(ProgramRunner& p) { return p.wait(vmk_test::patient_ms(20000)) ? p.exit_code() : -1; }

    const std::string peer_path_ = vmk_test::helper("instance_bus_peer");
    std::vector<std::unique_ptr<ProgramRunner>> peers_;
};

}  // namespace

// Needs no bus. Bytes outside letters, digits and underscore turn into underscores one by one, so
// the two-byte character in the last row gives two. A leading digit gets an underscore in front,
// since an element of a D-Bus name may not begin with one.
TEST(BusNames, WindowClassesBecomeValidNames) {
    const struct {
        std::string window_class, name;
    } cases[] = {
        {"VMKMON", "org.vellumark.VMKMON"},
        {"VellumarkInvisibleWindowClass", "org.vellumark.VellumarkInvisibleWindowClass"},
        {"Vellumark Logoff-Monitor.1", "org.vellumark.Vellumark_Logoff_Monitor_1"},
        {"9lives", "org.vellumark._9lives"},
        {"", "org.vellumark._"},
        {"\xc3\xa4x", "org.vellumark.__x"},
    };
    for (const auto& c : cases) EXPECT_EQ(InstanceBus::bus_name(c.window_class), c.name) << c.window_class;
    // D-Bus limits a name to 255 characters; the prefix takes 14 of them, which leaves 241 of the
    // 400.
    EXPECT_EQ(InstanceBus::bus_name(std::string(400, 'a')).size(), 255u);
    EXPECT_EQ(InstanceBus::object_path("VMKMON"), "/org/vellumark/Window/VMKMON");
    const uint32_t id = InstanceBus::register_message("VellumarkSmartcardDeviceEvents");
    // Registered ids start at 0xC000 (49152), above the plain message numbers used in these cases,
    // such as 40009.
    EXPECT_GE(id, 0xC000u);
    EXPECT_EQ(InstanceBus::register_message("VellumarkSmartcardDeviceEvents"), id);
    EXPECT_NE(InstanceBus::register_message("Other"), id);
}

TEST_F(Bus, PostsReachTheOwnerInAnotherProcess) {
    ASSERT_TRUE(InstanceBus::connected());
    EXPECT_FALSE(InstanceBus::find_window("VMKMON"));
    EXPECT_FALSE(InstanceBus::post("VMKMON", 1, 2, 3));  // nobody there

    InstanceBus bus;
    std::vector<std::pair<uint64_t, int64_t>> got;
    // Listening starts before the peer does, so none of its answers can be missed.
    ASSERT_TRUE(bus.listen("PeerGot", [&](uint64_t w, int64_t l) { got.emplace_back(w, l); }));
    ProgramRunner& monitor = peer({"own", "VMKMON"});
    // The peer needs time to start and take the name; a post sent before that would be refused, as
    // the one above was.
    ASSERT_TRUE(pump_until([] { return InstanceBus::find_window("VMKMON"); }));

    // The value does not fit in 32 bits, so a narrowed lparam would show. The peer adds the
    // message number: -70000000000 + 6968 comes back.
    ASSERT_TRUE(InstanceBus::post("VMKMON", 6968, 1, -70000000000));
    ASSERT_TRUE(pump_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0].first, 1u);
    EXPECT_EQ(got[0].second, -70000000000 + 6968);

    // A second program posts too; then the quit message ends the owner.
    ProgramRunner& poster = peer({"post", "VMKMON", "40009", "0xFFFFFFFFFFFFFFFF", "5"});
    EXPECT_EQ(exit_of(poster), 0);
    ASSERT_TRUE(pump_until([&] { return got.size() == 2; }));
    // All 64 bits set: a word cut short or passed through a smaller type on either trip would
    // differ.
    EXPECT_EQ(got[1].first, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(got[1].second, 5 + 40009);
    ASSERT_TRUE(InstanceBus::post("VMKMON", 6966, 0, 0));
    // The peer exits with 0 on message 6966; its 30-second timer would have given 4.
    EXPECT_EQ(exit_of(monitor), 0);
    EXPECT_TRUE(pump_until([] { return !InstanceBus::find_window("VMKMON"); }));
}

TEST_F(Bus, SingleInstanceByOwningTheName) {
    InstanceBus first;
    std::vector<uint32_t> posted;
    ASSERT_TRUE(first.own_window("VellumarkInvisibleWindowClass",
                                 [&](uint32_t m, uint64_t, int64_t) { posted.push_back(m); }));
    EXPECT_TRUE(InstanceBus::find_window("VellumarkInvisibleWindowClass"));
    ProgramRunner& second = peer({"try-own", "VellumarkInvisibleWindowClass"});
    EXPECT_EQ(exit_of(second), 3);
    // The second start hands its request to the first.
    ProgramRunner& hand_over = peer({"post", "VellumarkInvisibleWindowClass", "40009", "0", "0"});
    // Exit code 0 says only that the post was sent. The handler here runs once the loop is pumped
    // below.
    EXPECT_EQ(exit_of(hand_over), 0);
    ASSERT_TRUE(pump_until([&] { return !posted.empty(); }));
    EXPECT_EQ(posted[0], 40009u);

    first.release_window();
    // Asked at once, without pumping: the name has to be free when release_window returns.
    EXPECT_FALSE(InstanceBus::find_window("VellumarkInvisibleWindowClass"));
    ProgramRunner& third = peer({"try-own", "VellumarkInvisibleWindowClass"});
    EXPECT_EQ(exit_of(third), 0);
}

TEST_F(Bus, BroadcastsCarryNameAndWords) {
    InstanceBus bus;
    std::vector<std::pair<uint64_t, int64_t>> events, others;
    ASSERT_TRUE(bus.listen("VellumarkSmartcardDeviceEvents", [&](uint64_t w, int64_t l) { events.emplace_back(w, l); }));
    ASSERT_TRUE(bus.listen("WM_DEVICECHANGE", [&](uint64_t w, int64_t l) { others.emplace_back(w, l); }));
    EXPECT_EQ(exit_of(peer({"broadcast", "VellumarkSmartcardDeviceEvents", "2", "7"})), 0);
    EXPECT_EQ(exit_of(peer({"broadcast", "SomethingElse", "9", "9"})), 0);
    // Each broadcasting peer makes a round trip to the bus before it ends, and is waited for
    // before the next starts. Once this last signal is in, the unrelated one has therefore already
    // been dealt with.
    EXPECT_EQ(exit_of(peer({"broadcast", "WM_DEVICECHANGE", "0x8000", "16"})), 0);
    ASSERT_TRUE(pump_until([&] { return events.size() == 1 && others.size() == 1; }));
    EXPECT_EQ(events[0], (std::pair<uint64_t, int64_t>(2, 7)));
    EXPECT_EQ(others[0], (std::pair<uint64_t, int64_t>(0x8000, 16)));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(events.size(), 1u);  // "SomethingElse" reached neither
}

// The environment goes to a peer because this process has a bus of its own. The first row names a
// socket that was never made; the second names none, and its runtime folder is empty.
TEST_F(Bus, WithoutASessionBusNothingIsFoundAndOwningSucceeds) {
    TempDir dir;
    const std::vector<std::vector<std::string>> environments = {
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.path() + "/no-bus", "XDG_RUNTIME_DIR=" + dir.path(),
         "HOME=" + dir.path()},
        {"XDG_RUNTIME_DIR=" + dir.path(), "HOME=" + dir.path()},  // no address at all, no display
    };
    for (const auto& env : environments) {
        ProgramRunner& p = peer({"probe", "VMKMON"}, &env);
        EXPECT_EQ(exit_of(p), 8) << env[0];  // owned; not connected, found, posted or broadcast
    }
}

TEST_F(Bus, AQueuedOwnerTakesOverWhenTheOwnerLeaves) {
    InstanceBus first;
    std::vector<uint32_t> posted;
    ASSERT_TRUE(first.own_window("VellumarkInvisibleWindowClass",
                                 [&](uint32_t m, uint64_t, int64_t) { posted.push_back(m); }));
    std::vector<std::pair<uint64_t, int64_t>> got;
    ASSERT_TRUE(first.listen("PeerGot", [&](uint64_t w, int64_t l) { got.emplace_back(w, l); }));
    // A plain second owner is refused; a queued one waits in line.
    ProgramRunner& refused = peer({"try-own", "VellumarkInvisibleWindowClass"});
    EXPECT_EQ(exit_of(refused), 3);
    ProgramRunner& next = peer({"queue-own", "VellumarkInvisibleWindowClass"});
    // The bus counts the present owner in this list, so two entries mean the peer is in line
    // behind it. Releasing the name before that would test a plain start, not a takeover.
    ASSERT_TRUE(pump_until([] {
        const QDBusReply<QStringList> line = QDBusConnection::sessionBus().interface()->call(
            "ListQueuedOwners", QString::fromStdString(InstanceBus::bus_name("VellumarkInvisibleWindowClass")));
        return line.isValid() && line.value().size() == 2;
    }));
    ASSERT_TRUE(InstanceBus::post("VellumarkInvisibleWindowClass", 40009, 0, 0));
    ASSERT_TRUE(pump_until([&] { return posted.size() == 1; }));
    EXPECT_TRUE(got.empty());  // the queued one got nothing while the first owned the class

    // Gives up the class only: the same object goes on listening, and hears the new owner's
    // "PeerGot" below.
    first.release_window();
    ASSERT_TRUE(pump_until([] { return InstanceBus::find_window("VellumarkInvisibleWindowClass"); }));
    ASSERT_TRUE(InstanceBus::post("VellumarkInvisibleWindowClass", 40009, 0, 1));
    ASSERT_TRUE(pump_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0].second, 1 + 40009);
    ASSERT_TRUE(InstanceBus::post("VellumarkInvisibleWindowClass", 6966, 0, 0));
    EXPECT_EQ(exit_of(next), 0);
    // Still the one message from before the release; what was posted later went to the new owner
    // alone.
    EXPECT_EQ(posted.size(), 1u);
}
