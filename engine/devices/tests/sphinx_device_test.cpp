// The card-reader device against a test logon manager on a private session bus: the
// record it sends, what it takes back, the manager's results and their messages, the
// listing, the version check with its throttled message, and the self test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine/devices/sphinx_device.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

using namespace vmk_test;

namespace {

// The fixture writes this name into the machine settings and starts the stub with it, so the
// device is led to the stub by configuration. The readiness checks and call() use the same
// constant.
constexpr char k_bus_name[] = "org.vellumark.test.LogonManager";
using UNITS = QList<quint16>;

// D-Bus has no type for char16_t, so text travels as an array of 16-bit numbers, one per unit.
// Zero units and values above 0xFF, such as length prefixes, come through unchanged.
UNITS units(const std::u16string& text) {
    UNITS out;
    for (char16_t c : text) out.push_back(c);
    return out;
}
std::u16string text_of(const UNITS& u) {
    std::u16string out;
    for (quint16 c : u) out.push_back(static_cast<char16_t>(c));
    return out;
}

// The items of a record, for reading what was sent.
std::vector<std::u16string> items(const std::u16string& record) {
    // A record is a run of items, each a length in two units, high byte first, then that many
    // units of text. The length counts units: 0x01 0x00 announces 256. For the units 0, 1, 'a' the
    // loop takes n = 1, yields "a" and moves from 0 to 3.
    std::vector<std::u16string> out;
    size_t at = 0;
    while (at + 2 <= record.size()) {
        const size_t n = (static_cast<size_t>(record[at]) << 8) | record[at + 1];
        // substr() clamps at the end of the record, so an item cut short comes back shorter than
        // announced; the next step then passes the end and stops the loop.
        out.push_back(record.substr(at + 2, n));
        at += 2 + n;
    }
    return out;
}

class SphinxDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps references to argc and argv, so they have to outlive this
            // function; hence the statics.
            static int argc = 1;
            static char name[] = "sphinx_device_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        // QtDBus needs marshalling functions for a container before it can go into a call: UNITS
        // carries records and listings, QList<int> the scripted results.
        qDBusRegisterMetaType<UNITS>();
        qDBusRegisterMetaType<QList<int>>();
    }
    SphinxDevice() : machine_("VELLUMARK_MACHINE_CONFIG", (dir_ / "machine").c_str()) {
        std::filesystem::create_directories(dir_ / "machine");
        SettingsStore machine(SettingsHive::machine);
        machine.write_text(LOGON_MANAGER_KEY, LOGON_MANAGER_BUS_VALUE, k_bus_name);
        machine.write_text(LOGON_MANAGER_TITLE_KEY, LOGON_MANAGER_TITLE_VALUE, "Reader Logon 3");
        // The device's time moves when a test changes clock_, not by itself. The function captures
        // this, so TearDown() has to remove it before the fixture goes away.
        C_SPHINX_DEVICE::set_clock([this] { return clock_; });
    }
    void SetUp() override {
        // A skip here leaves device_ null and the test body unrun, but TearDown() still runs,
        // which is why it checks the pointer.
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
        stub_.start(LOGON_MANAGER_STUB, {k_bus_name});
        // Starting the process does not mean the stub already owns its name. Without this wait the
        // first call could find no service.
        ASSERT_TRUE(eventually([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(k_bus_name).value();
        }));
        device_ = create_security_device(DEVICE_SPHINX, 0);
    }
    void TearDown() override {
        if (device_) device_->release();
        // kill() returns before the process is gone. Waiting for its end lets the bus name become
        // free for the next test's stub.
        stub_.kill();
        stub_.waitForFinished();
        C_SPHINX_DEVICE::set_clock(nullptr);
    }
    // The cast is unchecked and holds because SetUp() asks for DEVICE_SPHINX.
    C_SPHINX_DEVICE& device() { return *static_cast<C_SPHINX_DEVICE*>(device_); }

    // Sends a blocking call to the stub. An error reply fails the test without stopping it, so
    // callers read results with value(0), which gives an empty variant when there is no argument.
    QList<QVariant> call(const char* member, const QList<QVariant>& arguments = {}) {
        QDBusMessage m =
            QDBusMessage::createMethodCall(k_bus_name, "/SphinxLogonManager/Spx2", "SphinxLogonManager.Spx2", member);
        m.setArguments(arguments);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(m);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments();
    }
    // Queues the results for the coming requests. Once the list is used up the stub answers
    // success again: a script of {-5} followed by one retry ends in DEVRESULT_SUCCESS.
    void script(const QList<int>& results) { call("TestScript", {QVariant::fromValue(results)}); }
    int requests() { return call("TestRequests").value(0).toInt(); }
    // The array arrives as an undecoded QDBusArgument, so it has to be cast to UNITS before it can
    // be read as text.
    std::u16string last_record() {
        return text_of(qdbus_cast<UNITS>(call("TestLastRecord").value(0).value<QDBusArgument>()));
    }
    // Clears first, so that no field of an earlier case slips into the next record.
    // ResultsAndTheirMessages repeats these values in its expected record; change both together.
    void fill(const char* serial, const std::string& description = "the description") {
        device().clear_entry();
        device().set_password("pass & word");
        device().set_volume_file("/home/ann/Work.vmkv");
        device().set_description(description.c_str());
        device().set_serial_number(serial);
    }

    // dir_ has to stay ahead of machine_, whose initializer uses its path. Destruction runs the
    // other way, so the environment is dealt with before the folder.
    TempDir dir_;
    ScopedEnv machine_;
    QProcess stub_;
    RecordingPrompter prompts_;
    C_SECURITY_DEVICE* device_ = nullptr;
    // Milliseconds: the throttle test counts five seconds as 4999 + 1.
    uint64_t clock_ = 100000;
};

TEST_F(SphinxDevice, DetectsTheManagerAndNamesItselfAfterIt) {
    EXPECT_EQ(device().is_present(), 1);
    EXPECT_STREQ(device().device_name(), "Reader Logon 3");
    EXPECT_EQ(device().capabilities(), DEVCAP_SELF_TEST);
    EXPECT_STREQ(device().library_file(), "SphinxLogonManager.Spx2");
    EXPECT_STREQ(device().card_label(), "<Untitled>");
}

TEST_F(SphinxDevice, ARecordCarriesItsItemsAndALongDescriptionCutTo256) {
    fill("ABCD1234", std::string(300, 'd'));
    ASSERT_EQ(device().write_entry(nullptr), 1);
    const std::u16string record = last_record();
    const std::vector<std::u16string> got = items(record);
    ASSERT_EQ(got.size(), 17u);
    // Five leading items, the fifth being the field count "04", then four fields of value, label
    // and flag: 5 + 4 * 3 = 17.
    const std::vector<std::string> expected = {"Vellumark-ABCD1234", "vellumark", "Wq4Rn7KpLx2J", "35", "04",
                                               "pass & word", "Password", "1", "/home/ann/Work.vmkv", "Volume File",
                                               "0", std::string(256, 'd'), "Description", "0", "ABCD1234",
                                               "Serial Number", "0"};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(utf8_of(got[i]), expected[i]) << i;
    // The description's item starts with its length 256: units 0x01 0x00.
    const std::u16string prefix = record_item(utf16_of(std::string(256, 'd'))).substr(0, 2);
    EXPECT_EQ(prefix, (std::u16string{0x01, 0x00}));
    // Looks in the raw units, so the length prefix is checked without relying on items().
    EXPECT_NE(record.find(prefix + std::u16string(256, u'd')), std::u16string::npos);

    // Read back whole, then a reply whose field count is not 4: only the label changes.
    device().clear_entry();
    // With no reply set, the stub gives back the record last written. The entry was cleared just
    // before, so the values below must come from that reply.
    ASSERT_EQ(device().read_entry(nullptr, "ABCD1234"), 1);
    EXPECT_STREQ(device().password(), "pass & word");
    EXPECT_EQ(std::string(device().description()), std::string(256, 'd'));
    std::u16string odd;
    // The fifth item says "03" and its password is "other". The read still returns 1, so a reply
    // of another shape is not a failure; its password is just not taken.
    for (const char* item : {"Vellumark-ZZZZ9999", "vellumark", "x", "35", "03", "other", "Password", "1"})
        odd += record_item(utf16_of(item));
    call("TestReply", {QVariant::fromValue(units(odd))});
    ASSERT_EQ(device().read_entry(nullptr, "ABCD1234"), 1);
    EXPECT_STREQ(device().entry_label(), "Vellumark-ZZZZ9999");
    EXPECT_STREQ(device().password(), "pass & word");
    // A reply cut short inside an item leaves the fields as they were.
    std::u16string cut = record_item(utf16_of("Vellumark-YYYY8888"));
    for (const char* item : {"vellumark", "x", "35", "04", "short"}) cut += record_item(utf16_of(item));
    // Announces 0x50, that is 80, units but supplies one. The password "short" before it is
    // complete, so storing fields while still parsing would fail the check below.
    cut += std::u16string{0x00, 0x50, u'a'};
    call("TestReply", {QVariant::fromValue(units(cut))});
    ASSERT_EQ(device().read_entry(nullptr, "ABCD1234"), 1);
    EXPECT_STREQ(device().password(), "pass & word");
}

TEST_F(SphinxDevice, ResultsAndTheirMessages) {
    // One scripted manager result per row, with the person's answers to the prompts, the final
    // result, the number of requests and the message. For -5 with ANSWER_RETRY the first request
    // is refused and the second succeeds, hence two sends. Three-way questions are not recorded in
    // messages, so those rows expect none.
    const struct {
        int result;
        std::vector<int> answers;
        int last;
        int sends;
        const char* message;
    } cases[] = {
        {-1, {}, DEVRESULT_ERROR, 1, "A general error occurred while attempting to access your card reader."},
        {-2, {}, DEVRESULT_CANCELLED, 1, nullptr},
        {-4, {}, DEVRESULT_NO_PERMISSION, 1, "Insufficient permission to access the named card reader record."},
        {-5, {ANSWER_RETRY}, DEVRESULT_SUCCESS, 2, nullptr},
        {-5, {ANSWER_CANCEL}, DEVRESULT_READER_BUSY, 1, nullptr},
        {-6, {}, DEVRESULT_NAME_INVALID, 1, "Card reader entry name already exists or is invalid. Request denied."},
        {-7, {ANSWER_OK}, DEVRESULT_SUCCESS, 2, nullptr},
        {-9, {ANSWER_CANCEL}, DEVRESULT_MANAGER_STARTING, 1, nullptr},
        {-42, {}, DEVRESULT_UNKNOWN, 1, "Unknown error returned from card reader."},
    };
    for (const auto& c : cases) {
        fill("ABCD1234");
        prompts_.messages.clear();
        prompts_.three_way = c.answers;
        script({c.result});
        // Read after script(), so that the difference below covers the requests of write_entry()
        // alone.
        const int before = requests();
        const std::u16string expected_record = entry_record("Vellumark-ABCD1234", "Wq4Rn7KpLx2J", "pass & word",
                                                            "/home/ann/Work.vmkv", "the description", "ABCD1234");
        device().write_entry(nullptr);
        EXPECT_EQ(device().last_result(), c.last) << c.result;
        EXPECT_EQ(requests() - before, c.sends) << c.result;
        EXPECT_EQ(last_record(), expected_record) << "a repeat sends the same record";
        EXPECT_EQ(prompts_.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{})
            << c.result;
    }
    // In a session a refusal for permission is "not found", silently.
    device().begin_session(nullptr);
    // The last row above left its "Unknown error" message behind.
    prompts_.messages.clear();
    script({-4});
    EXPECT_EQ(device().read_entry(nullptr, "ABCD1234"), 0);
    EXPECT_EQ(device().last_result(), DEVRESULT_NOT_FOUND);
    EXPECT_TRUE(prompts_.messages.empty());
    device().end_session();
}

TEST_F(SphinxDevice, ListingGivesTheSerials) {
    const struct {
        std::u16string listing;
        const char* serials;
    } cases[] = {
        {u"Vellumark-AAAA1111;Vellumark-BBBB2222;", "AAAA1111;BBBB2222"},
        {u"Vellumark-AAAA1111\u00FFjunk;Vellumark-BBBB2222\u00FF", "AAAA1111;BBBB2222"},
        {u"Vellumark-CCCC33334444", "CCCC3333"},
        {u"no dash at all", ""},
        {u"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listing_serials(c.listing), c.serials);
        call("TestListing", {QVariant::fromValue(units(c.listing))});
        char* out = nullptr;
        EXPECT_EQ(device().list_entries(nullptr, &out), 1);
        // An empty listing still succeeds with an empty string, not null. The caller owns the
        // buffer and releases it with free(); after a failure the pointer stays null.
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.serials);
        std::free(out);
    }
    script({-3});
    char* out = nullptr;
    EXPECT_EQ(device().list_entries(nullptr, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(SphinxDevice, SelfTestPasses) {
    // Zero means success here, unlike write_entry() and read_entry(), which return 1.
    EXPECT_EQ(device().self_test(nullptr), 0);
    EXPECT_EQ(prompts_.messages, std::vector<std::string>{"All tests completed successfully."});
    script({-2});
    prompts_.messages.clear();
    EXPECT_NE(device().self_test(nullptr), 0);
    EXPECT_EQ(prompts_.messages, std::vector<std::string>{"Test cancelled by user."});
}

TEST_F(SphinxDevice, AnOldOrMissingManagerIsReportedOncePerFiveSeconds) {
    call("TestVersion", {3, 1});
    EXPECT_EQ(device().connect(nullptr), 9);
    EXPECT_EQ(device().last_result(), DEVRESULT_SERVER_TOO_OLD);
    // The first message came at 100000. At 104999 the result is still reported but the message is
    // held back; at 105000, exactly 5000 later, it is shown again.
    clock_ += 4999;
    EXPECT_EQ(device().connect(nullptr), 9);
    EXPECT_EQ(prompts_.messages.size(), 1u);
    clock_ += 1;
    EXPECT_EQ(device().connect(nullptr), 9);
    EXPECT_EQ(prompts_.messages.size(), 2u);

    stub_.kill();
    stub_.waitForFinished();
    // The bus may drop the name slightly after the process ends, so connecting at once could still
    // see the old owner.
    ASSERT_TRUE(eventually(
        [] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(k_bus_name).value(); }));
    // Moves well past the five seconds, so the message about the missing manager cannot be held
    // back by the earlier ones.
    clock_ += 10000;
    // This 1 comes with DEVRESULT_ERROR: for connect() it is a failure code, not a success.
    EXPECT_EQ(device().connect(nullptr), 1);
    EXPECT_EQ(device().last_result(), DEVRESULT_ERROR);
    EXPECT_EQ(prompts_.messages.size(), 3u);
    EXPECT_EQ(device().read_entry(nullptr, "ABCD1234"), 0) << "no message of its own";
    EXPECT_EQ(prompts_.messages.size(), 3u);
}

}  // namespace
