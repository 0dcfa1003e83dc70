/*
 * Runs real child processes and compares what the children report with what the runner and its
 * helpers return. A helper program, told by its first argument what to do, either ends in a chosen
 * way or writes what it received to a file in a temporary folder, which the test reads once the
 * child has ended. Later tests build on this: command line splitting is checked on its own, then
 * through run_program. The waiting tests pass the runner's end descriptor to wait_with_messages,
 * first without a Qt application and then with one, so their order matters.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/tests/test_util.h"

using vmk_test::TempDir;

namespace {

// A zero byte ends a word rather than standing between two, so empty words survive and text after
// the last zero is dropped: "a\0\0b" gives "a" and "".
std::vector<std::string> zero_separated(const std::string& data) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] == 0) {
            out.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

const std::string& child() {
    static const std::string path = vmk_test::helper("platform_test_child");
    return path;
}

// A poll with no timeout returns 0 while the end descriptor has nothing to report, so this looks
// at the process without waiting for it or collecting its exit code.
bool still_running(const ProgramRunner& r) {
    pollfd p{r.end_fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

}  // namespace

TEST(ProgramRunner, ArgumentsArriveIntactWithoutAShell) {
    TempDir dir;
    const std::string out = dir / "args";
    const std::vector<std::string> tricky = {
        "plain", "with blank", "", "\"quoted\"", "it's", "back\\slash\\", "$HOME", "`id`",
        "a; touch " + dir / "pwned", "*", "two\nlines", "/map=\"/home/ann/x y.vmkv\"", "\xc3\xbcml"};
    std::vector<std::string> args = {"args", out};
    args.insert(args.end(), tricky.begin(), tricky.end());
    int code = -1;
    ASSERT_EQ(ProgramRunner::run_and_wait(child(), args, {}, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(zero_separated(vmk_test::read_file(out)), tricky);
    // This file would appear if a shell had interpreted the "a; touch ..." word.
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(ProgramRunner, ExitCodesAndSignals) {
    // 142 and 255 lie in the range also used for signals (128 plus the number), yet a plain exit
    // with them must come back unchanged.
    for (int wanted : {0, 1, 2, 5, 142, 255}) {
        int code = -1;
        ASSERT_EQ(ProgramRunner::run_and_wait(child(), {"exit", std::to_string(wanted)}, {}, &code), 0);
        EXPECT_EQ(code, wanted);
    }
    int code = -1;
    ASSERT_EQ(ProgramRunner::run_and_wait(child(), {"crash"}, {}, &code), 0);
    EXPECT_EQ(code, 128 + 9);
}

TEST(ProgramRunner, MissingProgramAndFolder) {
    ProgramRunner r;
    EXPECT_EQ(r.start("/nonexistent/program", {}), ENOENT);
    EXPECT_FALSE(r.started());
    EXPECT_EQ(r.start(child(), {"exit", "0"}, "/nonexistent/folder"), ENOENT);
    EXPECT_EQ(run_program("/nonexistent/VMKOPEN.EXE", " /map", true, nullptr), ENOENT);
    EXPECT_EQ(run_program(nullptr, "", true, nullptr), ENOENT);
}

TEST(ProgramRunner, FolderAndOnlyStandardStreamsInherited) {
    TempDir dir;
    const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // A number below 3 would make the descriptor one of the standard streams, and the list below
    // could not show whether it leaked.
    ASSERT_GE(leaked, 3);
    int code = -1;
    ASSERT_EQ(ProgramRunner::run_and_wait(child(), {"fds", dir / "fds"}, dir.path(), &code), 0);
    close(leaked);
    EXPECT_EQ(vmk_test::read_file(dir / "fds"), "0\n1\n2\n");
    ASSERT_EQ(ProgramRunner::run_and_wait(child(), {"cwd", dir / "cwd"}, dir.path(), &code), 0);
    EXPECT_EQ(vmk_test::read_file(dir / "cwd"), dir.path());
}

TEST(ProgramRunner, WaitWithTimeout) {
    ProgramRunner r;
    ASSERT_EQ(r.start(child(), {"sleep", "400"}), 0);
    EXPECT_FALSE(r.wait(20));
    EXPECT_FALSE(r.ended());
    EXPECT_TRUE(r.wait(-1));
    EXPECT_EQ(r.exit_code(), 0);
}

TEST(ProgramRunner, QuietWaitsInStepsAndKills) {
    ProgramRunner p;
    p.set_quiet(true);
    ASSERT_EQ(p.start("/bin/sleep", {"1.5"}), 0);
    int steps = 0;
    // With 500 ms steps a 1.5 s sleep times out at 500 and 1000 ms. The third wait ends close to
    // the exit and may fall on either side of it, hence 2 or 3 steps.
    const auto start = std::chrono::steady_clock::now();
    while (!p.wait(500)) ++steps;
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_GE(steps, 2);
    EXPECT_LE(steps, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));

    TempDir dir;
    ProgramRunner quiet;
    quiet.set_quiet(true);
    ASSERT_EQ(quiet.start(child(), {"stdio", dir / "stdio"}), 0);
    ASSERT_TRUE(quiet.wait(10000));
    EXPECT_EQ(vmk_test::read_file(dir / "stdio"), "/dev/null\n/dev/null\n/dev/null\n");

    ProgramRunner long_one;
    ASSERT_EQ(long_one.start("/bin/sleep", {"60"}), 0);
    EXPECT_FALSE(long_one.wait(50));
    long_one.kill();
    // No wait stands between kill and this check, so kill itself must leave the runner knowing the
    // end and its code, 137.
    EXPECT_TRUE(long_one.ended());
    EXPECT_EQ(long_one.exit_code(), 128 + 9);
}

TEST(FindSystemProgram, FixedFoldersOnly) {
    EXPECT_EQ(find_system_program("true").rfind("/", 0), 0u);
    EXPECT_EQ(find_system_program("no-such-program-here"), "");
}

TEST(CommandLine, SplitLikeTheSystemsPrograms) {
    struct CASE {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {" /run ", {"/run"}},
        {"/map=\"/home/ann/x y.vmkv\" /go", {"/map=/home/ann/x y.vmkv", "/go"}},
        {"\"a b\"c d", {"a bc", "d"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\b\\\\ c", {"a\\b\\\\", "c"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"\"", {""}},
        {"x;rm -rf ~", {"x;rm", "-rf", "~"}},
    };
    for (const CASE& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

TEST(RunProgram, CommandLineWordsBecomeArguments) {
    TempDir dir;
    const std::string out = dir / "args";
    // The program given apart and again as the first word of its own command line.
    const std::string line = "\"" + child() + "\" args \"" + out + "\" /map=\"/home/ann/x y.vmkv\" /go";
    // The repeated program name must be dropped, or the child would see its own path where it
    // expects "args".
    EXPECT_EQ(run_program(child().c_str(), line.c_str(), true, nullptr), 0);
    const std::vector<std::string> expected = {"/map=/home/ann/x y.vmkv", "/go"};
    EXPECT_EQ(zero_separated(vmk_test::read_file(out)), expected);

    // No program: the first word names it.
    std::filesystem::remove(out);
    // The old output is removed first, so a run that never started cannot pass on the earlier
    // file.
    EXPECT_EQ(run_program(nullptr, line.c_str(), true, dir.path().c_str()), 0);
    EXPECT_EQ(zero_separated(vmk_test::read_file(out)), expected);

    EXPECT_EQ(run_program(child().c_str(), "exit 7", true, nullptr), 7);
    // Without waiting, 0 says that the start succeeded; the child's 7 is not reported.
    EXPECT_EQ(run_program(child().c_str(), "exit 7", false, nullptr), 0);
}

TEST(ProgramNames, TableAndResolution) {
    struct CASE {
        const char* system;
        const char* file;
    } cases[] = {
        {"VMKCORE", "libvmkcore.so"}, {"VMKCORE.DLL", "libvmkcore.so"}, {"brnocknt", "brnocknt"},
        {"BRNOCK95", "brnock95"},     {"VMKOPEN.EXE", "vmkopen"},        {"VMKMAKE", "vmkmake"},
        {"VMKREKEY", "vmkrekey"},     {"VMKRESIZE", "vmkresize"},        {"VMKINFO", "vmkinfo"},
        {"vmkwatch.exe", "vmkwatch"}, {"VMKAGENT", "vmkagent"},          {"VMKCARDSRV", "vmkcardsrv"},
        {"VellumarkCOM", "libvellumarkcom.so"}, {"VMKLIVERY", "vmklivery"}, {"BRAND.EXE", "vmklivery"},
        {"ROLLOUTAID", "rolloutaid"}, {"Remove", "vmkremove"},
    };
    for (const CASE& c : cases) {
        const char* file = linux_program_file(c.system);
        ASSERT_NE(file, nullptr) << c.system;
        EXPECT_STREQ(file, c.file) << c.system;
    }
    EXPECT_EQ(linux_program_file("EXITWARD"), nullptr);
    // A known bare name goes to the installation folder, and a path keeps its folder while its
    // last part is translated. An unknown name with a path stays as it is; an unknown bare one is
    // searched for and gives "" when not found.
    EXPECT_EQ(resolve_program_file("VMKWATCH.EXE", "/opt/vmk"), "/opt/vmk/vmkwatch");
    EXPECT_EQ(resolve_program_file("/srv/x/VMKOPEN.EXE", "/opt/vmk"), "/srv/x/vmkopen");
    EXPECT_EQ(resolve_program_file("/srv/x/other", "/opt/vmk"), "/srv/x/other");
    EXPECT_EQ(resolve_program_file("no-such-program-anywhere", "/opt/vmk"), "");
    const std::string sh = resolve_program_file("sh", "/opt/vmk");
    EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
    EXPECT_EQ(installation_directory(), std::filesystem::path(child()).parent_path().string());
}

TEST(WaitWithMessages, WithoutAnEventLoop) {
    ProgramRunner r;
    ASSERT_EQ(r.start(child(), {"sleep", "300"}), 0);
    // 1 means the time ran out, 0 that the descriptor reported the end.
    EXPECT_EQ(wait_with_messages(10, r.end_fd()), 1);
    EXPECT_EQ(wait_with_messages(k_wait_forever, r.end_fd()), 0);
    EXPECT_TRUE(r.wait(0));
}

TEST(WaitWithMessages, EventLoopTurnsAndQuitEndsTheWait) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // Qt keeps references to argc and argv, so both must outlive the application object.
    QCoreApplication app(argc, argv);

    ProgramRunner r;
    ASSERT_EQ(r.start(child(), {"sleep", "200"}), 0);
    bool timer_ran = false;
    QTimer::singleShot(0, &app, [&] { timer_ran = true; });
    EXPECT_EQ(wait_with_messages(10000, r.end_fd()), 0);
    EXPECT_TRUE(timer_ran);  // events were handled during the wait
    EXPECT_TRUE(r.wait(0));

    ProgramRunner r2;
    ASSERT_EQ(r2.start(child(), {"sleep", "400"}), 0);
    EXPECT_EQ(wait_with_messages(10, r2.end_fd()), 1);

    // A quit during the wait ends it with 0 and still ends the outer loop.
    ProgramRunner longer;
    ASSERT_EQ(longer.start(child(), {"daemon"}), 0);
    int result = -1;
    bool was_running = false;
    QTimer::singleShot(0, &app, [&] {
        QTimer::singleShot(20, &app, [&] { QCoreApplication::quit(); });
        result = wait_with_messages(60000, longer.end_fd());
        // A result of 0 would also follow from the child ending, so this records that the quit,
        // not the child, ended the wait.
        was_running = still_running(longer);
    });
    QTimer::singleShot(30000, &app, [&] { QCoreApplication::exit(9); });  // guard
    // The guard would give 9 here; 0 shows that the quit made inside the nested wait reached this
    // loop.
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(was_running);
    // The daemon child is still running at this point, so it is told to end before the wait
    // without limit.
    kill(longer.pid(), SIGTERM);
    EXPECT_TRUE(longer.wait(-1));
    r2.wait(-1);
}
