// The virtual smart card provider through its function list, with cards on USB sticks
// (FAT images served by our own FAT server, listed as USB disks in a fake sysfs tree).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include "engine/card/smart_file.h"
#include "engine/card/tests/card_test_util.h"
#include "engine/prompts/prompter.h"
#include "platform/disks/host_drives.h"
#include "platform/tests/fake_usb_sticks.h"
#include "platform/tests/outside_tool.h"
#include "tokenserver/device_events.h"
#include "tokenserver/vcard/provider_state.h"
#include "tokenserver/vcard/vcard_provider.h"

namespace fs = std::filesystem;
using namespace vmk_test;

namespace {

// PKCS#11 text fields are padded with blanks and have no terminating zero, so the width has to be
// passed in.
std::string field(const unsigned char* text, size_t width) {
    std::string s(reinterpret_cast<const char*>(text), width);
    // An all-blank field gives npos, and npos + 1 wraps to 0, so the result is empty. For "card"
    // padded to 32 characters the last non-blank is at index 3, and 4 characters are kept.
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Calls the provider linked into the test program, not the loaded module. Its clock, its drive
// list and its initialized state outlive a single test, so TearDown has to put them back.
class VcardProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from this SetUp at once, leaving sticks_ and f_ null. TearDown still
        // runs after that, which is why it tests f_.
        if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
        sticks_ = std::make_unique<FakeUsbSticks>(VMKFATDRIVE_PATH, dir_.path());
        ASSERT_EQ(vcard_get_function_list(&f_), CKR_OK);
        // The provider keeps a function that reads this fixture's now_. It must be taken out again
        // before the fixture is destroyed.
        provider_set_clock([this] { return now_.load(); });
    }
    void TearDown() override {
        // A second C_Initialize is refused, so a test that left the provider initialized would
        // make the next one fail at its first call.
        if (f_) f_->C_Finalize(nullptr);
        provider_set_clock(nullptr);
        provider_set_drives(nullptr);
    }

    // A stick holding a card with the password "secret".
    std::string stick_with_card(const std::string& name, const std::string& label, const std::string& disk, int port) {
        // The checks here are EXPECT and not ASSERT, because gtest's ASSERT macros return without
        // a value and cannot be used in a function that returns one.
        const std::string stick = sticks_->serve(name);
        EXPECT_FALSE(stick.empty());
        EXPECT_TRUE(sticks_->mark(stick, disk, ("SERIAL-" + name).c_str(), port));
        C_SMART_FILE card;
        EXPECT_EQ(card.create_on_drive(stick, "secret", label, ""), SMART_SUCCESS);
        return stick;
    }

    // Moves the clock past the provider's keep time, so that the next call scans again.
    void later() { now_ += 11000; }

    // After a failure the test goes on with handle 0, which the table never gives out, so the
    // calls that follow fail too and do not hit some other session.
    CK_SESSION_HANDLE open() {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_STATE state(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // The PIN goes in as pointer and length. The cast is there because the PKCS#11 signature takes
    // a non-const pointer.
    CK_RV login(CK_SESSION_HANDLE h, const std::string& pin) {
        return f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    }

    // Members are destroyed in reverse order, so the sticks served under this directory go before
    // the directory itself.
    TempDir dir_;
    std::unique_ptr<FakeUsbSticks> sticks_;
    CK_FUNCTION_LIST* f_ = nullptr;
    // Atomic because the provider reads the clock on whatever thread calls it, such as the
    // std::async thread of the slot test.
    std::atomic<uint64_t> now_{100000};
};

// Loads the built shared library as an outside program would. RTLD_LOCAL keeps its symbols out of
// the global scope, so the entry point is looked up through the handle.
TEST(VcardModule, ExportsOnlyTheFunctionListAnd68Entries) {
    void* module = ::dlopen(VMKVCARD_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    // Neither the standard names nor the internal one may be exported: a caller gets at the
    // functions through the list alone.
    EXPECT_EQ(::dlsym(module, "C_Initialize"), nullptr);
    EXPECT_EQ(::dlsym(module, "vcard_get_function_list"), nullptr);
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(get(&list), CKR_OK);
    // The version tells a caller how long the list is. On a 64-bit system the size checked below
    // is 2 bytes of version, 6 of padding and 68 pointers of 8 bytes, 552 in total.
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    // Every entry is filled; those not served answer CKR_FUNCTION_NOT_SUPPORTED.
    static_assert(sizeof(CK_FUNCTION_LIST) == sizeof(CK_VERSION) + 6 + 68 * sizeof(void*));
    // Asked before C_Initialize on purpose: an entry that is not served says so even then, while a
    // served one such as C_GetSlotList answers that the library is not initialized.
    EXPECT_EQ(list->C_DigestInit(0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GenerateRandom(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_INFO info{};
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(list->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_EQ(list->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(field(info.libraryDescription, sizeof info.libraryDescription), "Vellumark Virtual Smartcard");
    // Finalized before the library is unloaded, while its code is still mapped.
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
    ::dlclose(module);
#ifdef VMKVCARD_WITHOUT_QT
    // The module stands alone: no Qt comes with it.
    EXPECT_NE(run_quietly(std::string("ldd '") + VMKVCARD_PATH + "' | grep -q Qt"), 0);
#endif
}

TEST_F(VcardProviderTest, SlotAndTokenFollowTheStick) {
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // Starts at a value that is no right answer, so that the 0 below must have been written by the
    // provider.
    CK_ULONG count = 7;
    // No card: token-present asks answer none; the slot itself is always there.
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_TOKEN_INFO token{};
    EXPECT_EQ(f_->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
    // The lock is left on that answer too: another thread gets through.
    auto other = std::async(std::launch::async, [this] {
        // It has to be another thread: if the mutex were recursive, the thread that left it locked
        // could take it again and notice nothing.
        CK_SLOT_INFO slot{};
        return f_->C_GetSlotInfo(1, &slot);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), CKR_OK);
    CK_SLOT_INFO slot{};
    ASSERT_EQ(f_->C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_EQ(field(slot.slotDescription, sizeof slot.slotDescription), "USB device. No file.");
    // Compared whole, not bit by bit, so CKF_TOKEN_PRESENT must be absent while there is no card.
    EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(f_->C_GetSlotInfo(2, &slot), CKR_SLOT_ID_INVALID);

    const std::string stick = stick_with_card("stick", "Office card", "sdb", 1);
    // The scan made without a stick still counts as fresh. Without this step the provider could go
    // on answering that no card is there.
    later();
    CK_SLOT_ID slots[1] = {};
    // A count of 0 says that the array has no room. The call fails but sets count to the 1 that is
    // needed, and the same variable then serves as the right size for the second call.
    count = 0;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(slots[0], 1u);
    ASSERT_EQ(f_->C_GetSlotInfo(1, &slot), CKR_OK);
    // The description field is 64 characters wide, so a longer path is expected cut at that
    // length.
    EXPECT_EQ(field(slot.slotDescription, sizeof slot.slotDescription), smart_file_path(stick).substr(0, 64));
    EXPECT_TRUE(slot.flags & CKF_TOKEN_PRESENT);
    ASSERT_EQ(f_->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(field(token.label, sizeof token.label), "Office card");
    EXPECT_EQ(field(token.model, sizeof token.model), "Smart File");
    // The serial number field is 16 characters wide, so a size of 16 after trimming means that no
    // blank padding is left at its end.
    EXPECT_EQ(field(token.serialNumber, sizeof token.serialNumber).size(), 16u);
    EXPECT_EQ(token.ulTotalPrivateMemory, SMART_STORE_BYTES);
    // The card already takes some of its store before a test has put an object on it.
    EXPECT_LT(token.ulFreePrivateMemory, token.ulTotalPrivateMemory);
    EXPECT_EQ(token.ulMaxSessionCount, 5u);
    EXPECT_EQ(token.hardwareVersion.major, 1);
    EXPECT_EQ(provider_card_path(), smart_file_path(stick));
}

// The login is shared by the five sessions; the PIN is taken by its length.
TEST_F(VcardProviderTest, SessionsShareOneLogin) {
    // The table hands out its free records in order, so the first session is 100 and the fifth
    // 104. With no record free, allocate gives 0 and the caller sees CKR_FUNCTION_FAILED.
    stick_with_card("stick", "card", "sdb", 1);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    std::vector<CK_SESSION_HANDLE> h;
    for (int i = 0; i < 5; ++i) h.push_back(open());
    EXPECT_EQ(h.front(), 100u);
    EXPECT_EQ(h.back(), 104u);
    CK_SESSION_HANDLE sixth = 0;
    EXPECT_EQ(f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &sixth), CKR_FUNCTION_FAILED);

    struct CASE {
        const char* what;
        std::string pin;
        CK_RV want;
    };
    // The wrong PIN has to come first: once a login succeeds, a further C_Login is answered with
    // CKR_USER_ALREADY_LOGGED_IN whatever the PIN.
    const CASE cases[] = {
        {"wrong PIN", "secreT", CKR_PIN_INCORRECT},
        {"PIN with a tail beyond its length", std::string("secret\0XYZ", 10).substr(0, 6), CKR_OK},
    };
    for (const CASE& c : cases) {
        // The login goes through the third session, but the state is checked in all five: a
        // refused PIN must leave them public, an accepted one must raise them together.
        EXPECT_EQ(login(h[2], c.pin), c.want) << c.what;
        for (CK_SESSION_HANDLE s : h)
            EXPECT_EQ(state(s), c.want == CKR_OK ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION) << c.what;
    }
    // Not zero-terminated: the bytes after the length are not part of the PIN.
    ASSERT_EQ(f_->C_Logout(h[0]), CKR_OK);
    // The bytes XYZ follow directly after the sixth character. A provider reading on to the zero
    // would try "secretXYZ" and answer CKR_PIN_INCORRECT.
    const char tail[] = "secretXYZ";
    EXPECT_EQ(f_->C_Login(h[0], CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(tail)), 6), CKR_OK);
    EXPECT_EQ(login(h[1], "secret"), CKR_USER_ALREADY_LOGGED_IN);

    ASSERT_EQ(f_->C_CloseSession(h[4]), CKR_OK);
    // The two calls treat a closed handle differently. C_CloseSession calls it invalid, while
    // C_GetSessionInfo tells a handle of the table that is not in use (104, closed) from one
    // outside the table (99, invalid).
    EXPECT_EQ(f_->C_CloseSession(h[4]), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(h[4], &info), CKR_SESSION_CLOSED);
    EXPECT_EQ(f_->C_GetSessionInfo(99, &info), CKR_SESSION_HANDLE_INVALID);
    // This session was not there when the PIN was given, and still starts logged in because the
    // login belongs to the table.
    const CK_SESSION_HANDLE fresh = open();
    EXPECT_EQ(state(fresh), CKS_RW_USER_FUNCTIONS);

    ASSERT_EQ(f_->C_Logout(h[1]), CKR_OK);
    EXPECT_EQ(state(fresh), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_Logout(h[1]), CKR_USER_NOT_LOGGED_IN);
    // Closing every session leaves none logged in.
    ASSERT_EQ(login(h[0], "secret"), CKR_OK);
    ASSERT_EQ(f_->C_CloseAllSessions(1), CKR_OK);
    // The session is new, so a public state shows that the shared login was dropped along with the
    // sessions and not merely hidden.
    EXPECT_EQ(state(open()), CKS_RW_PUBLIC_SESSION);
}

// A card whose file changes under the provider: another format version is reported, and
// another card in its place closes every session.
TEST_F(VcardProviderTest, AnotherCardInThePlaceEndsTheSessions) {
    const std::string stick = stick_with_card("stick", "first", "sdb", 1);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE h = open();
    const std::string path = smart_file_path(stick);
    const std::string original = read_file(path);
    std::string other_version = original;
    // Changes one byte of the file, which the login then reports as another format version. The
    // clock is not moved before that login, so it must look at the file itself and not rely on the
    // last scan.
    other_version[32] = 2;
    write_file(path, other_version);
    EXPECT_EQ(login(h, "secret"), CKR_VENDOR_DEFINED + SMART_BAD_VERSION);
    // Putting the same bytes back makes it the same card again, so the session opened above can
    // still be used for the next step.
    write_file(path, original);

    // Another card's file put in its place.
    C_SMART_FILE other;
    // The second card has the same password on purpose. The login below would succeed on it, so
    // the refusal can only come from the card being another one.
    ASSERT_EQ(other.create(dir_ / "other.smart", "secret", "second", ""), SMART_SUCCESS);
    fs::copy_file(dir_ / "other.smart", path, fs::copy_options::overwrite_existing);
    later();
    // The call that discovers the change answers CKR_DEVICE_REMOVED. By then the sessions are
    // closed, so the next call on the same handle gets CKR_SESSION_CLOSED.
    EXPECT_EQ(login(h, "secret"), CKR_DEVICE_REMOVED);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_SESSION_CLOSED);
    // A session opened after the change belongs to the second card, and its PIN is accepted there.
    const CK_SESSION_HANDLE again = open();
    EXPECT_EQ(login(again, "secret"), CKR_OK);

    // The card gone: the next session call answers so.
    fs::remove(path);
    later();
    // No call in between has noticed the loss, so this one is the first to find it and answers
    // CKR_DEVICE_REMOVED, not CKR_SESSION_CLOSED.
    EXPECT_EQ(f_->C_GetSessionInfo(again, &info), CKR_DEVICE_REMOVED);
    EXPECT_EQ(provider_card_path(), "");
}

// Unmounting the stick reaches the provider through the drive watcher: one slot event.
TEST_F(VcardProviderTest, PullingTheStickRaisesOneSlotEvent) {
    const std::string stick = stick_with_card("stick", "card", "sdb", 1);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // Nothing may be pending before the stick is pulled, or the event counted below could be an
    // older one.
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    ASSERT_EQ(login(open(), "secret"), CKR_OK);
    HostDriveWatcher watcher;
    // Passes what the watcher sees on to the provider in the form of device change codes, with the
    // mount point that came or went.
    ASSERT_TRUE(watcher.start([](HOST_DRIVE_EVENT e, const std::string& point) {
        provider_device_change(e == HOST_DRIVE_EVENT::arrival ? DEVICE_ARRIVAL : DEVICE_REMOVE_COMPLETE, point);
    }));
    // An unmount without the lazy option fails while a file on the stick is open. That it succeeds
    // here also shows that a logged-in provider keeps no file open on the stick.
    ASSERT_EQ(run_quietly("fusermount3 -u '" + stick + "'"), 0);
    // The poll that succeeds also takes the event away, so the check after it must find none: one
    // removal, one event.
    ASSERT_TRUE(eventually([&] { return f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK; }));
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    watcher.stop();
    CK_TOKEN_INFO token{};
    // The clock has not moved in this test. The provider learns of the loss from the device
    // change, not from its keep time running out.
    EXPECT_EQ(f_->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
}

// Whatever is thrown inside stays inside: the caller is C code. Here the drive listing
// fails with an exception in the middle of a scan.
TEST_F(VcardProviderTest, NothingThrownCrossesTheFunctionList) {
    const std::string stick = stick_with_card("stick", "card", "sdb", 1);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // The return type must be spelled out: a body that only throws would be deduced as returning
    // void and would not fit the drive list function.
    provider_set_drives([]() -> std::vector<std::string> { throw std::runtime_error("no drive list"); });
    later();
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_DEVICE_ERROR);
    CK_TOKEN_INFO token{};
    // Fails as well, although the clock stands still and a good scan was possible earlier: the
    // provider does not fall back on an old result.
    EXPECT_EQ(f_->C_GetTokenInfo(1, &token), CKR_DEVICE_ERROR);
    // The lock was let go on the way out.
    provider_set_drives([stick] { return std::vector<std::string>{stick}; });
    // A lock still held from the failed scans would show here, as would a provider that stays in
    // its error state once the drives can be listed again.
    EXPECT_EQ(f_->C_GetTokenInfo(1, &token), CKR_OK);
}

// The system's own disk is never taken for a card's drive, even when it is a USB disk.
TEST_F(VcardProviderTest, TheSystemDriveIsNeverScanned) {
    // Makes the root file system look like a USB disk, so that it is not left out merely for being
    // of another kind.
    ASSERT_TRUE(sticks_->mark("/", "sda", "SYSTEM", 2));
    const std::string stick = stick_with_card("stick", "card", "sdb", 1);
    std::vector<std::string> points;
    for (const S_HOST_DRIVE& d : host_drives()) points.push_back(d.mount_point);
    EXPECT_EQ(std::count(points.begin(), points.end(), "/"), 0);
    EXPECT_EQ(std::count(points.begin(), points.end(), stick), 1);
    // Nor by the provider when a list names it: only the stick's card is found.
    provider_set_drives([&] { return std::vector<std::string>{"/", stick}; });
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // The root comes first in the list, so the provider has to pass over it and go on to the
    // stick.
    EXPECT_EQ(provider_card_path(), smart_file_path(stick));
}

namespace {

// Takes the place of the user's dialogs: it keeps what would have been shown, as "caption: text",
// and answers the repair question with cancel.
class C_MESSAGE_RECORDER : public C_PROMPTER {
public:
    std::vector<std::string> messages;
    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
    void message(const std::string& text, const std::string& caption, PROMPT_ICON) override {
        messages.push_back(caption + ": " + text);
    }
};

}  // namespace

// Card results as the callers see them; the one a caller cannot act on alone is shown.
TEST(VcardResults, CardResultsAsPkcs11Values) {
    C_MESSAGE_RECORDER recorder;
    // The prompter is set for the whole process and points to a local object, so it is taken out
    // again before this test ends.
    set_prompter(&recorder);
    struct CASE {
        int result;
        CK_RV want;
    };
    // The offsets are written as numbers, not as the SMART_ names, because callers outside see the
    // numbers. Renumbering a card result would change what they get, and fails here.
    const CASE cases[] = {{SMART_SUCCESS, CKR_OK},
                          {SMART_WRONG_PASSWORD, CKR_PIN_INCORRECT},
                          {SMART_BAD_MAGIC, CKR_VENDOR_DEFINED + 6},
                          {SMART_MISSING, CKR_VENDOR_DEFINED + 7},
                          {SMART_BAD_VERSION, CKR_VENDOR_DEFINED + 11},
                          {SMART_WRONG_USB, CKR_VENDOR_DEFINED + 12},
                          {SMART_CORRUPTED, CKR_VENDOR_DEFINED + 13},
                          {SMART_FAILED, CKR_DEVICE_ERROR},
                          {SMART_NO_ENTRY, CKR_DEVICE_ERROR},
                          {SMART_NEEDS_SERIALS, CKR_VENDOR_DEFINED + 16}};
    for (const CASE& c : cases) EXPECT_EQ(card_result(c.result), c.want) << c.result;
    set_prompter(nullptr);
    // Ten results are translated above and just one of them may raise a message; the others are
    // left to the caller.
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0],
              "Vellumark: This virtual smartcard is keyed to a USB flash drive serial number,\rwhich requires Windows "
              "XP or greater to read.");
}

TEST_F(VcardProviderTest, ChangingThePasswordOfTheOpenCard) {
    const std::string stick = stick_with_card("stick", "card", "sdb", 1);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h, "secret"), CKR_OK);
    const std::string path = smart_file_path(stick);
    // The old password is checked even though the card is open and logged in, and a wrong one
    // changes nothing: the next line still succeeds with "secret".
    EXPECT_EQ(provider_change_password(path, "wrong", "new"), SMART_WRONG_PASSWORD);
    EXPECT_EQ(provider_change_password(path, "secret", "new"), SMART_SUCCESS);
    // C_Logout answers CKR_OK only while logged in, so the login has lived through the change of
    // password. The logout is needed to try both PINs afresh.
    ASSERT_EQ(f_->C_Logout(h), CKR_OK);
    EXPECT_EQ(login(h, "secret"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h, "new"), CKR_OK);
}

}  // namespace

namespace {

// The objects of a logged-in card, through the function list.
class VcardObjectsTest : public VcardProviderTest {
protected:
    void SetUp() override {
        VcardProviderTest::SetUp();
        // A skip in the base class leaves only the base SetUp. Without this check the code would
        // go on and use sticks_, which is still null.
        if (IsSkipped()) return;
        stick_ = stick_with_card("stick", "card", "sdb", 1);
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        h_ = open();
        ASSERT_EQ(login(h_, "secret"), CKR_OK);
    }
    // Creates a data object and returns its handle, or 0 when the card refuses it. Refusals are
    // tested by passing the expected code in want. The texts go in by length, so they may hold
    // zero bytes.
    CK_OBJECT_HANDLE data(const std::string& label, const std::string& value, CK_RV want = CKR_OK) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::string app = "app";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_APPLICATION, app.data(), app.size()},
                            {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(f_->C_CreateObject(h_, t, 5, &o), want) << label;
        return o;
    }
    // Fetches one handle per call, so that the search position has to carry over between calls.
    // The search ends at the first call that yields none. The handles are collected before they
    // are returned, so a caller may delete the objects while walking through them.
    std::vector<CK_OBJECT_HANDLE> find(CK_ATTRIBUTE* t, CK_ULONG n) {
        EXPECT_EQ(f_->C_FindObjectsInit(h_, t, n), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE one = 0;
        CK_ULONG count = 0;
        while (f_->C_FindObjects(h_, &one, 1, &count) == CKR_OK && count == 1) all.push_back(one);
        EXPECT_EQ(f_->C_FindObjectsFinal(h_), CKR_OK);
        return all;
    }
    // The key is made neither extractable nor modifiable, which is what the refusals to read and
    // to overwrite it rest on. It can still be used for encryption.
    CK_OBJECT_HANDLE secret_key() {
        CK_MECHANISM gen{CKM_DES3_KEY_GEN, nullptr, 0};
        CK_BBOOL no = CK_FALSE;
        std::string label = "VellumarkKey";
        CK_ATTRIBUTE t[] = {{CKA_LABEL, label.data(), label.size()},
                            {CKA_EXTRACTABLE, &no, sizeof no},
                            {CKA_MODIFIABLE, &no, sizeof no}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(f_->C_GenerateKey(h_, &gen, t, 3, &key), CKR_OK);
        return key;
    }
    std::string stick_;
    CK_SESSION_HANDLE h_ = 0;
};

TEST_F(VcardObjectsTest, AttributesAnswerAsTheStandardSays) {
    const CK_OBJECT_HANDLE o = data("a label of 18 char", "\x01\x02\x03");
    ASSERT_NE(o, 0u);
    data("a label of 18 char", "other", CKR_DEVICE_ERROR);  // labels are unique

    // The buffers start with wrong values (99, dots, zeros, false), so that a right value
    // afterwards must come from the call.
    CK_OBJECT_CLASS cls = 99;
    char label5[5] = "....";
    CK_BYTE value[3] = {};
    CK_BBOOL token = CK_FALSE;
    // A null pointer, as for the label here, asks for the length alone. It comes back as 18
    // without any text being copied.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, nullptr, 0},
                        {CKA_VALUE, value, sizeof value},
                        {CKA_TOKEN, &token, sizeof token}};
    ASSERT_EQ(f_->C_GetAttributeValue(h_, o, t, 4), CKR_OK);
    EXPECT_EQ(cls, CKO_DATA);
    // CK_OBJECT_CLASS is an unsigned long, 8 bytes on 64-bit Linux.
    EXPECT_EQ(t[0].ulValueLen, 8u);
    EXPECT_EQ(t[1].ulValueLen, 18u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), 3), "\x01\x02\x03");
    EXPECT_EQ(token, CK_TRUE);
    // Two failures in one call: the 18 characters do not fit into 5 bytes, and the card keeps no
    // CKA_ID. Both lengths are marked unavailable, so the provider goes on to the second attribute
    // after the first has failed, and the short buffer stays untouched.
    CK_ATTRIBUTE short_label[] = {{CKA_LABEL, label5, sizeof label5}, {CKA_ID, nullptr, 0}};
    EXPECT_EQ(f_->C_GetAttributeValue(h_, o, short_label, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_label[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_STREQ(label5, "....");
    EXPECT_EQ(short_label[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // The secret key: its value never leaves, and it cannot be overwritten.
    const CK_OBJECT_HANDLE key = secret_key();
    // The buffer is there and has room, so that the refusal concerns the key and not the size.
    CK_BYTE key_value[64];
    CK_ATTRIBUTE read_key[] = {{CKA_VALUE, key_value, sizeof key_value}};
    EXPECT_EQ(f_->C_GetAttributeValue(h_, key, read_key, 1), CKR_DEVICE_ERROR);
    std::string mine(56, 'k');
    CK_ATTRIBUTE overwrite[] = {{CKA_VALUE, mine.data(), mine.size()}};
    EXPECT_EQ(f_->C_SetAttributeValue(h_, key, overwrite, 1), CKR_ATTRIBUTE_READ_ONLY);
    std::string relabel = "renamed";
    CK_ATTRIBUTE rename[] = {{CKA_LABEL, relabel.data(), relabel.size()}};
    ASSERT_EQ(f_->C_SetAttributeValue(h_, o, rename, 1), CKR_OK);

    // Everything is in the card file: it survives a logout and the next login.
    ASSERT_EQ(f_->C_Logout(h_), CKR_OK);
    CK_ATTRIBUTE label_only[] = {{CKA_LABEL, nullptr, 0}};
    // The handle is still known to the caller after the logout but gives access to nothing. After
    // the next login the same handle finds the same object, because handles are the card's entry
    // IDs.
    EXPECT_EQ(f_->C_GetAttributeValue(h_, o, label_only, 1), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(h_, "secret"), CKR_OK);
    char back[32] = {};
    CK_ATTRIBUTE read_back[] = {{CKA_LABEL, back, sizeof back}};
    ASSERT_EQ(f_->C_GetAttributeValue(h_, o, read_back, 1), CKR_OK);
    EXPECT_EQ(std::string(back, read_back[0].ulValueLen), "renamed");
}

// A search on an attribute the card cannot compare finds nothing: deleting what such a
// search found must not take every entry.
TEST_F(VcardObjectsTest, SearchesFindOnlyWhatTheyAskFor) {
    // Three data objects and one key make four entries, which is where the counts in the table
    // below come from.
    for (const char* label : {"one", "two", "three"}) data(label, "v");
    const CK_OBJECT_HANDLE key = secret_key();
    CK_OBJECT_CLASS data_class = CKO_DATA, key_class = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE id = 1;
    // Only the first three characters are passed as the label. A comparison up to the zero would
    // look for "twoXX" and find nothing.
    char two[] = "twoXX";
    struct CASE {
        const char* what;
        std::vector<CK_ATTRIBUTE> t;
        size_t want;
    };
    const CASE cases[] = {
        {"data objects, one at a time", {{CKA_CLASS, &data_class, sizeof data_class}}, 3},
        {"private token objects", {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}}, 4},
        {"session objects", {{CKA_TOKEN, &no, 1}}, 0},
        {"a label by its length", {{CKA_LABEL, two, 3}}, 1},
        {"secret key with an ID", {{CKA_CLASS, &key_class, sizeof key_class}, {CKA_ID, &id, 1}}, 0},
        {"everything", {}, 4},
    };
    for (const CASE& c : cases) {
        // The search takes a non-const template, so the case is copied. The last case has an empty
        // template, which sets no condition and therefore matches all four entries.
        std::vector<CK_ATTRIBUTE> t = c.t;
        EXPECT_EQ(find(t.data(), t.size()).size(), c.want) << c.what;
    }
    CK_ATTRIBUTE by_id[] = {{CKA_CLASS, &key_class, sizeof key_class}, {CKA_ID, &id, 1}};
    // Does what a tool does when told to delete by ID. The loop should have nothing to delete; if
    // the unknown attribute were ignored, the search would match on the class alone and the key
    // would be lost.
    for (CK_OBJECT_HANDLE o : find(by_id, 2)) f_->C_DestroyObject(h_, o);
    CK_ATTRIBUTE keys[] = {{CKA_CLASS, &key_class, sizeof key_class}};
    EXPECT_EQ(find(keys, 1), std::vector<CK_OBJECT_HANDLE>{key});
}

// A text with a zero byte inside cannot be kept whole by the card: it is refused, never
// cut into another label.
TEST_F(VcardObjectsTest, TextsWithAZeroByteAreRefused) {
    const CK_OBJECT_HANDLE o = data("plain", "v");
    // Cut at the zero, this label would be "plain", which exists already and would give
    // CKR_DEVICE_ERROR. The other code shows that the text itself was refused. The next line does
    // the same with a zero at the very end.
    data(std::string("plain\0two", 9), "v", CKR_ATTRIBUTE_VALUE_INVALID);
    data(std::string("other\0", 6), "v", CKR_ATTRIBUTE_VALUE_INVALID);
    std::string cut("ab\0cd", 5);
    CK_ATTRIBUTE rename[] = {{CKA_LABEL, cut.data(), cut.size()}};
    EXPECT_EQ(f_->C_SetAttributeValue(h_, o, rename, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    // Finding the first object alone shows that neither refused creation left an entry behind.
    EXPECT_EQ(find(nullptr, 0), std::vector<CK_OBJECT_HANDLE>{o});
    char back[16] = {};
    CK_ATTRIBUTE label[] = {{CKA_LABEL, back, sizeof back}};
    ASSERT_EQ(f_->C_GetAttributeValue(h_, o, label, 1), CKR_OK);
    EXPECT_EQ(std::string(back, label[0].ulValueLen), "plain");
}

// Another process working on the card the provider has open: what it saved is seen and
// kept by the provider's next change, and once it changed the password the provider's
// login ends (CKR_PIN_INCORRECT until the next login) and nothing is written with the old
// key.
TEST_F(VcardObjectsTest, AnotherProcessOnTheSameCard) {
    const std::string path = smart_file_path(stick_);
    // Reads the file with its own password, apart from the provider, so each use checks both which
    // password opens the card and what is stored in it.
    const auto labels = [&](const char* password) { return card_labels(path, password); };
    const CK_OBJECT_HANDLE mine = data("mine", "1");
    ASSERT_EQ(in_other_process([&] {
                  C_SMART_FILE card;
                  const int opened = card.open(path, "secret");
                  // A failed open is returned as it is, so that the check outside shows its code
                  // and not that of a later step.
                  return opened ? opened : card.add_entry(CKO_DATA, "app", "theirs", true, false, true, "02");
              }),
              0);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE all_data[] = {{CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ(find(all_data, 1).size(), 2u) << "their object is found here";
    // This save must keep the other process's entry. Writing back the entries as they were at
    // login would lose "theirs", which the label check below would show.
    data("mine 2", "3");
    ASSERT_EQ(provider_change_password(path, "secret", "second"), SMART_SUCCESS);
    EXPECT_EQ(labels("second"), (std::set<std::string>{"mine", "theirs", "mine 2"}));

    // The provider still holds the key that belongs to "second", and it is not told of this
    // change.
    ASSERT_EQ(in_other_process([&] {
                  C_SMART_FILE card;
                  return card.change_password(path, "second", "third");
              }),
              0);
    const std::string changed = read_file(path);
    data("stale", "4", CKR_PIN_INCORRECT);
    // The failed creation has ended the shared login. The calls after it still answer
    // CKR_PIN_INCORRECT and not CKR_USER_NOT_LOGGED_IN, as they would after a plain C_Logout, so a
    // caller can tell why.
    EXPECT_EQ(state(h_), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_FindObjectsInit(h_, all_data, 1), CKR_PIN_INCORRECT);
    EXPECT_EQ(f_->C_DestroyObject(h_, mine), CKR_PIN_INCORRECT);
    EXPECT_EQ(provider_change_password(path, "second", "fourth"), SMART_WRONG_PASSWORD);
    // Compared byte for byte: none of the refused calls above may have written to the card.
    EXPECT_EQ(read_file(path), changed);
    EXPECT_EQ(login(h_, "second"), CKR_PIN_INCORRECT);
    ASSERT_EQ(login(h_, "third"), CKR_OK);
    data("fresh", "5");
    EXPECT_EQ(labels("third"), (std::set<std::string>{"mine", "theirs", "mine 2", "fresh"}));

    // Handles are entry IDs: one past 32 bits is no entry's.
    const CK_OBJECT_HANDLE aliased = mine + (CK_OBJECT_HANDLE{1} << 32);
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(h_, aliased, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f_->C_DestroyObject(h_, aliased), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f_->C_GetAttributeValue(h_, mine, &label, 1), CKR_OK);
}

TEST_F(VcardObjectsTest, EncryptionWithTheGeneratedKey) {
    CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    // 1024 bytes are 128 blocks of 8. CKM_DES3_ECB adds no padding, so the encrypted length is the
    // same and the result fits in the same buffer.
    std::vector<CK_BYTE> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<CK_BYTE>(i);
    const std::vector<CK_BYTE> plain = data;
    CK_ULONG length = data.size();
    EXPECT_EQ(f_->C_Encrypt(h_, data.data(), 16, data.data(), &length), CKR_DEVICE_ERROR);  // no init
    const CK_OBJECT_HANDLE key = secret_key();
    ASSERT_EQ(f_->C_EncryptInit(h_, &ecb, key), CKR_OK);
    // 12 is not a multiple of the 8-byte block, so the data is refused.
    length = 12;
    EXPECT_EQ(f_->C_Encrypt(h_, data.data(), 12, data.data(), &length), CKR_DEVICE_ERROR);
    // Started again because, by the standard, a C_Encrypt that fails this way ends the operation.
    ASSERT_EQ(f_->C_EncryptInit(h_, &ecb, key), CKR_OK);
    length = 0;
    // Asking for the length does not use up the operation: the next C_Encrypt succeeds without a
    // new C_EncryptInit. The one after that fails, since the real encryption has ended it.
    ASSERT_EQ(f_->C_Encrypt(h_, data.data(), data.size(), nullptr, &length), CKR_OK);  // the length asked
    EXPECT_EQ(length, 1024u);
    ASSERT_EQ(f_->C_Encrypt(h_, data.data(), data.size(), data.data(), &length), CKR_OK);  // in place
    EXPECT_NE(data, plain);
    EXPECT_EQ(f_->C_Encrypt(h_, data.data(), data.size(), data.data(), &length), CKR_DEVICE_ERROR);  // used up
    ASSERT_EQ(f_->C_DecryptInit(h_, &ecb, key), CKR_OK);
    std::vector<CK_BYTE> out(1024);
    // On input this is the room in the output buffer, so it is set to the full 1024 before the
    // call.
    length = out.size();
    ASSERT_EQ(f_->C_Decrypt(h_, data.data(), data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, plain);
    // 0 is no object's handle and is refused as a key. The last check uses the good key, so that
    // the refusal there can only be due to the mechanism.
    EXPECT_EQ(f_->C_EncryptInit(h_, &ecb, 0), CKR_KEY_HANDLE_INVALID);
    CK_MECHANISM other{CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(f_->C_EncryptInit(h_, &other, key), CKR_MECHANISM_INVALID);
}

}  // namespace
