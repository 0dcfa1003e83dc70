// Whether a display is there, decided by connecting to it, on a real X server (xvfb-run):
// a named display that does not answer is none, whichever variables name it, and the
// toolkit is pointed at the one that answered.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/desktop/client_display.h"
#include "platform/desktop/display.h"
#include "platform/processes/program_runner.h"
#include "platform/tests/outside_tool.h"
#include "platform/tests/stale_display.h"
#include "platform/tests/test_util.h"

namespace {

struct S_ENVIRONMENT {
    const char* qt_platform;
    const char* display;
    const char* wayland;
};

void set_or_unset(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

}  // namespace

TEST(Display, OnlyADisplayThatAnswersCounts) {
    const char* live = std::getenv("DISPLAY");
    if (!live || !*live) GTEST_SKIP() << "runs under xvfb-run";
    const std::string x = live;
    // A display found free and held: nothing else on the machine answers there meanwhile.
    const vmk_test::StaleDisplay held;
    ASSERT_TRUE(held.held()) << held.why();
    const std::string stale = held.name();
    vmk_test::TempDir dir;
    vmk_test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    vmk_test::ScopedEnv display_env("DISPLAY", nullptr);
    vmk_test::ScopedEnv wayland_env("WAYLAND_DISPLAY", nullptr);
    vmk_test::ScopedEnv platform_env("QT_QPA_PLATFORM", nullptr);
    vmk_test::ScopedEnv session_env("XDG_SESSION_TYPE", nullptr);

    // A socket where a compositor would listen, and a name where none does.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string listening = dir / "wayland-1";
    std::strncpy(address.sun_path, listening.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    setenv("WAYLAND_DISPLAY", "wayland-1", 1);
    EXPECT_TRUE(wayland_display_answers());
    setenv("WAYLAND_DISPLAY", listening.c_str(), 1);
    EXPECT_TRUE(wayland_display_answers());
    setenv("WAYLAND_DISPLAY", "wayland-9", 1);
    EXPECT_FALSE(wayland_display_answers());
    EXPECT_TRUE(x_display_answers(x.c_str(), 20000));
    EXPECT_FALSE(x_display_answers(stale.c_str(), 20000));

    struct CASE {
        const char* what;
        S_ENVIRONMENT env;
        bool available;
        const char* platform_after;  // QT_QPA_PLATFORM afterwards; null: unset
    } cases[] = {
        {"nothing named", {nullptr, nullptr, nullptr}, false, nullptr},
        {"a live X display", {nullptr, x.c_str(), nullptr}, true, nullptr},
        {"a stale X display", {nullptr, stale.c_str(), nullptr}, false, nullptr},
        {"a stale Wayland display", {nullptr, nullptr, "wayland-9"}, false, nullptr},
        {"both stale", {nullptr, stale.c_str(), "wayland-9"}, false, nullptr},
        {"a live X display beside a stale Wayland one", {nullptr, x.c_str(), "wayland-9"}, true, "xcb"},
        {"xcb chosen, its display stale", {"xcb", stale.c_str(), nullptr}, false, "xcb"},
        {"xcb chosen, its display live", {"xcb", x.c_str(), nullptr}, true, "xcb"},
        {"Wayland first, X after it live", {"wayland;xcb", x.c_str(), "wayland-9"}, true, "wayland;xcb"},
        {"off-screen needs no display", {"offscreen", stale.c_str(), nullptr}, true, "offscreen"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        set_or_unset("QT_QPA_PLATFORM", c.env.qt_platform);
        set_or_unset("DISPLAY", c.env.display);
        set_or_unset("WAYLAND_DISPLAY", c.env.wayland);
        EXPECT_EQ(display_available(), c.available);
        const char* after = std::getenv("QT_QPA_PLATFORM");
        EXPECT_STREQ(after, c.platform_after);
        // Asked again with the same variables: the same answer.
        EXPECT_EQ(display_available(), c.available);
    }
    // A Wayland session whose compositor does not answer, its X server live: X it is.
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", x.c_str(), 1);
    EXPECT_TRUE(display_available());
    EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb");
    ::close(listener);
}

// The stale display of a test is one it found free and holds: a number where an X server
// answers is passed over, and no X server starts on the held one while the test runs.
TEST(StaleDisplay, PassesOverALiveServerAndKeepsOthersOff) {
    if (!vmk_test::have_outside_tool("Xvfb")) GTEST_SKIP() << "xvfb needed";
    // The servers this test starts end with it, however it ends.
    ProgramRunner server, intruder;
    struct ENDS {
        ProgramRunner& a;
        ProgramRunner& b;
        ~ENDS() {
            a.kill();
            b.kill();
        }
    } ends{server, intruder};
    server.set_quiet(true);
    intruder.set_quiet(true);
    // The number a holder of this process tries first (see stale_display.h), taken by a
    // server of the test's own, unless something else answers there already.
    const std::string first = ":" + std::to_string(300 + ::getpid() % 700);
    if (!x_display_answers(first.c_str(), 1000)) {
        ASSERT_EQ(server.start(vmk_test::outside_tool("Xvfb"), {first, "-nolisten", "tcp"}), 0);
        ASSERT_TRUE(vmk_test::eventually([&] { return x_display_answers(first.c_str(), 1000); }, 30000))
            << "Xvfb did not answer on " << first;
    }
    std::string lock;
    {
        const vmk_test::StaleDisplay held;
        ASSERT_TRUE(held.held()) << held.why();
        EXPECT_NE(held.name(), first);
        EXPECT_FALSE(x_display_answers(held.name().c_str(), 5000));
        lock = "/tmp/.X" + held.name().substr(1) + "-lock";
        EXPECT_TRUE(std::filesystem::exists(lock));

        ASSERT_EQ(intruder.start(vmk_test::outside_tool("Xvfb"), {held.name(), "-nolisten", "tcp"}), 0);
        EXPECT_TRUE(intruder.wait(vmk_test::patient_ms(30000))) << "an X server started on the held display";
        EXPECT_NE(intruder.exit_code(), 0);
        EXPECT_FALSE(x_display_answers(held.name().c_str(), 1000));
        EXPECT_TRUE(std::filesystem::exists(lock)) << "the server took the lock away";
    }
    EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock outlived its holder";
}

namespace {

// The display words a client hands the token server come from another program: only
// display names pass, nothing that could reach a shell, another folder or someone else's
// file.
TEST(ClientDisplay, OnlyDisplayNamesPass) {
    const struct {
        const char* name;
        bool valid;
    } x11[] = {
        {":0", true},           {":12.1", true},   {"localhost:10.0", true}, {"unix:3", true},
        {"desk-7.lan:2", true}, {"", false},       {":", false},             {"0", false},
        {":a", false},          {":0 ", false},    {":0;id", false},         {"$(id):0", false},
        {"a b:0", false},       {":123456", false}, {":0.1234", false},      {"../x:0", false},
        {":0.", false},         {"host:0\nDISPLAY=:1", false},
    };
    for (const auto& c : x11) EXPECT_EQ(valid_x11_display(c.name), c.valid) << c.name;
    const struct {
        const char* name;
        bool valid;
    } wayland[] = {
        {"wayland-0", true}, {"wayland_1.socket", true}, {"", false},    {"/run/user/0/wayland-0", false},
        {"../wayland-0", false}, {".hidden", false},     {"-x", false},  {"a b", false},
        {"w;id", false},
    };
    for (const auto& c : wayland) EXPECT_EQ(valid_wayland_display(c.name), c.valid) << c.name;
}

TEST(ClientDisplay, TheCookieFileIsThePersonsOwnPlainFile) {
    vmk_test::TempDir dir;
    const std::string cookie = dir / "Xauthority";
    vmk_test::write_file(cookie, "cookie");
    ASSERT_EQ(::symlink(cookie.c_str(), (dir / "link").c_str()), 0);
    ::mkdir((dir / "folder").c_str(), 0700);
    EXPECT_TRUE(valid_xauthority(cookie));
    for (const std::string& refused : {dir / "link", dir / "folder", dir / "missing", std::string("Xauthority"),
                                       dir / "folder/../Xauthority", dir / "./Xauthority", cookie + "/"})
        EXPECT_FALSE(valid_xauthority(refused)) << refused;
    if (::getuid() == 0) {
        // Another person's file is not this person's cookie.
        ASSERT_EQ(::chown(cookie.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(valid_xauthority(cookie));
    }
    S_CLIENT_DISPLAY words{":0", "", ""};
    EXPECT_TRUE(valid_client_display(words));
    words.wayland = "../wayland-0";
    EXPECT_FALSE(valid_client_display(words));
}

}  // namespace
