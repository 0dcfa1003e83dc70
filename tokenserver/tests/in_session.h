// Cases that need a session bus of their own. The outer test makes the folders (settings,
// D-Bus service files, systemd units), starts dbus-run-session with this program on the
// inner case of the same name, and reads its verdict. Shared by the test files of one
// program, whose main() sets self_path().
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/card/smart_file.h"
#include "engine/devices/token_result.h"
#include "engine/devices/token_settings.h"
#include "platform/desktop/token_server_client.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/service_supervisor.h"
#include "platform/tests/fake_usb_sticks.h"
#include "platform/tests/test_util.h"
#include "platform/tests/outside_tool.h"

namespace vmk_test {

inline std::string& self_path() {
    static std::string path;
    return path;
}

inline bool inner() { return std::getenv("VMK_CARD_INNER") != nullptr; }

// The process holding the lock of a daemon in the session's runtime folder (the driver
// daemon, started on demand there); -1 when none.
inline int session_daemon(const std::string& runtime) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ec))
        if (entry.path().extension() == ".lock")
            if (const int pid = program_lock_holder(entry.path().string()); pid >= 0) return pid;
    return -1;
}

// Ends what a session left running: every process whose environment names the session's
// own runtime folder. A card pulled with lock-down on makes the token server run the
// activity monitor, which starts the driver daemon; both outlive the session bus. A
// process ended while it was starting another leaves that one behind, so the folder is
// looked for again until no process names it.
inline void end_session_processes(const std::string& runtime) {
    const std::string mark = "VELLUMARK_RUNTIME_DIR=" + runtime;
    for (int round = 0; round < 5; ++round) {
        std::vector<pid_t> left;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
            if (pid <= 0 || pid == ::getpid()) continue;
            const std::string vars = std::string(1, '\0') + read_file(entry.path().string() + "/environ");
            if (vars.find('\0' + mark + '\0') != std::string::npos) left.push_back(pid);
        }
        // A daemon is not dumpable: its environment is closed to its own user, who still
        // sees it hold its lock in the session's runtime folder.
        if (const int daemon = session_daemon(runtime);
            daemon > 0 && std::find(left.begin(), left.end(), daemon) == left.end())
            left.push_back(daemon);
        if (left.empty()) return;
        for (const pid_t pid : left) ::kill(pid, SIGTERM);
        for (const pid_t pid : left)
            if (!eventually([&] { return ::kill(pid, 0) != 0; })) ::kill(pid, SIGKILL);
    }
}

// Runs the inner case of the same name in a private session with private folders, its
// runtime, drive, settings and shared data folders included, on a bus whose only service
// folders are the session's own: a registration of an installed system, for every user or
// for the person running the test, is not seen. A name without a suite is one of InSession.
// extra_env: more "NAME=value" words for the session (they win over the folders set here);
// wrapper: a command the session runs under (ON_X_SERVER for a display of its own). The
// session has limit_s seconds (more on a loaded machine); one that takes longer is ended and
// the case fails saying so.
inline void run_in_session(const char* inner_case, const TempDir& dir = TempDir(), const std::string& extra_env = "",
                           const std::string& wrapper = "", int limit_s = 300) {
    const std::string filter =
        std::string("--gtest_filter=") + (std::strchr(inner_case, '.') ? "" : "InSession.") + inner_case;
    const int limit = patient_ms(limit_s * 1000) / 1000;
    const std::string command =
        "env VMK_CARD_INNER=1 XDG_DATA_HOME=" + (dir / "data") + " XDG_DATA_DIRS=" + (dir / "shared") +
        ":/usr/share XDG_CONFIG_HOME=" + (dir / "config") + " XDG_CONFIG_DIRS=" + (dir / "xdg") +
        ":/etc/xdg VELLUMARK_CONFIG_HOME=" + (dir / "vconfig") + " VELLUMARK_MACHINE_CONFIG=" + (dir / "machine") +
        " VELLUMARK_RUNTIME_DIR=" + (dir / "run") + " VELLUMARK_DRIVES_ROOT=" + (dir / "drives") +
        " HOME=" + dir.path() + " " + extra_env + " /usr/bin/timeout --kill-after=10 " + std::to_string(limit) + " " +
        wrapper + " " + VMK_ON_OWN_BUS + " --services " + (dir / "data/dbus-1/services") + " --services " +
        (dir / "shared/dbus-1/services") + " -- " + self_path() + " " + filter + " >" + (dir / "log") + " 2>&1";
    const int status = std::system(command.c_str());
    end_session_processes(dir / "run");
    const std::string log = read_file(dir / "log");
    EXPECT_EQ(session_daemon(dir / "run"), -1) << "a daemon of the session was left running";
    ASSERT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137))
        << inner_case << " did not end within " << limit << " s in its session; what it printed:\n" << log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

// An X server of the test's own on a display it found free (Xvfb picks the number): the
// display, or empty when it did not start.
class OwnXServer {
public:
    explicit OwnXServer(const std::string& folder) {
        const std::string number_file = folder + "/display";
        runner_.start("/bin/sh", {"-c", "exec /usr/bin/Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 "
                                        "3>'" + number_file + "' 2>/dev/null"});
        eventually([&] { return read_file(number_file).find('\n') != std::string::npos; }, 20000);
        std::string number = read_file(number_file);
        if (const size_t end = number.find('\n'); end != std::string::npos) number.resize(end);
        if (!number.empty()) display_ = ":" + number;
    }
    ~OwnXServer() {
        runner_.kill();
        runner_.wait(patient_ms(10000));
    }
    const std::string& display() const { return display_; }

private:
    ProgramRunner runner_;
    std::string display_;
};

inline std::string token_server(const std::string& arguments) { return std::string(VMKCARDSRV_PATH) + " " + arguments; }

inline QDBusConnectionInterface* session_bus() { return QDBusConnection::sessionBus().interface(); }
inline bool token_server_running() { return session_bus()->isServiceRegistered("org.vellumark.VmkCardSrv").value(); }
// The process that owns the server's name; 0 when none.
inline uint token_server_pid() {
    return token_server_running() ? session_bus()->servicePid("org.vellumark.VmkCardSrv").value() : 0;
}
// Gone, or only a zombie waiting for the bus to collect it.
inline bool process_ended(uint pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

// The inner side: an application object, and the registration and the server gone after.
class InSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inner()) GTEST_SKIP() << "runs inside its own session";
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "token_server_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }
    void TearDown() override {
        if (inner()) run_quietly(token_server("/UnregServer"));
        if (inner() && token_server_running() && !leave_running_) {
            const uint pid = token_server_pid();
            run_quietly(token_server("/Stop"));
            if (!eventually([&] { return process_ended(pid); }, 5000)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    bool leave_running_ = false;
};

constexpr char SOFTHSM_MODULE[] = "/usr/lib/softhsm/libsofthsm2.so";

// The fake sysfs tree and SoftHSM2's token, made outside so that the server the bus starts
// sees them too.
struct DeviceSession {
    TempDir dir;
    ScopedEnv sysfs{"VELLUMARK_SYSFS_ROOT", (dir / "sticks/sys").c_str()};
    ScopedEnv softhsm{"SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str()};
    DeviceSession() {
        std::filesystem::create_directories(dir / "tokens");
        write_file(dir / "softhsm2.conf",
                   "directories.tokendir = " + (dir / "tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    }
};

// SoftHSM2's token of the session (SO PIN 1234); false when softhsm2-util failed.
inline bool softhsm_token(const std::string& label, const std::string& pin) {
    return run_quietly("softhsm2-util --init-token --free --label '" + label + "' --so-pin 1234 --pin " + pin) == 0;
}

// pkcs11-tool on the session's SoftHSM2 token, logged in with the user PIN; its output and
// errors.
inline std::string softhsm_tool(const std::string& pin, const std::string& arguments) {
    return command_output(std::string("pkcs11-tool --module ") + SOFTHSM_MODULE + " --login --pin " + pin + " " +
                          arguments + " 2>&1");
}

// The value of the token's data object of that label (read through a file in folder);
// empty when there is none.
inline std::string softhsm_object(const std::string& pin, const std::string& label, const std::string& folder) {
    const std::string file = folder + "/value.bin";
    std::filesystem::remove(file);
    softhsm_tool(pin, "--read-object --type data --label '" + label + "' --output-file '" + file + "'");
    return read_file(file);
}

// A volume entry's value on the token: its four texts, each ended by a zero byte.
inline std::string entry_value(const std::string& password, const std::string& file, const std::string& description,
                               const std::string& serial) {
    std::string value;
    for (const std::string* text : {&password, &file, &description, &serial}) value += *text + '\0';
    return value;
}

// SoftHSM2 as the chosen library in the settings, and the server bound to it and logged in
// with the user PIN by client, as the server's PIN dialog would; false when a step failed.
inline bool softhsm_logged_in(TokenServerClient& client, const std::string& pin) {
    C_TOKEN_SETTINGS settings(0);
    settings.load();
    settings.PKCS11Library = SOFTHSM_MODULE;
    if (settings.save() != 1 || !client.attach()) return false;
    // The server knows a chosen library by its path in lower case.
    std::string identifier = SOFTHSM_MODULE;
    for (char& c : identifier)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    int32_t result = -1;
    if (!client.set_device(identifier, SOFTHSM_MODULE, "", 204, &result) || result != TOKEN_SUCCESS) return false;
    return client.login(pin, &result) && result == TOKEN_SUCCESS;
}

// Runs the inner case in a session with SoftHSM2's token (label, user PIN); skipped where
// SoftHSM2 or pkcs11-tool is missing.
inline void run_on_softhsm(const char* inner_case, const std::string& label, const std::string& pin) {
    if (!std::filesystem::exists(SOFTHSM_MODULE) || !vmk_test::have_outside_tool("pkcs11-tool"))
        GTEST_SKIP() << "SoftHSM2 and pkcs11-tool needed";
    DeviceSession session;
    ASSERT_TRUE(softhsm_token(label, pin));
    run_in_session(inner_case, session.dir);
}

// The folder under which the session's sticks and their sysfs tree go.
inline std::string sticks_folder() { return std::filesystem::path(std::getenv("VELLUMARK_SYSFS_ROOT")).parent_path(); }

// A virtual card (label, PIN) on a USB stick of the session, with the PIN in its PIN file;
// false when any step failed.
inline bool card_on_stick(FakeUsbSticks& sticks, const std::string& pin, const std::string& label) {
    const std::string stick = sticks.serve("stick");
    if (stick.empty() || !sticks.mark(stick, "sdb", "SERIAL-1", 1)) return false;
    C_SMART_FILE card;
    if (card.create_on_drive(stick, pin.c_str(), label, "") != SMART_SUCCESS) return false;
    write_file(std::filesystem::path(smart_file_path(stick)).parent_path() / "PIN.TXT", pin);
    return true;
}

}  // namespace vmk_test
