#include "platform/desktop/display.h"

// Qt's headers go before Xlib's, whose macros (Bool, Status) they cannot stand.
#include <QDir>
#include <QLibraryInfo>
#include <QStringList>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// An X server that accepts a connection answers at once; this bounds only a display
// across a network that swallows the connection.
constexpr int k_x_answer_ms = 10000;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool wayland_plugin_installed() {
    QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath)};
    for (const QString& extra : QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")).split(':', Qt::SkipEmptyParts))
        folders << extra;
    for (const QString& folder : folders)
        if (!QDir(folder + "/platforms").entryList({"libqwayland*.so"}, QDir::Files).isEmpty()) return true;
    return false;
}

bool wayland_usable() { return wayland_display_answers() && wayland_plugin_installed(); }

// What the toolkit would try for one entry of QT_QPA_PLATFORM ("name:options").
bool platform_usable(std::string entry) {
    entry = lower(entry.substr(0, entry.find(':')));
    if (entry.empty()) return false;
    if (entry == "xcb") return x_display_answers(nullptr, k_x_answer_ms);
    if (entry.rfind("wayland", 0) == 0) return wayland_usable();
    return true;  // off-screen, minimal, frame buffers: no display server to reach
}

bool probe_environment() {
    const std::string chosen = env("QT_QPA_PLATFORM");
    if (!chosen.empty()) {
        for (size_t at = 0; at <= chosen.size();) {
            const size_t end = chosen.find(';', at);
            if (platform_usable(chosen.substr(at, end == std::string::npos ? std::string::npos : end - at)))
                return true;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return false;
    }
    const bool x = !env("DISPLAY").empty() && x_display_answers(nullptr, k_x_answer_ms);
    const bool wayland = !env("WAYLAND_DISPLAY").empty() && wayland_usable();
    if (!x && !wayland) return false;
    // With one of the two answering, the toolkit must not pick the other: a Wayland session
    // prefers Wayland even where only X answers, and elsewhere X comes first.
    if (wayland && !x)
        ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    else if (x && !wayland && (!env("WAYLAND_DISPLAY").empty() || lower(env("XDG_SESSION_TYPE")) == "wayland"))
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

std::string environment_key() {
    std::string key;
    for (const char* name :
         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"})
        key += env(name) + '\n';
    return key;
}

// The first connection that answered stays open while the process runs: an X server with
// no other client resets itself when the last one leaves, and a connection made during
// the reset (the toolkit's, a moment after the probe) would fail.
void keep_or_close(Display* connection) {
    static std::mutex lock;
    static Display* kept = nullptr;
    const std::lock_guard<std::mutex> hold(lock);
    if (!kept)
        kept = connection;
    else
        XCloseDisplay(connection);
}

}  // namespace

bool x_display_answers(const char* name, int limit_ms) {
    const std::string display = name ? name : env("DISPLAY");
    if (display.empty()) return false;
    struct S_PROBE {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        bool answered = false;
    };
    auto probe = std::make_shared<S_PROBE>();
    // On its own thread, so a display that never answers costs the limit and no more.
    try {
        std::thread([probe, display] {
            Display* connection = XOpenDisplay(display.c_str());
            if (connection) keep_or_close(connection);
            const std::lock_guard<std::mutex> hold(probe->lock);
            probe->answered = connection != nullptr;
            probe->done = true;
            probe->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock<std::mutex> hold(probe->lock);
    probe->ended.wait_for(hold, std::chrono::milliseconds(limit_ms), [&] { return probe->done; });
    return probe->done && probe->answered;
}

bool wayland_display_answers() {
    // A connection handed down by the compositor that started us.
    if (const std::string handed = env("WAYLAND_SOCKET"); !handed.empty()) {
        char* end = nullptr;
        const long fd = std::strtol(handed.c_str(), &end, 10);
        return end && !*end && fd >= 0 && ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
    }
    std::string name = env("WAYLAND_DISPLAY");
    if (name.empty()) name = "wayland-0";
    if (name[0] != '/') {
        const std::string runtime = env("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        name = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

bool display_available() {
    static std::mutex lock;
    static std::string known_key;
    static bool known = false;
    static bool answer = false;
    const std::lock_guard<std::mutex> hold(lock);
    if (known && known_key == environment_key()) return answer;
    answer = probe_environment();
    known_key = environment_key();
    known = true;
    return answer;
}
