// Keyboard and mouse idle time from a real X server (Xvfb, started around the test by
// xvfb-run): it grows while nothing happens and starts again at a pointer move.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/desktop/user_idle.h"
#include "platform/tests/test_util.h"

using namespace vmk_test;

TEST(UserIdle, XServerIdleTimeResetsOnInput) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "an X server is needed (the test runs under xvfb-run)";
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_EQ(Monitor_main(1), 1) << "the X server has no screen-saver extension";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const uint64_t before = key_mouse_idle_milliseconds();
    ASSERT_NE(before, USER_IDLE_MS_UNKNOWN);
    EXPECT_GE(before, 1000u);
    EXPECT_EQ(key_mouse_idle_minutes(), 0u);

    ASSERT_EQ(run_quietly("xdotool mousemove 10 10 && xdotool mousemove 200 150"), 0);
    EXPECT_LT(key_mouse_idle_milliseconds(), before);
    EXPECT_LT(key_mouse_idle_milliseconds(), 1000u);
    Monitor_main(0);
}

TEST(UserIdle, TestSourceAndFailingClosed) {
    set_idle_source([] { return uint64_t{125} * 60 * 1000 + 59000; });
    EXPECT_EQ(key_mouse_idle_minutes(), 125u);
    // No source that can tell: the user counts as idle for ever.
    set_idle_source([] { return USER_IDLE_MS_UNKNOWN; });
    EXPECT_EQ(key_mouse_idle_minutes(), USER_IDLE_UNKNOWN);
    EXPECT_EQ(Monitor_main(1), 0);
    set_idle_source(nullptr);
}
