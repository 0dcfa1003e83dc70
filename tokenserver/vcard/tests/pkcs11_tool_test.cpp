// The card's module as outside programs use it: pkcs11-tool loads libvmkvcard.so directly,
// and through p11-kit's server and client. The card lies on a USB stick (a FAT image served
// by our own FAT server, a USB disk in a fake sysfs tree the module's process inherits).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/card/smart_file.h"
#include "engine/card/tests/card_test_util.h"
#include "engine/common/hex.h"
#include "platform/tests/fake_usb_sticks.h"
#include "platform/tests/outside_tool.h"

using namespace vmk_test;

namespace {

// Standard output of a command, and its exit code.
std::string output_of(const std::string& command, int* code = nullptr) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The module loaded into this process, as the token server binds it, with one session.
class LoadedModule {
public:
    LoadedModule() {
        handle_ = ::dlopen(VMKVCARD_PATH, RTLD_NOW | RTLD_LOCAL);
        auto get = handle_ ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList")) : nullptr;
        if (get && get(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK)
            initialized_ = f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK;
    }
    ~LoadedModule() {
        if (f) f->C_Finalize(nullptr);
        if (handle_) ::dlclose(handle_);
    }
    bool ready() const { return initialized_; }
    CK_RV login(const std::string& pin) {
        return f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    }
    CK_RV create(const std::string& label) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        std::string value = "value of " + label;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE object = 0;
        return f->C_CreateObject(session, t, 3, &object);
    }
    // The objects of that label, or the failure of the search.
    CK_RV count(const std::string& label, CK_ULONG* found) {
        CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        if (CK_RV rv = f->C_FindObjectsInit(session, t, 1)) return rv;
        CK_OBJECT_HANDLE objects[4];
        const CK_RV rv = f->C_FindObjects(session, objects, 4, found);
        f->C_FindObjectsFinal(session);
        return rv;
    }

    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;

private:
    void* handle_ = nullptr;
    bool initialized_ = false;
};

class Pkcs11ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef VMKVCARD_SANITIZED
        GTEST_SKIP() << "an instrumented module cannot load into the outside programs";
#endif
        if (!vmk_test::have_outside_tool("mkfs.fat") || !vmk_test::have_outside_tool("pkcs11-tool"))
            GTEST_SKIP() << "dosfstools and opensc needed";
        sticks_ = std::make_unique<FakeUsbSticks>(VMKFATDRIVE_PATH, dir_.path());
        stick_ = sticks_->serve("stick");
        ASSERT_FALSE(stick_.empty());
        ASSERT_TRUE(sticks_->mark(stick_, "sdb", "SERIAL-1", 1));
        C_SMART_FILE card;
        ASSERT_EQ(card.create_on_drive(stick_, "secret", "Office card", ""), SMART_SUCCESS);
    }
    std::string tool(const std::string& args, int* code) {
        return output_of("pkcs11-tool --module '" + std::string(VMKVCARD_PATH) + "' " + args, code);
    }

    TempDir dir_;
    std::unique_ptr<FakeUsbSticks> sticks_;
    std::string stick_;
};

TEST_F(Pkcs11ToolTest, ListsTheSlotAndTheCard) {
    int code = -1;
    const std::string out = tool("-L", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("(0x1)"), std::string::npos) << out;
    EXPECT_NE(out.find("Office card"), std::string::npos) << out;
}

TEST_F(Pkcs11ToolTest, WritesReadsAndDeletesADataObject) {
    const std::string in = dir_ / "in.bin", back = dir_ / "back.bin";
    write_file(in, std::string("\x00\x01payload\xff", 10));
    int code = -1;
    std::string out = tool("--login --pin secret --write-object '" + in +
                               "' --type data --label notes --application-label myapp",
                           &code);
    ASSERT_EQ(code, 0) << out;
    out = tool("--login --pin secret -O", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("notes"), std::string::npos) << out;
    EXPECT_NE(out.find("myapp"), std::string::npos) << out;
    out = tool("--login --pin secret --read-object --type data --label notes --output-file '" + back + "'", &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(read_file(back), read_file(in));
    out = tool("--login --pin wrong -O", &code);
    EXPECT_NE(code, 0) << out;
    out = tool("--login --pin secret --delete-object --type data --label notes", &code);
    EXPECT_EQ(code, 0) << out;
    out = tool("--login --pin secret -O", &code);
    EXPECT_EQ(out.find("notes"), std::string::npos) << out;
}

// Deleting by an attribute the card does not keep must not reach the card's key or its
// other entries.
TEST_F(Pkcs11ToolTest, DeletingByAnIdLeavesTheKey) {
    {
        C_SMART_FILE card;
        ASSERT_EQ(card.open(smart_file_path(stick_), "secret"), SMART_SUCCESS);
        const std::string key(56, 'k');
        ASSERT_EQ(card.add_entry(4, "", "VellumarkKey", false, false, false,
                                 vmk::bytes_to_hex(key.data(), key.size()).c_str()),
                  SMART_SUCCESS);
    }
    int code = -1;
    const std::string out = tool("--login --pin secret --delete-object --type secrkey --id 01", &code);
    C_SMART_FILE card;
    ASSERT_EQ(card.open(smart_file_path(stick_), "secret"), SMART_SUCCESS);
    EXPECT_TRUE(card.find_entry_by_label("VellumarkKey")) << out;
}

// The module logged in here while pkcs11-tool, another process, works on the same card:
// what either writes stays, and once another process changed the PIN this login ends
// without writing the card with the old key again.
TEST_F(Pkcs11ToolTest, TwoProcessesOnOneCard) {
    const std::string card = smart_file_path(stick_);
    const std::string in = dir_ / "in.bin";
    write_file(in, "from the tool");
    LoadedModule module;
    ASSERT_TRUE(module.ready());
    ASSERT_EQ(module.login("secret"), CKR_OK);
    ASSERT_EQ(module.create("module 1"), CKR_OK);
    int code = -1;
    std::string out = tool("--login --pin secret --write-object '" + in + "' --type data --label tool", &code);
    ASSERT_EQ(code, 0) << out;
    ASSERT_EQ(module.create("module 2"), CKR_OK);
    CK_ULONG found = 0;
    ASSERT_EQ(module.count("tool", &found), CKR_OK);
    EXPECT_EQ(found, 1u) << "the tool's object is seen here";
    out = tool("--login --pin secret -O", &code);
    EXPECT_EQ(code, 0) << out;
    for (const char* label : {"module 1", "tool", "module 2"}) EXPECT_NE(out.find(label), std::string::npos) << out;
    EXPECT_EQ(card_labels(card, "secret"), (std::set<std::string>{"module 1", "tool", "module 2"}));

    // The PIN changed by another process (as the agent's change does it).
    ASSERT_EQ(in_other_process([&] {
                  C_SMART_FILE other;
                  return other.change_password(card, "secret", "changed");
              }),
              SMART_SUCCESS);
    const std::string changed = read_file(card);
    EXPECT_EQ(module.create("stale"), CKR_PIN_INCORRECT);
    EXPECT_EQ(module.count("tool", &found), CKR_PIN_INCORRECT);
    EXPECT_EQ(read_file(card), changed);
    out = tool("--login --pin secret -O", &code);
    EXPECT_NE(code, 0) << "the old PIN is not put back: " << out;
    out = tool("--login --pin changed -O", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("stale"), std::string::npos) << out;
    // A login with the new PIN goes on.
    ASSERT_EQ(module.login("changed"), CKR_OK);
    ASSERT_EQ(module.create("module 3"), CKR_OK);
    EXPECT_EQ(card_labels(card, "changed"), (std::set<std::string>{"module 1", "tool", "module 2", "module 3"}));
}

// A save whose sync fails (pkcs11-tool run with fsync failing under strace) is reported as a
// failure and leaves the card as it was, without a temp file beside it.
TEST_F(Pkcs11ToolTest, ASaveWhoseSyncFailsLeavesTheCard) {
    if (!vmk_test::have_outside_tool("strace")) GTEST_SKIP() << "strace needed";
    const std::string card = smart_file_path(stick_);
    const std::string in = dir_ / "in.bin";
    write_file(in, "never kept");
    const std::string before = read_file(card);
    int code = -1;
    const std::string out = output_of("strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO "
                                      "pkcs11-tool --module '" + std::string(VMKVCARD_PATH) +
                                          "' --login --pin secret --write-object '" + in + "' --type data --label lost",
                                      &code);
    EXPECT_NE(code, 0) << out;
    EXPECT_EQ(read_file(card), before);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(card).parent_path()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Vellumark.smart"});
    EXPECT_EQ(card_labels(card, "secret"), std::set<std::string>{});
}

// As root p11-kit leaves out the user's module files, so the module is served by p11-kit's
// server and reached through its client module.
TEST_F(Pkcs11ToolTest, ListsThroughP11KitToo) {
    const char* client = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";
    if (!vmk_test::have_outside_tool("p11-kit") || !std::filesystem::exists(client)) GTEST_SKIP() << "p11-kit needed";
    const std::string runtime = dir_ / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
    // In the foreground, so that the test ends what it started.
    const std::string env_file = dir_ / "server.env", pid_file = dir_ / "server.pid";
    ASSERT_EQ(std::system(("p11-kit server -f --sh --provider '" + std::string(VMKVCARD_PATH) + "' 'pkcs11:' > '" +
                           env_file + "' 2>&1 & echo $! > '" + pid_file + "'")
                              .c_str()),
              0);
    const pid_t pid = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    ASSERT_GT(pid, 0);
    std::string env;
    eventually([&] {
        env = read_file(env_file);
        return env.find("P11_KIT_SERVER_PID") != std::string::npos;
    });
    // P11_KIT_SERVER_ADDRESS=...; export P11_KIT_SERVER_ADDRESS; ...
    const size_t at = env.find("P11_KIT_SERVER_ADDRESS=");
    std::string address;
    if (at != std::string::npos) {
        const size_t start = at + std::strlen("P11_KIT_SERVER_ADDRESS=");
        address = env.substr(start, env.find(';', start) - start);
        if (address.size() >= 2 && (address.front() == '\'' || address.front() == '"'))
            address = address.substr(1, address.size() - 2);
    }
    if (address.empty()) ::kill(pid, SIGTERM);
    ASSERT_FALSE(address.empty()) << env;
    int code = -1;
    const std::string out =
        output_of("P11_KIT_SERVER_ADDRESS='" + address + "' pkcs11-tool --module " + client + " -L", &code);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Office card"), std::string::npos) << out;
}

}  // namespace
