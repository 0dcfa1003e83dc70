// The virtual smart card provider through its function list, with cards on USB sticks
// (FAT images served by our own FAT server, listed as USB disks in a fake sysfs tree).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "engine/card/smart_file.h"
#include "platform/disks/host_drives.h"
#include "platform/tests/fake_usb_sticks.h"
#include "tokenserver/device_events.h"
#include "tokenserver/vcard/vcard_provider.h"

namespace fs = std::filesystem;
using namespace vmk_test;

namespace {

std::string field(const unsigned char* text, size_t width) {
    std::string s(reinterpret_cast<const char*>(text), width);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

class VcardProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (run_quietly("command -v mkfs.fat") != 0) GTEST_SKIP() << "dosfstools needed";
        sticks_ = std::make_unique<FakeUsbSticks>(VMKFATDRIVE_PATH, dir_.path());
        ASSERT_EQ(vcard_get_function_list(&f_), CKR_OK);
        provider_set_clock([this] { return now_.load(); });
    }
    void TearDown() override {
        if (f_) f_->C_Finalize(nullptr);
        provider_set_clock(nullptr);
    }

    // A stick holding a card with the password "secret".
    std::string stick_with_card(const std::string& name, const std::string& label, const std::string& disk, int port) {
        const std::string stick = sticks_->serve(name);
        EXPECT_FALSE(stick.empty());
        EXPECT_TRUE(sticks_->mark(stick, disk, ("SERIAL-" + name).c_str(), port));
        C_SMART_FILE card;
        EXPECT_EQ(card.create_on_drive(stick, "secret", label, ""), SMART_SUCCESS);
        return stick;
    }

    // Moves the clock past the provider's keep time, so that the next call scans again.
    void later() { now_ += 11000; }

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
    CK_RV login(CK_SESSION_HANDLE h, const std::string& pin) {
        return f_->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    }

    TempDir dir_;
    std::unique_ptr<FakeUsbSticks> sticks_;
    CK_FUNCTION_LIST* f_ = nullptr;
    std::atomic<uint64_t> now_{100000};
};

TEST(VcardModule, ExportsOnlyTheFunctionListAnd68Entries) {
    void* module = ::dlopen(VMKVCARD_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(::dlsym(module, "C_Initialize"), nullptr);
    EXPECT_EQ(::dlsym(module, "vcard_get_function_list"), nullptr);
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(get(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    // Every entry is filled; those not served answer CKR_FUNCTION_NOT_SUPPORTED.
    static_assert(sizeof(CK_FUNCTION_LIST) == sizeof(CK_VERSION) + 6 + 68 * sizeof(void*));
    EXPECT_EQ(list->C_DigestInit(0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GenerateRandom(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_INFO info{};
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(list->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_EQ(list->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(field(info.libraryDescription, sizeof info.libraryDescription), "Vellumark Virtual Smartcard");
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
    ::dlclose(module);
    // The module stands alone: no Qt comes with it.
    EXPECT_NE(run_quietly(std::string("ldd '") + VMKVCARD_PATH + "' | grep -q Qt"), 0);
}

TEST_F(VcardProviderTest, SlotAndTokenFollowTheStick) {
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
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
        CK_SLOT_INFO slot{};
        return f_->C_GetSlotInfo(1, &slot);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), CKR_OK);
    CK_SLOT_INFO slot{};
    ASSERT_EQ(f_->C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_EQ(field(slot.slotDescription, sizeof slot.slotDescription), "USB device. No file.");
    EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(f_->C_GetSlotInfo(2, &slot), CKR_SLOT_ID_INVALID);

    const std::string stick = stick_with_card("stick", "Office card", "sdb", 1);
    later();
    CK_SLOT_ID slots[1] = {};
    count = 0;
    EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(slots[0], 1u);
    ASSERT_EQ(f_->C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_EQ(field(slot.slotDescription, sizeof slot.slotDescription), smart_file_path(stick).substr(0, 64));
    EXPECT_TRUE(slot.flags & CKF_TOKEN_PRESENT);
    ASSERT_EQ(f_->C_GetTokenInfo(1, &token), CKR_OK);
    EXPECT_EQ(field(token.label, sizeof token.label), "Office card");
    EXPECT_EQ(field(token.model, sizeof token.model), "Smart File");
    EXPECT_EQ(field(token.serialNumber, sizeof token.serialNumber).size(), 16u);
    EXPECT_EQ(token.ulTotalPrivateMemory, SMART_STORE_BYTES);
    EXPECT_LT(token.ulFreePrivateMemory, token.ulTotalPrivateMemory);
    EXPECT_EQ(token.ulMaxSessionCount, 5u);
    EXPECT_EQ(token.hardwareVersion.major, 1);
    EXPECT_EQ(provider_card_path(), smart_file_path(stick));
}

// The login is shared by the five sessions; the PIN is taken by its length.
TEST_F(VcardProviderTest, SessionsShareOneLogin) {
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
    const CASE cases[] = {
        {"wrong PIN", "secreT", CKR_PIN_INCORRECT},
        {"PIN with a tail beyond its length", std::string("secret\0XYZ", 10).substr(0, 6), CKR_OK},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(login(h[2], c.pin), c.want) << c.what;
        for (CK_SESSION_HANDLE s : h)
            EXPECT_EQ(state(s), c.want == CKR_OK ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION) << c.what;
    }
    // Not zero-terminated: the bytes after the length are not part of the PIN.
    ASSERT_EQ(f_->C_Logout(h[0]), CKR_OK);
    const char tail[] = "secretXYZ";
    EXPECT_EQ(f_->C_Login(h[0], CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(tail)), 6), CKR_OK);
    EXPECT_EQ(login(h[1], "secret"), CKR_USER_ALREADY_LOGGED_IN);

    ASSERT_EQ(f_->C_CloseSession(h[4]), CKR_OK);
    EXPECT_EQ(f_->C_CloseSession(h[4]), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(h[4], &info), CKR_SESSION_CLOSED);
    EXPECT_EQ(f_->C_GetSessionInfo(99, &info), CKR_SESSION_HANDLE_INVALID);
    const CK_SESSION_HANDLE fresh = open();
    EXPECT_EQ(state(fresh), CKS_RW_USER_FUNCTIONS);

    ASSERT_EQ(f_->C_Logout(h[1]), CKR_OK);
    EXPECT_EQ(state(fresh), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_Logout(h[1]), CKR_USER_NOT_LOGGED_IN);
    // Closing every session leaves none logged in.
    ASSERT_EQ(login(h[0], "secret"), CKR_OK);
    ASSERT_EQ(f_->C_CloseAllSessions(1), CKR_OK);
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
    other_version[32] = 2;
    write_file(path, other_version);
    EXPECT_EQ(login(h, "secret"), CKR_VENDOR_DEFINED + SMART_BAD_VERSION);
    write_file(path, original);

    // Another card's file put in its place.
    C_SMART_FILE other;
    ASSERT_EQ(other.create(dir_ / "other.smart", "secret", "second", ""), SMART_SUCCESS);
    fs::copy_file(dir_ / "other.smart", path, fs::copy_options::overwrite_existing);
    later();
    EXPECT_EQ(login(h, "secret"), CKR_DEVICE_REMOVED);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_SESSION_CLOSED);
    const CK_SESSION_HANDLE again = open();
    EXPECT_EQ(login(again, "secret"), CKR_OK);

    // The card gone: the next session call answers so.
    fs::remove(path);
    later();
    EXPECT_EQ(f_->C_GetSessionInfo(again, &info), CKR_DEVICE_REMOVED);
    EXPECT_EQ(provider_card_path(), "");
}

// Unmounting the stick reaches the provider through the drive watcher: one slot event.
TEST_F(VcardProviderTest, PullingTheStickRaisesOneSlotEvent) {
    const std::string stick = stick_with_card("stick", "card", "sdb", 1);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    ASSERT_EQ(login(open(), "secret"), CKR_OK);
    HostDriveWatcher watcher;
    ASSERT_TRUE(watcher.start([](HOST_DRIVE_EVENT e, const std::string& point) {
        provider_device_change(e == HOST_DRIVE_EVENT::arrival ? DEVICE_ARRIVAL : DEVICE_REMOVE_COMPLETE, point);
    }));
    ASSERT_EQ(run_quietly("fusermount3 -u '" + stick + "'"), 0);
    ASSERT_TRUE(eventually([&] { return f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK; }));
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    watcher.stop();
    CK_TOKEN_INFO token{};
    EXPECT_EQ(f_->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(VcardProviderTest, ChangingThePasswordOfTheOpenCard) {
    const std::string stick = stick_with_card("stick", "card", "sdb", 1);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h, "secret"), CKR_OK);
    const std::string path = smart_file_path(stick);
    EXPECT_EQ(provider_change_password(path, "wrong", "new"), SMART_WRONG_PASSWORD);
    EXPECT_EQ(provider_change_password(path, "secret", "new"), SMART_SUCCESS);
    ASSERT_EQ(f_->C_Logout(h), CKR_OK);
    EXPECT_EQ(login(h, "secret"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h, "new"), CKR_OK);
}

}  // namespace
