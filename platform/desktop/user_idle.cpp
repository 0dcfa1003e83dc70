/*
 * Answers idle time from one of three sources, tried in a fixed order: an installed seam, the X
 * server's screen-saver extension, then the login manager's hint. The public functions share one
 * S_IDLE_STATE and take its lock, so the X connection is used by one thread at a time. The
 * connection opens on first need and is reused until Monitor_main is called with 0.
 */
#include "platform/desktop/user_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/desktop/login_manager.h"

namespace {

struct S_IDLE_STATE {
    std::mutex lock;
    Display* display = nullptr;
    bool open = false;
    // Runs while the lock is held, so it must not call back into this file's public functions: the
    // mutex is not recursive.
    std::function<uint64_t()> seam;
};

S_IDLE_STATE& state() {
    static S_IDLE_STATE s;
    return s;
}

bool x11_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    // A set WAYLAND_DISPLAY wins even when DISPLAY is set too, as under XWayland, where the X
    // server does not see all input. An empty variable counts as unset.
    return (!wayland || !*wayland) && display && *display;
}

// Whether the X server has the screen-saver extension; the display stays open while it does.
bool open_x11(S_IDLE_STATE& s) {
    if (s.display) return true;
    if (!x11_session()) return false;
    s.display = XOpenDisplay(nullptr);
    if (!s.display) return false;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(s.display, &event_base, &error_base)) {
        XCloseDisplay(s.display);
        // Back to null, so idle_ms falls through to the session hint and the next call tries
        // again.
        s.display = nullptr;
    }
    return s.display != nullptr;
}

void close_x11(S_IDLE_STATE& s) {
    if (s.display) XCloseDisplay(s.display);
    s.display = nullptr;
}

uint64_t x11_idle_ms(Display* display) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return USER_IDLE_MS_UNKNOWN;
    uint64_t idle = USER_IDLE_MS_UNKNOWN;
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) idle = info->idle;
    XFree(info);
    return idle;
}

uint64_t session_idle_ms() {
    bool idle = false;
    uint64_t since_us = 0;
    if (!LoginManagerWatch::session_idle(&idle, &since_us)) return USER_IDLE_MS_UNKNOWN;
    if (!idle) return 0;
    const uint64_t now_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Both times are wall-clock microseconds. A start that lies ahead of now, say after the clock
    // was set back, gives 0 instead of wrapping to a huge number. 65,000,000 minus 5,000,000 gives
    // 60,000 ms.
    return now_us > since_us ? (now_us - since_us) / 1000 : 0;
}

uint64_t idle_ms(S_IDLE_STATE& s) {
    if (s.seam) return s.seam();
    if (open_x11(s)) return x11_idle_ms(s.display);
    return session_idle_ms();
}

}  // namespace

uint64_t key_mouse_idle_milliseconds() {
    S_IDLE_STATE& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return idle_ms(s);
}

uint32_t key_mouse_idle_minutes() {
    const uint64_t ms = key_mouse_idle_milliseconds();
    // Tested before the division, which would turn the marker into an ordinary-looking count.
    // Minutes round down: 119,999 ms is 1.
    if (ms == USER_IDLE_MS_UNKNOWN) return USER_IDLE_UNKNOWN;
    return static_cast<uint32_t>(ms / 60000);
}

int Monitor_main(int lock_on_idle) {
    S_IDLE_STATE& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.open = lock_on_idle != 0;
    if (!s.open) {
        close_x11(s);
        return 0;
    }
    if (s.seam) return s.seam() != USER_IDLE_MS_UNKNOWN;
    // The session hint is asked only when X11 cannot be opened.
    return open_x11(s) || session_idle_ms() != USER_IDLE_MS_UNKNOWN;
}

void set_idle_source(std::function<uint64_t()> milliseconds) {
    S_IDLE_STATE& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.seam = std::move(milliseconds);
}
