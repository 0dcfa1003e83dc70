// vmkopen and vmkmake as a person at a terminal meets them: the keyword list, the one line
// a failing silent run writes, runs refused for their arguments that never start the
// driver daemon, and a password that leaves the process list once the line is read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "engine/common/command_line.h"
#include "engine/common/result_codes.h"
#include "utilities/vmkopen/tests/open_fixture.h"

namespace {

using vmk_open_test::C_OPEN_WORLD;

constexpr char k_secret[] = "Kept Out Of Sight 4711";

// The runtime folder's pid file: a daemon started by a run names itself there.
std::string daemon_pid_file(const C_OPEN_WORLD& world) { return world.folder("runtime") + "/brnocknt.pid"; }

// Ends a daemon a run should not have started, so that a failing test leaves none behind:
// any process whose environment names this world's runtime folder.
void end_stray_daemon(const C_OPEN_WORLD& world) {
    const std::string mark = "VELLUMARK_RUNTIME_DIR=" + world.folder("runtime");
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string environment = vmk_open_test::read_text(entry.path().string() + "/environ");
        if (environment.find(mark + '\0') == std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (::kill(pid, SIGTERM) == 0)
            vmk_open_test::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20));
    }
}

TEST(ProgramLine, HelpListsTheKeywordsWithoutTheDaemon) {
    C_OPEN_WORLD world;
    const struct {
        const char* program;
        const char* keyword;
    } programs[] = {{VMKOPEN_PATH, "/UNMAP="}, {VMKMAKE_PATH, "/FILESYSTEM="}};
    for (const auto& p : programs) {
        for (const char* ask : {"-h", "--help", "/?"}) {
            std::string output;
            EXPECT_EQ(world.run({"/silent", ask}, &output, false, p.program), 0) << p.program << " " << ask;
            EXPECT_NE(output.find(p.keyword), std::string::npos) << output;
            EXPECT_NE(output.find("/PASSWORD="), std::string::npos) << output;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(daemon_pid_file(world)));
    end_stray_daemon(world);
}

TEST(ProgramLine, SilentFailuresSayWhyInOneLineAndLeaveTheDaemonAlone) {
    C_OPEN_WORLD world;
    const std::string volume = world.folder("vol.vmkv");
    vmk_open_test::make_fat_volume(volume, k_secret, {});
    const std::string missing = world.folder("missing.vmkv");
    const struct {
        const char* program;
        std::vector<std::string> args;
        VOLUME_ERROR result;
    } cases[] = {
        {"vmkopen", {"/map=" + missing, "/drive=M", "/password=x", "/silent"}, VE_CANNOT_OPEN_FILE},
        {"vmkopen", {"/map=" + volume, "/drive=M", "/silent"}, VE_PASSWORD_MISSING},
        {"vmkopen", {"/map=" + volume, "/drive=M", "/password=x", "/silent", "/desc='a\"b'"}, VE_BAD_PARAMETER},
        {"vmkopen", {"/unmap", "/silent"}, VE_TARGET_DRIVE_MISSING},
        {"vmkmake",
         {"/silent", "/create=" + world.folder("new.vmkv"), "/password=x", "/minpassword=8", "/size=10MB",
          "/filesystem=NTFS"},
         VE_PASSWORD_INVALID},
    };
    for (const auto& c : cases) {
        std::string output;
        const std::string program = std::string(c.program) == "vmkopen" ? VMKOPEN_PATH : VMKMAKE_PATH;
        EXPECT_EQ(world.run(c.args, &output, false, program), c.result) << c.program;
        // A volume file that is not there is named so, whatever the code.
        EXPECT_EQ(output, failure_line(c.program, c.result, missing) + "\n");
        EXPECT_FALSE(std::filesystem::exists(daemon_pid_file(world))) << "started for " << c.program;
    }
    EXPECT_FALSE(std::filesystem::exists(world.folder("new.vmkv")));
    end_stray_daemon(world);
}

// A stand-in for the daemon's first control socket that takes connections and never
// answers: a program that gets that far waits there, well after it read its line.
class C_MUTE_DEVICE {
public:
    explicit C_MUTE_DEVICE(const std::string& runtime) {
        std::filesystem::create_directories(runtime + "/dev");
        std::filesystem::permissions(runtime + "/dev", std::filesystem::perms::owner_all);
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = runtime + "/dev/Brennock0";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~C_MUTE_DEVICE() {
        for (int peer : peers_) ::close(peer);
        ::close(fd_);
    }
    // True once a program connected (the limit only guards against a hang).
    bool reached() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 120000) != 1) return false;
        peers_.push_back(::accept(fd_, nullptr, nullptr));
        return peers_.back() >= 0;
    }

private:
    int fd_ = -1;
    std::vector<int> peers_;
};

TEST(ProgramLine, PasswordLeavesTheProcessListOnceRead) {
    const struct {
        const char* program;
        bool make;
    } programs[] = {{VMKOPEN_PATH, false}, {VMKMAKE_PATH, true}};
    for (const auto& p : programs) {
        C_OPEN_WORLD world;
        C_MUTE_DEVICE device(world.folder("runtime"));
        std::vector<std::string> args{p.program};
        if (p.make) {
            args.insert(args.end(), {"/silent", "/create=" + world.folder("new.vmkv"), std::string("/password=") + k_secret,
                                     "/size=8MB", "/filesystem=NTFS", "/quickcreate"});
        } else {
            const std::string volume = world.folder("vol.vmkv");
            vmk_open_test::make_fat_volume(volume, k_secret, {});
            args.insert(args.end(), {"/map=" + volume, "/drive=M", std::string("/password=") + k_secret, "/silent"});
        }
        std::vector<std::string> env = world.environment();
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);

        const bool reached = device.reached();
        const std::string shown = vmk_open_test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(reached) << p.program << " never asked for the driver";
        EXPECT_NE(shown.find("/password="), std::string::npos) << "the keyword itself stays";
        EXPECT_EQ(shown.find(k_secret), std::string::npos) << p.program << " still shows the password";
        EXPECT_NE(shown.find("/silent"), std::string::npos) << "the other arguments stay";
    }
}

}  // namespace
