// Installing and removing as an administrator does it: the setup package the build made,
// run as root into a scratch machine (both settings hives, the shared and the person's
// folders, all below one temp folder), then the installed vmkremove on an X server of the
// test's own (the test runs under xvfb-run), its buttons pressed from the keyboard with
// xdotool. What the machine holds afterwards is compared with what it held before.
#include <gtest/gtest.h>

#include "platform/tests/patience.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "deployment/setup/setup_install.h"
#include "platform/processes/service_supervisor.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using vmk_test::ScopedEnv;

namespace {

std::string build_dir() { return getenv("VMK_BUILD") ? getenv("VMK_BUILD") : "."; }

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + vmk_test::patient(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Every entry below the folder: its kind, and a file's size and content.
using SNAPSHOT = std::map<std::string, std::string>;

SNAPSHOT snapshot(const std::string& top, const std::vector<std::string>& skipped) {
    SNAPSHOT out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        bool skip = false;
        for (const std::string& s : skipped) skip = skip || path == s;
        if (skip) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = path.substr(top.size());
        if (it->is_symlink())
            out[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "folder";
        else
            out[name] = "file of " + std::to_string(it->file_size()) + " bytes: " +
                        std::to_string(std::hash<std::string>()(vmk_test::read_file(path)));
    }
    return out;
}

// What differs between two snapshots, one line an entry.
std::string differences(const SNAPSHOT& before, const SNAPSHOT& after) {
    std::string out;
    for (const auto& [name, what] : before) {
        const auto it = after.find(name);
        if (it == after.end()) out += "gone: " + name + "\n";
        else if (it->second != what) out += "changed: " + name + "\n";
    }
    for (const auto& [name, what] : after)
        if (!before.count(name)) out += "left: " + name + " (" + what + ")\n";
    return out;
}

class InstallRemove : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "an administrator's install runs as root";
        if (!getenv("DISPLAY")) GTEST_SKIP() << "an X server is needed (the test runs under xvfb-run)";
        for (const std::string& d : {home_ + "/Desktop", home_ + "/.config/autostart", top_ + "/opt",
                                     top_ + "/usr/local/bin", top_ + "/usr/share/applications", top_ + "/etc/xdg",
                                     runtime_})
            fs::create_directories(d);
        ::chmod(runtime_.c_str(), 0700);
        // Other programs' files: beside the installation folder, in a folder the setup must
        // refuse, and entries of the person's and of every user.
        vmk_test::write_file(top_ + "/opt/otherprog", "#!/bin/sh\n");
        vmk_test::write_file(top_ + "/usr/local/bin/otherprog", "#!/bin/sh\n");
        vmk_test::write_file(home_ + "/.config/autostart/editor.desktop", "[Desktop Entry]\nExec=/usr/bin/editor\n");
        vmk_test::write_file(top_ + "/usr/share/applications/editor.desktop", "[Desktop Entry]\nExec=/usr/bin/editor\n");
        vmk_test::write_file(home_ + "/Desktop/My Notes.desktop", "[Desktop Entry]\nExec=/usr/bin/notes\n");
    }

    // What the installation started and a failed check left running goes with the test.
    void TearDown() override { vmk_test::end_programs_below(top_); }

    // The package with its words; its exit code, *output what it said.
    int setup(const std::string& words, std::string* output) {
        *output = vmk_test::command_output("'" + build_dir() + "/vellumark-setup' " + words +
                                           " </dev/null 2>&1; echo \"exit=$?\"");
        const size_t at = output->rfind("exit=");
        return at == std::string::npos ? -1 : std::stoi(output->substr(at + 5));
    }

    // The machine, leaving out the runtime folder (sockets and pid files of whatever ran).
    SNAPSHOT machine() { return snapshot(top_, {runtime_}); }

    // A command run in a session bus of its own, which starts what the test's services
    // folders name (and nothing an installation on the machine registered).
    std::string in_session(const std::string& command) {
        return vmk_test::command_output(std::string(VMK_ON_OWN_BUS) + " --services '" + home_ +
                                        "/.local/share/dbus-1/services' --services '" + top_ +
                                        "/usr/share/dbus-1/services' -- " + command);
    }

    // The installed vmkremove, driven as a person would: tick the confirmation, press
    // "Uninstall >", and close the wizard once it has done its work. Its exit code.
    int uninstall(std::string* said) {
        const std::string log = logs_ / "vmkremove.log";
        const std::string program = prefix_ + "/vmkremove";
        std::vector<std::string> words{"/bin/sh", "-c", "exec \"$2\" -- \"$0\" >\"$1\" 2>&1", program, log,
                                       VMK_ON_OWN_BUS};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // In a process group of its own, so that a wizard that never ends goes with its bus.
        posix_spawnattr_t group;
        posix_spawnattr_init(&group);
        posix_spawnattr_setflags(&group, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&group, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], nullptr, &group, argv.data(), environ);
        posix_spawnattr_destroy(&group);
        if (spawned != 0) return -1;
        int status = -1;
        auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
        std::string window;
        const bool shown = wait_for([&] {
            window = trimmed(vmk_test::command_output("xdotool search --onlyvisible --name '^Vellumark Uninstall$'"));
            return window.find_first_not_of("0123456789") == std::string::npos && !window.empty();
        }, std::chrono::seconds(60));
        bool done = false;
        if (shown) {
            // The confirmation box has the focus as the page comes up; the next in line is
            // "Uninstall >".
            vmk_test::run_quietly("xdotool windowfocus --sync " + window);
            vmk_test::run_quietly("xdotool key --delay 100 space Tab space");
            // Escape is the Close button once the work is done; before that it is refused.
            done = wait_for([&] {
                if (ended()) return true;
                if (!fs::exists(prefix_ + "/vmkopen")) vmk_test::run_quietly("xdotool key Escape");
                return false;
            }, std::chrono::seconds(180));
        }
        if (!done) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        *said = vmk_test::read_file(log);
        return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    vmk_test::TempDir temp_, logs_;
    const std::string top_ = temp_.path();
    const std::string home_ = top_ + "/home/ann";
    const std::string prefix_ = top_ + "/opt/vellumark";
    const std::string runtime_ = top_ + "/run";
    ScopedEnv env_[12] = {
        {"HOME", home_.c_str()},
        {"XDG_CONFIG_HOME", (home_ + "/.config").c_str()},
        {"XDG_DATA_HOME", (home_ + "/.local/share").c_str()},
        {"XDG_CONFIG_DIRS", (top_ + "/etc/xdg").c_str()},
        {"XDG_DATA_DIRS", (top_ + "/usr/share").c_str()},
        {"VELLUMARK_MACHINE_CONFIG", (top_ + "/etc/vellumark").c_str()},
        {"VELLUMARK_CONFIG_HOME", (home_ + "/.config/vellumark").c_str()},
        {"VELLUMARK_RUNTIME_DIR", runtime_.c_str()},
        {"VELLUMARK_DRIVES_ROOT", (home_ + "/Vellumark/Drives").c_str()},
        {"SUDO_UID", nullptr},
        {"PKEXEC_UID", nullptr},
        {"DBUS_SESSION_BUS_ADDRESS", nullptr},
    };
};

TEST_F(InstallRemove, InstallUseAndRemoveLeaveTheMachineAsItWas) {
    const SNAPSHOT before = machine();
    std::string out;

    // A folder holding another program's files is refused, and nothing is written.
    EXPECT_EQ(setup("/silent /dir=" + top_ + "/usr/local/bin", &out), SETUP_FOLDER_REFUSED) << out;
    EXPECT_NE(out.find("holds other files and no earlier installation of Vellumark"), std::string::npos) << out;
    EXPECT_EQ(differences(before, machine()), "");

    // A new folder, then the same again over the earlier installation.
    ASSERT_EQ(setup("/silent /dir=" + prefix_, &out), 0) << out;
    ASSERT_EQ(setup("/silent /dir=" + prefix_, &out), 0) << out;

    // The token server answers by activation from the services folder the install wrote,
    // for a user with no registration of their own.
    const std::string shared_service = top_ + "/usr/share/dbus-1/services/org.vellumark.VmkCardSrv.service";
    ASSERT_TRUE(fs::exists(shared_service));
    const std::string reply = in_session("dbus-send --session --print-reply --dest=org.vellumark.VmkCardSrv "
                                         "/org/vellumark/VmkCardSrv org.vellumark.IVmkCardSrv.GetVersion");
    EXPECT_NE(reply.find("int32 1"), std::string::npos) << reply;
    EXPECT_TRUE(wait_for([&] { return !program_file_running(prefix_ + "/vmkcardsrv"); }, std::chrono::seconds(20)))
        << "the server ends with its session";

    // The automation objects, as docs/automation.md has a script make them.
    const char* preload = getenv("VMK_PYTHON_PRELOAD");
    const std::string python =
        std::string(preload && *preload ? std::string("LD_PRELOAD=") + preload +
                                              " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 "
                                        : "") +
        "PYTHONPATH='" + prefix_ + "/python' python3 -c ";
    const std::string about = vmk_test::command_output(
        python + "'import vellumarkcom as v; print(v.CreateObject(\"VellumarkCOM.VellAdmin\").About)'");
    EXPECT_EQ(about, "Vellumark COM Administration component.\n");
    const std::string utility = vmk_test::command_output(
        python + "'import vellumarkcom as v; v.CreateObject(\"VellumarkCOM.VellumarkUtility\"); print(\"made\")'");
    EXPECT_EQ(utility, "made\n");

    std::string said;
    EXPECT_EQ(uninstall(&said), 0) << said;
    EXPECT_EQ(said.find("not removed"), std::string::npos) << said;
    for (const char* program : {"vmkcardsrv", "brnocknt", "vmkagent", "vmkwatch"})
        EXPECT_FALSE(program_file_running(prefix_ + "/" + program)) << program;
    EXPECT_EQ(differences(before, machine()), "");
}

}  // namespace
