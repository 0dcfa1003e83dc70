#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/processes/runtime_dir.h"
#include "platform/processes/service_supervisor.h"
#include "platform/processes/services.h"
#include "platform/tests/test_util.h"

using vmk_test::ScopedEnv;
using vmk_test::TempDir;

namespace {

class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = dir_ / "run";
        env_ = std::make_unique<ScopedEnv>("VELLUMARK_RUNTIME_DIR", runtime_.c_str());
    }
    // Whatever a test started ends with it.
    void TearDown() override {
        for (int pid : started_) kill(pid, SIGKILL);
    }
    int remember(const ServiceSupervisor& s) {
        int pid = -1;
        if (s.running(&pid)) started_.push_back(pid);
        return pid;
    }
    TempDir dir_;
    std::string runtime_;
    std::unique_ptr<ScopedEnv> env_;
    std::vector<int> started_;
    const std::string child_ = vmk_test::helper("platform_test_child");
};

bool alive(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

TEST_F(RuntimeFolder, CreatedPrivateAndCheckedWhenFound) {
    std::string path;
    ASSERT_EQ(runtime_dir(&path), 0);
    EXPECT_EQ(path, runtime_);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    chmod(path.c_str(), 0755);  // others could read it
    EXPECT_EQ(runtime_dir(&path), EPERM);
    chmod(path.c_str(), 0700);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);  // someone else's folder
        EXPECT_EQ(runtime_dir(&path), EPERM);
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    }
    const std::string link = dir_ / "link";
    ASSERT_EQ(symlink(runtime_.c_str(), link.c_str()), 0);
    {
        ScopedEnv moved("VELLUMARK_RUNTIME_DIR", link.c_str());
        EXPECT_EQ(runtime_dir(&path), ENOTDIR);
    }
    {
        ScopedEnv none("VELLUMARK_RUNTIME_DIR", nullptr);
        ScopedEnv xdg("XDG_RUNTIME_DIR", dir_.path().c_str());
        ASSERT_EQ(runtime_dir(&path), 0);
        EXPECT_EQ(path, dir_ / "vellumark");
    }
}

TEST_F(RuntimeFolder, SupervisorStartsAsksAndStops) {
    ServiceSupervisor daemon("testd", child_, {"daemon"});
    EXPECT_FALSE(daemon.running());
    ASSERT_EQ(daemon.start(), 0);
    const int pid = remember(daemon);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(vmk_test::read_file(runtime_ + "/testd.pid"), std::to_string(pid) + "\n");
    EXPECT_NE(getsid(pid), getsid(0));  // detached into a session of its own
    EXPECT_EQ(daemon.start(), EALREADY);

    // Its program file replaced by an update: still the same daemon.
    const std::string copy = dir_ / "daemon-copy";
    std::filesystem::copy_file(child_, copy);
    chmod(copy.c_str(), 0755);
    ServiceSupervisor updated("updated", copy, {"daemon"});
    ASSERT_EQ(updated.start(), 0);
    remember(updated);
    std::filesystem::copy_file(child_, copy + ".new");
    std::filesystem::rename(copy + ".new", copy);
    EXPECT_TRUE(updated.running());
    EXPECT_EQ(updated.stop(5000), 0);

    ASSERT_EQ(daemon.stop(5000), 0);
    EXPECT_FALSE(daemon.running());
    EXPECT_FALSE(std::filesystem::exists(runtime_ + "/testd.pid"));
    EXPECT_TRUE(vmk_test::eventually([&] { return !alive(pid); }));
    EXPECT_EQ(daemon.stop(100), 0);  // stopping what is not running is done at once
}

TEST_F(RuntimeFolder, PidFileMustNameALiveProcessOfThatProgram) {
    ServiceSupervisor daemon("testd", child_, {"daemon"});
    std::string pid_file;
    ASSERT_EQ(daemon.pid_file(&pid_file), 0);
    const struct {
        std::string content;
    } stale[] = {{std::to_string(getpid()) + "\n"},  // alive, but another program
                 {"999999999\n"},                      // no such process
                 {"garbage"},
                 {"-5\n"},
                 {"1\n"}};  // init: someone else's
    for (const auto& s : stale) {
        vmk_test::write_file(pid_file, s.content);
        EXPECT_FALSE(daemon.running()) << s.content;
    }
    ASSERT_EQ(daemon.start(), 0);
    remember(daemon);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(5000), 0);
}

TEST_F(RuntimeFolder, StubbornDaemonIsNotKilledAndBadStartsFail) {
    const std::string ready = dir_ / "ready";
    ServiceSupervisor stubborn("stubborn", child_, {"stubborn", ready});
    ASSERT_EQ(stubborn.start(), 0);
    const int pid = remember(stubborn);
    ASSERT_TRUE(vmk_test::eventually([&] { return std::filesystem::exists(ready); }));
    EXPECT_EQ(stubborn.stop(200), ETIMEDOUT);
    EXPECT_TRUE(stubborn.running());
    EXPECT_TRUE(alive(pid));

    ServiceSupervisor missing("missing", dir_ / "no-such-program");
    EXPECT_EQ(missing.start(), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(runtime_ + "/missing.pid"));

    for (const char* bad : {"../evil", "a/b", "", ".hidden", "-x"}) {
        ServiceSupervisor s(bad, child_);
        EXPECT_EQ(s.start(), EINVAL) << bad;
    }
    ServiceSupervisor relative("rel", "platform_test_child");
    EXPECT_EQ(relative.start(), EINVAL);
}

TEST_F(RuntimeFolder, ServiceRoutines) {
    EXPECT_EQ(query_service_state("TestDaemon"), 0u);
    EXPECT_TRUE(remove_service("TestDaemon"));  // a service that does not exist
    EXPECT_FALSE(start_service("TestDaemon"));
    EXPECT_FALSE(wait_for_service_state("TestDaemon", SERVICE_RUNNING, 100));

    ASSERT_TRUE(service_control(SERVICE_OP_CREATE_AND_START, "TestDaemon", child_.c_str(), "Test", 3));
    ServiceSupervisor view("testdaemon", child_);
    remember(view);
    EXPECT_EQ(query_service_state("testdaemon"), SERVICE_RUNNING);  // names compare without case
    EXPECT_TRUE(create_driver_service("TestDaemon", "/other/path", "x", 3));  // exists: success
    EXPECT_TRUE(start_service("TestDaemon"));  // already running counts as success
    EXPECT_TRUE(service_control(SERVICE_OP_STOP, "TestDaemon", nullptr, nullptr, 0));
    EXPECT_EQ(query_service_state("TestDaemon"), SERVICE_STOPPED);
    EXPECT_FALSE(stop_service("TestDaemon"));  // nothing to stop

    EXPECT_TRUE(service_control(SERVICE_OP_START, "TestDaemon", nullptr, nullptr, 0));
    remember(view);
    EXPECT_TRUE(service_control(SERVICE_OP_STOP_AND_DELETE, "TestDaemon", nullptr, nullptr, 0));
    EXPECT_EQ(query_service_state("TestDaemon"), 0u);

    ASSERT_TRUE(install_driver_service(child_.c_str(), "Other", nullptr, "group"));
    remember(ServiceSupervisor("other", child_));
    EXPECT_TRUE(remove_service("Other"));
    EXPECT_EQ(query_service_state("Other"), 0u);

    EXPECT_FALSE(service_control(9, "TestDaemon", nullptr, nullptr, 0));
    EXPECT_FALSE(service_control(SERVICE_OP_START, nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(create_driver_service("../x", child_.c_str(), "x", 3));
    EXPECT_FALSE(create_driver_service("Rel", "relative/path", "x", 3));

    std::string program;
    ASSERT_TRUE(service_program("BrnockNT", &program));  // the system's own, beside this program
    EXPECT_EQ(std::filesystem::path(program).filename(), "brnocknt");
}

namespace {

// Runs check as an ordinary user: in a child that drops to uid and gid 65534 when this test
// runs as root, in this process otherwise. The child's answer is the step that failed, or
// nothing.
std::string as_ordinary_user(const std::function<std::string()>& check) {
    if (geteuid() != 0) return check();
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string failed = "could not become uid 65534";
        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)
            failed = check();
        (void)!write(pipe_fds[1], failed.data(), failed.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return answer;
}

}  // namespace

// A driver daemon makes itself non-dumpable, which closes its /proc entries to its own user:
// the supervisor still knows it runs (by its lock), finds its pid, and stops it.
TEST_F(RuntimeFolder, DaemonThatIsNotDumpableIsKnownToItsOwner) {
    // What an ordinary user can reach: a copy of the program and a runtime folder of its own.
    chmod(dir_.path().c_str(), 0755);
    const std::string program = dir_ / "private-daemon";
    std::filesystem::copy_file(child_, program);
    chmod(program.c_str(), 0755);
    const std::string runtime = dir_ / "user-run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
    }

    const std::string failed = as_ordinary_user([&]() -> std::string {
        setenv("VELLUMARK_RUNTIME_DIR", runtime.c_str(), 1);
        // It takes its lock a moment after its start, as a daemon does after its first steps,
        // and only then closes its /proc entries: the starter knows it by what it runs until
        // the lock tells.
        ServiceSupervisor daemon("privd", program, {"private-daemon", runtime + "/privd.lock", "300"});
        if (daemon.running()) return "running before it was started";
        if (daemon.start() != 0) return "start";
        // What a failed check leaves running ends with it.
        const auto failed_at = [&](const char* step) {
            int left = -1;
            if (daemon.running(&left) && left > 0) kill(left, SIGKILL);
            return std::string(step);
        };
        // A start right after it: the first is found, no second daemon is made.
        if (daemon.start() != EALREADY) return failed_at("a second start made a second daemon");
        // Not dumpable once it holds the lock: only the lock tells.
        if (!vmk_test::eventually([&] { return daemon.running(); })) return failed_at("not found running");
        int pid = -1;
        if (!daemon.running(&pid) || pid <= 0) return failed_at("no pid");
        std::ifstream pid_file(runtime + "/privd.pid");
        int written = 0;
        if (!(pid_file >> written) || written != pid) return failed_at("the pid file names another process");
        // Its program is known from what every process shows every user, though its
        // executable link is closed to its owner (its /proc entries then belong to root).
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        struct stat entry {};
        if (!vmk_test::eventually([&] { return ::stat(status.c_str(), &entry) == 0 && entry.st_uid == 0; }))
            return failed_at("its /proc entries stayed open to its owner");
        const std::string real = std::filesystem::canonical(program);
        // (program_started_as: new)
        if (!process_runs_program(pid, program)) return failed_at("not seen running its program");
        if (!program_file_running(real)) return failed_at("its program not seen running");
        if (daemon.stop(10000) != 0) {
            kill(pid, SIGKILL);
            return "not stopped";
        }
        if (daemon.running()) return "still running after the stop";
        if (!vmk_test::eventually([&] { return !program_file_running(real); })) return "its program still seen running";
        return "";
    });
    EXPECT_EQ(failed, "");
}

// A lock file nobody holds, or that is not a file, says nothing runs.
TEST_F(RuntimeFolder, FreeLockFileNamesNoHolder) {
    std::string dir;
    ASSERT_EQ(runtime_dir(&dir), 0);
    EXPECT_EQ(program_lock_holder(dir + "/none.lock"), -1);
    const int fd = take_program_lock(dir + "/own.lock");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(program_lock_holder(dir + "/own.lock"), -1);  // a process never sees its own lock
    EXPECT_EQ(take_program_lock(dir + "/own.lock"), -1) << "taken twice";
    close(fd);
    ASSERT_EQ(symlink((dir + "/own.lock").c_str(), (dir + "/link.lock").c_str()), 0);
    EXPECT_EQ(take_program_lock(dir + "/link.lock"), -1);  // never through a link
}

// A runtime folder that cannot be used is named, with what to do about it, in the one line
// a failing program prints.
TEST_F(RuntimeFolder, RefusedFolderIsNamedWithWhatToDo) {
    EXPECT_EQ(runtime_dir_refusal(), "");  // not made yet: it will be
    std::string path;
    ASSERT_EQ(runtime_dir(&path), 0);
    EXPECT_EQ(runtime_dir_refusal(), "");

    const std::string elsewhere = dir_ / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    struct CASE {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const std::vector<CASE> cases = {
        {"a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), runtime_.c_str()), 0); }, "is a link"},
        {"a file", [&] { vmk_test::write_file(runtime_, "x"); }, "is not a folder"},
        {"open to others", [&] { ASSERT_EQ(mkdir(runtime_.c_str(), 0755), 0); }, "chmod 700 " },
        {"another user's",
         [&] {
             ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(runtime_.c_str(), 65534, 65534), 0);
             }
         },
         "belongs to another user"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(runtime_);
        c.make();
        if (std::string(c.name) == "another user's" && geteuid() != 0) continue;
        std::string unused;
        EXPECT_NE(runtime_dir(&unused), 0);
        const std::string said = runtime_dir_refusal();
        EXPECT_NE(said.find(runtime_), std::string::npos) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_NE(said.find("XDG_RUNTIME_DIR"), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    }
    std::filesystem::remove_all(runtime_);
}
