/*
 * Shows the PIN dialog on a client's display by starting the running program again with that
 * display in its environment, joined to the server by a socket pair. The server side sends a
 * hello, then answers the dialog's requests in a local event loop, working the token itself. In
 * the new process the same dialog runs on a token object that turns its calls into messages. A
 * typed PIN travels to the server, which keeps the one that logged in and reports back only
 * results. A login counts only if "shown" came before "end"; a dialog never shown is reported as
 * no display, so the caller can fall back.
 */
#include "tokenserver/pin_remote.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/devices/token_result.h"
#include "platform/desktop/display.h"
#include "tokenserver/pin_dialog.h"
#include "tokenserver/token_server.h"

extern char** environ;

namespace {

// Messages are datagrams of words separated by tabs, the free text last.
constexpr size_t k_message_room = 2048;
// The first descriptor after the three standard ones. The environment carries it as text, and
// pin_dialog_process accepts exactly "3", so both places change together.
constexpr int k_child_socket = 3;
// Bounds the dialog process's wait for the hello as well as for the reply to a request.
constexpr int k_reply_ms = 60000;
constexpr int k_exit_ms = 3000;
// A display that takes the connection and never shows the window is given up on.
constexpr int k_show_ms = 30000;
// For the process table only: reap discards the exit status, and the server goes by the socket
// closing before "shown".
constexpr int k_no_display_exit = 3;

// OPENSSL_cleanse is not optimised away as a plain memset before a clear could be.
void wipe_text(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// MSG_NOSIGNAL turns a write to a vanished peer into a false result; without it SIGPIPE would end
// the process.
bool send_message(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One message; false at the end of the socket (or an error). wait: block for it.
enum class RECEIVED { message, none, closed };
// One recv takes one whole datagram, so no framing is needed. A signal only restarts the read, and
// "none" can come only when wait is false. The stack buffer is wiped because the message may be a
// "try" with a PIN.
RECEIVED receive_message(int fd, std::string* text, bool wait) {
    char buffer[k_message_room];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            text->assign(buffer, static_cast<size_t>(n));
            OPENSSL_cleanse(buffer, static_cast<size_t>(n));
            return RECEIVED::message;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RECEIVED::none;
        return RECEIVED::closed;
    }
}

// Gives at most the asked number of pieces; the last keeps any further tabs. Splitting "status, 1,
// 0, My, card" (tabs for commas) into 4 gives "status", "1", "0" and "My, card" with its tab.
// There is always at least one piece, so words[0] exists even for empty text.
std::vector<std::string> split(const std::string& text, size_t words) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() + 1 < words) {
        const size_t tab = text.find('\t', at);
        if (tab == std::string::npos) break;
        out.push_back(text.substr(at, tab - at));
        at = tab + 1;
    }
    out.push_back(text.substr(at));
    return out;
}

// The whole text must be a number within 16777216 either side of zero, else the fallback is
// returned: "12x", an empty text and 4294967295 all give it. The range keeps the cast to int
// exact.
int number(const std::string& text, int fallback) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || !end || *end || value < -(1 << 24) || value > (1 << 24)) return fallback;
    return static_cast<int>(value);
}

// readlink writes no terminator, hence the byte held back for it. An empty result makes the caller
// give up before spawning.
std::string own_program() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = 0;
    return path;
}

// The server's environment with the client's display in place of its own.
std::vector<std::string> dialog_environment(const S_CLIENT_DISPLAY& display) {
    // Display variables are dropped even when the client has no value for them, so the dialog
    // cannot end up on the server's display. Dropping QT_QPA_PLATFORM leaves Qt to choose the
    // platform anew.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "WAYLAND_SOCKET" || name == "XAUTHORITY" ||
            name == "QT_QPA_PLATFORM" || name == PIN_DIALOG_SOCKET_VARIABLE)
            continue;
        env.push_back(entry);
    }
    if (!display.x11.empty()) env.push_back("DISPLAY=" + display.x11);
    if (!display.wayland.empty()) env.push_back("WAYLAND_DISPLAY=" + display.wayland);
    if (!display.xauthority.empty()) env.push_back("XAUTHORITY=" + display.xauthority);
    env.push_back(std::string(PIN_DIALOG_SOCKET_VARIABLE) + "=" + std::to_string(k_child_socket));
    return env;
}

// Waits a moment for the dialog's process to end, then ends it.
void reap(pid_t child) {
    // Polls every 20 ms for up to 3 seconds, then kills. The last waitpid blocks, so the child
    // does not stay behind as a zombie.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_exit_ms);
    while (std::chrono::steady_clock::now() < end) {
        const pid_t done = ::waitpid(child, nullptr, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// ---- the server's side of one dialog ----

class C_REMOTE_SESSION {
public:
    // The descriptor is borrowed: run_remote_pin_dialog closes it.
    C_REMOTE_SESSION(C_TOKEN_SERVER& server, int fd) : token_(server), fd_(fd) {}
    ~C_REMOTE_SESSION() = default;

    // Answers what the dialog asked; false once the dialog has ended or its process is gone.
    bool serve() {
        // Reads until the socket is empty, so several queued messages are handled in one
        // activation. The text is wiped after each answer because it may hold a PIN.
        std::string text;
        for (;;) {
            const RECEIVED got = receive_message(fd_, &text, false);
            if (got == RECEIVED::none) return true;
            if (got == RECEIVED::closed) return false;
            const bool going_on = answer(text);
            wipe_text(text);
            if (!going_on) return false;
        }
    }
    bool shown() const { return shown_; }
    bool logged_in() const { return logged_in_; }
    std::string& pin() { return token_.pin(); }
    int fd() const { return fd_; }

private:
    bool answer(const std::string& text) {
        const std::vector<std::string> words = split(text, 3);
        const std::string& verb = words[0];
        if (verb == "shown") {
            shown_ = true;
        } else if (verb == "check") {
            // The check itself may log in with the card's PIN file. The PIN then stays in token_,
            // and the dialog hears only the flag. The status text goes last because it may contain
            // tabs.
            const C_PIN_TOKEN::S_STATUS status = token_.check();
            send_message(fd_, std::string("status\t") + (status.login_enabled ? "1" : "0") + "\t" +
                                  (status.logged_in ? "1" : "0") + "\t" + status.text.toStdString());
        } else if (verb == "try") {
            // Cut from the raw message, not from the split words, so a PIN with tabs stays whole:
            // "try", a tab and "1234" leave "1234" after the first 4 characters.
            std::string pin = text.size() > 4 ? text.substr(4) : std::string();
            const int result = token_.try_pin(pin);
            wipe_text(pin);
            send_message(fd_, "result\t" + std::to_string(result));
        } else if (verb == "pos" && words.size() == 3) {
            token_.keep_position(QPoint(number(words[1], 0), number(words[2], 0)));
        } else if (verb == "end") {
            // Only a dialog that showed and saw a login through logs in.
            logged_in_ = shown_ && words.size() >= 2 && words[1] == "0" && !token_.pin().empty();
            return false;
        }
        return true;
    }

    // Holds the PIN that logged in until it is swapped out; its destructor wipes what remains.
    C_SERVER_PIN_TOKEN token_;
    int fd_;
    bool shown_ = false;
    bool logged_in_ = false;
};

// Set only while the loop in run_remote_pin_dialog runs, so slot events reach a live session or
// nobody.
C_REMOTE_SESSION* g_session = nullptr;

// ---- the dialog's process ----

// The token as the dialog's process reaches it: through the server.
class C_REMOTE_PIN_TOKEN : public C_PIN_TOKEN {
public:
    C_REMOTE_PIN_TOKEN(int fd, QPoint position, int logo_id, std::string logo_path)
        : fd_(fd), position_(position), logo_id_(logo_id), logo_path_(std::move(logo_path)) {}

    // A reply with fewer than 4 words leaves the defaults: no text, Login off, not logged in.
    S_STATUS check() override {
        S_STATUS status;
        std::string reply;
        if (!call("check", "status", &reply)) {
            status.text = "Token error.";
            return status;
        }
        const std::vector<std::string> words = split(reply, 4);
        if (words.size() == 4) {
            status.login_enabled = words[1] == "1";
            status.logged_in = words[2] == "1";
            status.text = QString::fromStdString(words[3]);
        }
        return status;
    }
    int try_pin(const std::string& pin) override {
        std::string request = "try\t" + pin;
        std::string reply;
        const bool answered = call(request, "result", &reply);
        wipe_text(request);
        if (!answered) return TOKEN_GENERAL_ERROR;
        const std::vector<std::string> words = split(reply, 2);
        // A reply that cannot be read becomes a general error, so it cannot pass for a login.
        return words.size() == 2 ? number(words[1], TOKEN_GENERAL_ERROR) : TOKEN_GENERAL_ERROR;
    }
    std::string logo_path() const override { return logo_path_; }
    int logo_id() const override { return logo_id_; }
    QPoint saved_position() const override { return position_; }
    void keep_position(QPoint top_left) override {
        send_message(fd_, "pos\t" + std::to_string(top_left.x()) + "\t" + std::to_string(top_left.y()));
    }

    // Server messages that come by themselves: a slot event, or the server asking the
    // dialog to go. A socket at its end closes the dialog.
    void take_notices() {
        // Replies are read inside call, which blocks without running the event loop. What arrives
        // here is therefore a notice, or a reply nobody awaits any more, which notice ignores.
        std::string text;
        for (;;) {
            const RECEIVED got = receive_message(fd_, &text, false);
            if (got == RECEIVED::none) return;
            if (got == RECEIVED::closed) {
                close_dialog();
                return;
            }
            notice(text);
        }
    }

private:
    // A request and its reply; notices that come first are handled after it.
    bool call(const std::string& request, const char* reply_verb, std::string* reply) {
        if (gone_ || !send_message(fd_, request)) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_reply_ms);
        for (;;) {
            // Recomputed on each round against a fixed end, so notices arriving in between do not
            // lengthen the 60 seconds.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            if (receive_message(fd_, reply, false) == RECEIVED::closed) break;
            if (reply->rfind(std::string(reply_verb) + "\t", 0) == 0) return true;
            // Copied because the next receive overwrites reply. It is handled from the event loop
            // because call runs inside the dialog's own check or login; a "slot" handled here
            // would refresh the dialog and start a second request within the first.
            const std::string later = *reply;
            QTimer::singleShot(0, [this, later] { notice(later); });
        }
        // After one failure the connection is given up: later calls return false at once. The
        // close is posted, since the dialog is still in the middle of the method that called.
        gone_ = true;
        QTimer::singleShot(0, [this] { close_dialog(); });
        return false;
    }
    void notice(const std::string& text) {
        if (text == "slot") {
            if (C_PIN_DIALOG* dialog = C_PIN_DIALOG::current()) dialog->slot_event();
        } else if (text == "quit") {
            close_dialog();
        }
    }
    void close_dialog() {
        gone_ = true;
        // Closing an unfinished dialog ends it as cancelled, which sends "end" with 1 through the
        // hook given to run_here.
        if (C_PIN_DIALOG* dialog = C_PIN_DIALOG::current()) dialog->close();
    }

    int fd_;
    QPoint position_;
    int logo_id_;
    std::string logo_path_;
    bool gone_ = false;
};

}  // namespace

// Blocks in a nested event loop until the dialog ends, while the server's other events go on.
// TOKEN_NO_DISPLAY covers every failure before the dialog showed, and C_PIN_DIALOG::run then tries
// the server's own display. Only TOKEN_SUCCESS changes *pin.
int run_remote_pin_dialog(C_TOKEN_SERVER& server, const S_CLIENT_DISPLAY& display, std::string* pin,
                          void (*ended)(int result, const std::string& pin)) {
    if (display.empty() || !valid_client_display(display)) return TOKEN_NO_DISPLAY;
    const std::string program = own_program();
    int pair[2] = {-1, -1};
    // SOCK_SEQPACKET keeps message boundaries and still reports the peer's end. Close-on-exec
    // keeps the server's end out of the child, which would otherwise hold its own peer open and
    // never see it close.
    if (program.empty() || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return TOKEN_NO_DISPLAY;

    std::vector<std::string> env = dialog_environment(display);
    std::vector<char*> envp;
    // These point into env's strings, so env must stay unchanged until the spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = "vmkcardsrv";
    char* argv[] = {name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so descriptor 3 survives the exec.
    posix_spawn_file_actions_adddup2(&actions, pair[1], k_child_socket);
    pid_t child = -1;
    // The server's copy of pair[1] is closed right afterwards; while it stayed open, the child's
    // death would not show as the end of the socket.
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        return TOKEN_NO_DISPLAY;
    }

    const C_TOKEN_SETTINGS& settings = server.dialog_settings();
    // Waits in the socket until the child reads it. The logo path is last so that it may contain
    // tabs.
    send_message(pair[0], "hello\t" + std::to_string(settings.DialogScreenX) + "\t" +
                              std::to_string(settings.DialogScreenY) + "\t" + std::to_string(server.logo_id()) +
                              "\t" + server.logo_path());
    C_REMOTE_SESSION session(server, pair[0]);
    {
        QEventLoop loop;
        QSocketNotifier readable(pair[0], QSocketNotifier::Read);
        QObject::connect(&readable, &QSocketNotifier::activated, &loop, [&] {
            if (session.serve()) return;
            // A closed socket stays readable and would activate the notifier again and again. The
            // hook is skipped for a dialog never shown, because the waiting calls may still get
            // their answer from one on the server's own display.
            readable.setEnabled(false);
            // The calls that wait for this dialog go before this loop can end.
            if (session.shown() && ended) ended(session.logged_in() ? TOKEN_SUCCESS : TOKEN_CANCELLED, session.pin());
            loop.quit();
        });
        // The kill closes the child's end of the socket, which makes serve return false and so
        // ends the loop. The timer belongs to the loop and goes with it before reap runs, so it
        // cannot hit a reused process id.
        QTimer::singleShot(k_show_ms, &loop, [&session, child] {
            if (!session.shown()) ::kill(child, SIGKILL);
        });
        g_session = &session;
        loop.exec();
        g_session = nullptr;
    }
    // A server that ends while the dialog shows takes it along.
    send_message(pair[0], "quit");
    ::close(pair[0]);
    reap(child);
    if (!session.shown()) return TOKEN_NO_DISPLAY;
    if (!session.logged_in()) return TOKEN_CANCELLED;
    // The caller's former text goes into the session and is wiped with it.
    pin->swap(session.pin());
    return TOKEN_SUCCESS;
}

void remote_pin_dialog_slot_event() {
    if (g_session) send_message(g_session->fd(), "slot");
}

int pin_dialog_process() {
    const char* word = std::getenv(PIN_DIALOG_SOCKET_VARIABLE);
    struct stat st {};
    // The variable alone is not enough: descriptor 3 must really be a socket, or the process would
    // read from and close something unrelated.
    if (!word || std::strcmp(word, "3") != 0 || ::fstat(k_child_socket, &st) != 0 || !S_ISSOCK(st.st_mode)) return 2;
    ::unsetenv(PIN_DIALOG_SOCKET_VARIABLE);
    // Moves the socket to descriptor 4 or above with close-on-exec set, so programs started from
    // here do not inherit it.
    const int fd = ::fcntl(k_child_socket, F_DUPFD_CLOEXEC, k_child_socket + 1);
    ::close(k_child_socket);
    if (fd < 0) return 2;

    std::string hello;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, k_reply_ms) <= 0 || receive_message(fd, &hello, false) != RECEIVED::message) return 2;
    const std::vector<std::string> words = split(hello, 5);
    if (words.size() != 5 || words[0] != "hello") return 2;
    // Without a display that answers, the server learns it from this end.
    if (!display_available()) return k_no_display_exit;

    int argc = 1;
    char name[] = "vmkcardsrv";
    char* argv[] = {name, nullptr};
    // Made only after the display check, because QApplication aborts the process when it cannot
    // connect to a display.
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    C_REMOTE_PIN_TOKEN token(fd, QPoint(number(words[1], 0), number(words[2], 0)), number(words[3], 0), words[4]);
    QSocketNotifier notices(fd, QSocketNotifier::Read);
    QObject::connect(&notices, &QSocketNotifier::activated, &app, [&] { token.take_notices(); });
    // A zero timer fires only once an event loop runs, here the dialog's own, so the message goes
    // out after the window was told to show.
    QTimer::singleShot(0, [fd] { send_message(fd, "shown"); });
    // 0 stands for a login and 1 for any other end. The server believes the 0 only if it holds a
    // PIN itself.
    C_PIN_DIALOG::run_here(token, [fd](bool logged_in) { send_message(fd, logged_in ? "end\t0" : "end\t1"); });
    ::close(fd);
    return 0;
}
