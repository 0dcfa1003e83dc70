#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/processes/launch_parameters.h"
#include "platform/processes/shared_block.h"
#include "platform/tests/memory_search.h"

namespace fs = std::filesystem;

namespace {

class HandOver : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vmk-handover-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        out_ = (dir_ / "child.txt").string();
        setenv("HANDOVER_OUT", out_.c_str(), 1);
        unsetenv("HANDOVER_EXIT");
    }
    void TearDown() override {
        unsetenv("HANDOVER_OUT");
        fs::remove_all(dir_);
        shm_unlink(own_block().c_str());
    }
    // The two lines the child wrote.
    std::vector<std::string> child_lines() {
        std::ifstream in(out_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    static std::string own_block() {
        return shared_block_name((std::string(k_launch_block_name) + "-" + std::to_string(getpid())).c_str());
    }
    fs::path dir_;
    std::string out_;
};

TEST_F(HandOver, ParametersReachTheStartedProgram) {
    setenv("HANDOVER_EXIT", "142", 1);
    const uint32_t code = VMKRun(HANDOVER_CHILD, "/map=\"/home/Ann/x y.vmkv\" /password=secret /go");
    EXPECT_EQ(code, 142u);  // the started program's exit code
    const std::vector<std::string> lines = child_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1| /map=\"/home/Ann/x y.vmkv\" /password=secret /go");
    // The block is emptied and gone after the first take.
    EXPECT_EQ(lines[1], "0|");
    EXPECT_EQ(shm_open(own_block().c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HandOver, LongParametersAreCutToTheBlock) {
    const std::string long_text(600, 'x');
    EXPECT_EQ(VMKRun(HANDOVER_CHILD, long_text.c_str()), 0u);
    const std::vector<std::string> lines = child_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1| " + std::string(498, 'x'));
}

TEST_F(HandOver, WithoutAStarterTheCommandLineStands) {
    char text[64] = "junk";
    EXPECT_EQ(VMKRunCommandLineParameters(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    // Nothing is left behind by the look.
    const std::string parent_block =
        shared_block_name((std::string(k_launch_block_name) + "-" + std::to_string(getppid())).c_str());
    EXPECT_EQ(shm_open(parent_block.c_str(), O_RDONLY, 0), -1);
}

// The parameters may hold a password: the starter's own copy of them is wiped once the
// started program has taken them.
TEST_F(HandOver, StarterKeepsNoCopyOfTheParameters) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory is too large to search";
#endif
    std::vector<uint8_t> inverted(32);
    for (size_t i = 0; i < inverted.size(); ++i) inverted[i] = static_cast<uint8_t>(~('a' + (i * 7) % 26));
    const std::string head = "/map=\"/home/Ann/x.vmkv\" /password=";
    std::vector<char> parameters(head.size() + inverted.size() + 1, 0);
    std::memcpy(parameters.data(), head.data(), head.size());
    vmk_test::uninvert(inverted, parameters.data() + head.size());
    ASSERT_GT(vmk_test::plaintext_copies(inverted), 0u) << "the search must see the caller's text";
    EXPECT_EQ(VMKRun(HANDOVER_CHILD, parameters.data()), 0u);
    explicit_bzero(parameters.data(), parameters.size());
    EXPECT_EQ(vmk_test::plaintext_copies(inverted), 0u);
}

TEST_F(HandOver, MissingProgramGivesTheSystemError) {
    EXPECT_EQ(VMKRun((dir_ / "no-such-program").c_str(), "/go"), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(shm_open(own_block().c_str(), O_RDONLY, 0), -1);
}

TEST_F(HandOver, SystemNamesStandForTheirLinuxFiles) {
    // "<folder>/VMKREKEY.EXE" is the file vmkrekey in that folder; a bare name is looked
    // for in the running program's folder (the tests sit beside handover_child), never
    // along PATH.
    fs::create_symlink(HANDOVER_CHILD, dir_ / "vmkrekey");
    const std::string names[] = {(dir_ / "VMKREKEY.EXE").string(), (dir_ / "vmkrekey.exe").string(),
                                 fs::path(HANDOVER_CHILD).filename().string()};
    for (const std::string& name : names) {
        fs::remove(out_);
        EXPECT_EQ(VMKRun(name.c_str(), "/go"), 0u) << name;
        const std::vector<std::string> lines = child_lines();
        ASSERT_EQ(lines.size(), 2u) << name;
        EXPECT_EQ(lines[0], "1| /go") << name;
    }
    EXPECT_EQ(VMKRun("VMKREKEY.EXE", "/go"), static_cast<uint32_t>(ENOENT));  // no vmkrekey beside the tests
    EXPECT_EQ(shm_open(own_block().c_str(), O_RDONLY, 0), -1);
}

// Plants this process's hand-over block as someone else would: then starts the child,
// which must refuse it and leave it untouched.
void plant_block(const std::string& name, uid_t owner, mode_t mode, const char* text) {
    shm_unlink(name.c_str());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(ftruncate(fd, LAUNCH_BLOCK_SIZE), 0);
    ASSERT_EQ(pwrite(fd, text, strlen(text) + 1, 0), static_cast<ssize_t>(strlen(text) + 1));
    if (owner != geteuid()) {
        ASSERT_EQ(fchown(fd, owner, owner), 0) << "tests run as root";
    }
    close(fd);
}

// Starts the hand-over child directly (not through VMKRun) and waits for it to end well.
void run_child_of_this_process() {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(HANDOVER_CHILD, HANDOVER_CHILD, nullptr);
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HandOver, BlockOfAnotherUserOrOpenToOthersIsRefused) {
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
    } const cases[] = {
        {"another user's block", 4242, 0600},
        {"a block others may write", geteuid(), 0666},
        {"a block others may read", geteuid(), 0604},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != geteuid() && geteuid() != 0) GTEST_SKIP() << "needs root to give a block away";
        plant_block(own_block(), c.owner, c.mode, " /map=\"/tmp/evil.vmkv\" /go");
        // The child's parent is this process, so it looks for exactly the planted block.
        run_child_of_this_process();
        const std::vector<std::string> lines = child_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "0|");
        EXPECT_EQ(lines[1], "0|");
        // Refused blocks are neither read nor wiped nor removed.
        const int fd = shm_open(own_block().c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        char text[8] = {};
        EXPECT_EQ(pread(fd, text, 5, 0), 5);
        EXPECT_STREQ(text, " /map");
        close(fd);

        C_SHARED_BLOCK block;
        EXPECT_FALSE(block.open(LAUNCH_BLOCK_SIZE, (std::string(k_launch_block_name) + "-" + std::to_string(getpid())).c_str()));
        // And a starter refuses to hand over through it.
        EXPECT_EQ(VMKRun(HANDOVER_CHILD, "/go"), static_cast<uint32_t>(EACCES));
        shm_unlink(own_block().c_str());
    }
}

// Programs started side by side by one parent look for the same block: the empty block
// one of them made for its look is no hand-over for the other, which keeps its own line.
TEST_F(HandOver, EmptyBlockOfASiblingsLookHandsOverNothing) {
    plant_block(own_block(), geteuid(), 0600, "");
    run_child_of_this_process();
    const std::vector<std::string> lines = child_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0|");
    EXPECT_EQ(lines[1], "0|");
}

TEST(SharedBlock, FixedNamesAndSizes) {
    EXPECT_STREQ(k_launch_block_name, "EHEZI-056K81J5-1932-86G5-AJ49-N4B3H0W93I1Z");
    EXPECT_EQ(LAUNCH_BLOCK_SIZE, 500u);
    EXPECT_EQ(shared_block_name("x"), "/vellumark-" + std::to_string(geteuid()) + "-x");
}

TEST(SharedBlock, CreatedPrivateAndNamedForTheUser) {
    C_SHARED_BLOCK a;
    ASSERT_TRUE(a.open(64, nullptr));  // a fresh GUID name
    EXPECT_TRUE(a.was_created());
    EXPECT_EQ(a.name().rfind("/vellumark-" + std::to_string(geteuid()) + "-{", 0), 0u);
    struct stat st;
    const int fd = shm_open(a.name().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    // A second open of the same name shares the memory and did not create it.
    const std::string own = a.name().substr(a.name().find('{'));
    C_SHARED_BLOCK b;
    ASSERT_TRUE(b.open(64, own.c_str()));
    EXPECT_FALSE(b.was_created());
    std::memcpy(a.data(), "hello", 6);
    EXPECT_STREQ(static_cast<const char*>(b.data()), "hello");
    // Larger than the existing block: refused.
    C_SHARED_BLOCK c;
    EXPECT_FALSE(c.open(128, own.c_str()));
    a.unlink();
    // Names that could leave the user's space are refused.
    for (const char* bad : {"", "a/b", "../x", "x y"}) EXPECT_FALSE(c.open(8, bad)) << bad;
}

}  // namespace
