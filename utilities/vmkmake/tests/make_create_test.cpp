// Volumes made by vmkmake: the silent program run for every file system and every offered
// encryption type, each volume opened with its password, its image decrypted and checked
// by fsck.fat; and the checks a silent create shares with the wizard.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/header/header.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "engine/common/settings.h"
#include "platform/files/file_names.h"
#include "platform/settings/registry.h"
#include "platform/processes/program_runner.h"
#include "utilities/vmkmake/make_options.h"
#include "utilities/vmkmake/make_step.h"
#include "utilities/vmkmake/tests/volume_check.h"

namespace {

namespace fs = std::filesystem;

// Checks creation at two levels: most tests start the built vmkmake and judge its exit code and
// the files it leaves, while others call run_create_step or update_primary_volume in this process,
// where profile, CONFIG.INI and drives root can be swapped. The fixture gives each test its own
// folder and settings home and removes the folder afterwards. Process-wide settings changed by a
// test are not undone by TearDown, so a test that swaps a source or root resets it at its own end.
// Two tests signal a running creation and look for leftovers.
class MakeCreate : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep parallel runs, and tests within one run,
        // out of each other's folders.
        root_ = fs::temp_directory_path() / ("vmkmake-create-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "cfg");
        setenv("VELLUMARK_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    int run_vmkmake(const std::vector<std::string>& args) {
        ProgramRunner program;
        program.set_quiet(true);
        EXPECT_EQ(program.start(VMKMAKE_PATH, args), 0);
        if (!program.wait(120000)) {
            // ADD_FAILURE records the failure and goes on; FAIL cannot be used here, as it returns
            // without a value and this method returns an int. The kill then keeps a hung program
            // from outliving the test.
            ADD_FAILURE() << "vmkmake did not end";
            program.kill();
        }
        return program.exit_code();
    }

    std::string file(const std::string& name) const { return (root_ / name).string(); }

    fs::path root_;
};

TEST_F(MakeCreate, EveryOfferedEncryptionType) {
    // The list comes from the product code, so a newly offered type is covered without a change
    // here.
    for (const int type : offered_encryption_types()) {
        const std::string tag = encryption_tag(type);
        SCOPED_TRACE(tag);
        const std::string path = file("type-" + tag + ".vmkv");
        ASSERT_EQ(run_vmkmake({"/silent", "/sound=no", "/create=" + path, "/password=Pass word 1", "/size=3MB",
                               "/filesystem=FAT16", "/encryption=" + tag}),
                  0);
        std::string fat;
        vmkmake_test::check_volume(path, "Pass word 1", static_cast<uint16_t>(type), &fat);
        EXPECT_EQ(fat, "FAT16");
    }
}

TEST_F(MakeCreate, EveryFileSystem) {
    // The AUTO rows pin the choice by size: 3MB becomes FAT16 and 600 becomes FAT12. NONE expects
    // an empty kind, as there is no file system to name.
    struct CASE {
        const char* filesystem;
        const char* size;
        const char* fat;
    } cases[] = {
        {"FAT12", "/size=1MB", "FAT12"},       {"FAT16", "/size=20MB", "FAT16"},
        {"FAT32", "/size=262408", "FAT32"},    {"AUTO", "/size=3MB", "FAT16"},
        {"AUTO", "/size=600", "FAT12"},        {"NONE", "/size=1MB", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.filesystem) + " " + c.size);
        // Adding 6 skips "/size=", so "/size=20MB" yields "fs-FAT16-20MB.vmkv". The size belongs
        // in the name because AUTO appears twice, and a create refuses a file that exists.
        const std::string path = file(std::string("fs-") + c.filesystem + "-" + (c.size + 6) + ".vmkv");
        ASSERT_EQ(run_vmkmake({"/silent", "/sound=no", "/quickcreate", "/create=" + path, "/password=abc",
                               c.size, std::string("/filesystem=") + c.filesystem}),
                  0);
        std::string fat;
        // No /encryption is given, so 20 is the type a create takes by default.
        vmkmake_test::check_volume(path, "abc", 20, &fat);
        EXPECT_EQ(fat, c.fat);
    }
}

TEST_F(MakeCreate, ExpandableVolumeGetsItsLimitAndResizeFields) {
    const std::string path = file("grow.vmkv");
    ASSERT_EQ(run_vmkmake({"/silent", "/sound=no", "/create=" + path, "/password=abc", "/size=5MB",
                           "/filesystem=FAT16", "/expandableto=64", "/autoexpand=97", "/autoshrink=12",
                           "/description=Grows"}),
              0);
    C_HEADER header;
    ASSERT_EQ(header.open(path.c_str(), 1), VE_SUCCESS);
    // The stored percentages differ from those asked for: 97 comes back as 95 and, below, 12 as
    // 10. A test with multiples of five would not show this.
    EXPECT_EQ(header.auto_expand_percent(), 95);
    EXPECT_EQ(header.auto_shrink_percent(), 10);
    EXPECT_EQ(header.description(), "Grows");
    std::string fat;
    vmkmake_test::check_volume(path, "abc", 20, &fat);
    EXPECT_EQ(fat, "FAT16");
}

TEST_F(MakeCreate, SilentRunsRefuseWhatTheWizardRefuses) {
    // The program's CONFIG.INI is not ours to change: the checks run in this process
    // with a CONFIG.INI of the test's own.
    std::ofstream(root_ / "CONFIG.INI") << "[encryption]\nAES256=no\n";
    // The path names a program that need not exist; what counts is its folder, where the
    // CONFIG.INI was just written.
    set_ini_section(true, (root_ / "vmkmake").c_str(), nullptr);
    C_UI::silent(1);
    set_prompts_silent(true);
    // Asks for one digit at least. The other passwords in the table contain one, so only the
    // "profile" case can fail on this rule.
    set_password_profile_source([] {
        S_PASSWORD_PROFILE p;
        p.min_digits = 1;
        return p;
    });
    // Each refused case breaks one rule. "ab1" has 3 characters against a minimum of 4, "abcdef1"
    // has 7 against a maximum of 6, and "abcdef" fits in length but has no digit. "abcde1" has 6
    // with both limits at 6, which shows that the limits are inclusive.
    struct CASE {
        const char* name;
        const char* encryption;
        const char* password;
        uint16_t min, max;
        VOLUME_ERROR result;
    } cases[] = {
        {"filtered", "AES256", "abc1", 1, 255, VE_UNSUPPORTED_ENCRYPTION},
        {"short", "2F256", "ab1", 4, 255, VE_PASSWORD_INVALID},
        {"long", "2F256", "abcdef1", 1, 6, VE_PASSWORD_INVALID},
        {"profile", "2F256", "abcdef", 1, 255, VE_PASSWORD_INVALID},
        {"fits", "2F256", "abcde1", 6, 6, VE_SUCCESS},
        {"no password", "2F256", nullptr, 1, 255, VE_PASSWORD_MISSING},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        S_MAKE_OPTIONS o;
        o.silent = 1;
        o.sound = 0;
        o.volume_file = file(std::string(c.name) + ".vmkv");
        o.size_kb = 1024;
        // A null leaves the password unset, which must be answered as missing; an empty password
        // would be a different case.
        if (c.password) o.set_password(c.password);
        o.new_volume->encryption_type(static_cast<uint16_t>(encryption_type_for_tag(c.encryption)));
        o.new_volume->min_length = c.min;
        o.new_volume->max_length = c.max;
        o.new_volume->expandable = 0;
        EXPECT_EQ(run_create_step(o), c.result);
        // Checks both directions: a success leaves the volume, and a refusal leaves no file
        // behind.
        EXPECT_EQ(fs::exists(*o.volume_file), c.result == VE_SUCCESS);
    }
    // The profile and the CONFIG.INI choice hold for the whole process, so later tests would
    // inherit them. The loop uses only EXPECT, so a failed case still reaches these lines.
    set_password_profile_source(nullptr);
    set_ini_section(false, nullptr, nullptr);
}

TEST_F(MakeCreate, ProgramExitCodesForRefusedCreates) {
    const std::string existing = file("there.vmkv");
    std::ofstream(existing) << "keep me";
    EXPECT_EQ(run_vmkmake({"/silent", "/sound=no", "/create=" + existing, "/password=abc", "/size=1MB"}),
              VE_FILE_EXISTS);
    // The exit code alone would not show whether the refused create had already truncated the
    // file.
    std::ifstream in(existing);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");

    const std::string fresh = file("fresh.vmkv");
    EXPECT_EQ(run_vmkmake({"/silent", "/sound=no", "/create=" + fresh, "/size=1MB"}), VE_PASSWORD_MISSING);
    EXPECT_EQ(run_vmkmake({"/silent", "/sound=no", "/create=" + fresh, "/password=abc", "/size=5"}),
              VE_SIZE_TOO_SMALL);
    EXPECT_EQ(run_vmkmake({"/silent", "/sound=no", "/create=" + fresh, "/password=abc", "/maxpassword=2",
                           "/size=1MB"}),
              VE_PASSWORD_INVALID);
    // One check covers the three refusals above, as they share this path. In the last of them
    // "abc" has 3 characters against a maximum of 2.
    EXPECT_FALSE(fs::exists(fresh));
}

// Ctrl-C, a kill or a closed terminal during a silent create is its only cancel: the half
// made file and any side file go, the answer is 2, nothing else is left or started.
TEST_F(MakeCreate, StopSignalsEndACreationAsACancel) {
    const fs::path runtime = root_ / "run";
    fs::create_directories(runtime);
    setenv("VELLUMARK_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string path = file("stopped.vmkv");
    const std::string side = path + ":Backup";
    // Has the same suffix but belongs to another volume, so a cleanup that removed side files by
    // pattern would be caught.
    const std::string bystander = file("bystander.vmkv:Backup");
    std::ofstream(bystander) << "another volume's side file";
    // A missing file counts as -1, so a threshold of 0 is met only once the file exists, even if
    // it is still empty.
    auto size_of = [&] {
        std::error_code ec;
        const auto n = fs::file_size(path, ec);
        return ec ? -1 : static_cast<long long>(n);
    };
    // The file grows as the random fill goes on, then is flushed.
    constexpr long long k_full = 390LL << 20;
    // The moments cover the file's birth, the middle of the fill and its end: k_full is 390 of the
    // 400 MB, or 408944640 bytes, leaving a little room below the full size.
    struct CASE {
        int signal_number;
        long long at_size;  // signalled once the file holds this many bytes (0: as soon as it exists)
    } cases[] = {
        {SIGINT, 0},           {SIGTERM, 0},           {SIGHUP, 0},
        {SIGINT, 32LL << 20},  {SIGTERM, 128LL << 20}, {SIGHUP, 300LL << 20},
        {SIGINT, k_full},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal_number)) + " at " + std::to_string(c.at_size));
        // Written anew each round, because a passing round deletes it. It exists before the
        // program starts, so the cancel must also clear a side file that this run did not make.
        std::ofstream(side) << "a dead volume's side file";
        ProgramRunner program;
        program.set_quiet(true);
        ASSERT_EQ(program.start(VMKMAKE_PATH, {"/silent", "/sound=no", "/create=" + path, "/password=Pass word 1",
                                               "/size=400MB", "/filesystem=FAT32", "/quickcreate=no"}),
                  0);
        bool reached = false;
        // Polls about every 5 ms for up to 6000 rounds, at least 30 seconds. wait(0) asks whether
        // the program has ended without blocking; an early end leaves reached false, so the signal
        // is never sent to a finished process.
        for (int i = 0; i < 6000 && !program.wait(0); ++i) {
            if (size_of() >= c.at_size) {
                reached = true;
                break;
            }
            usleep(5000);
        }
        ASSERT_TRUE(reached) << "the creation ended before the moment";
        ASSERT_EQ(::kill(program.pid(), c.signal_number), 0);
        if (!program.wait(60000)) {
            // FAIL leaves the test at once, so the kill has to come first.
            program.kill();
            FAIL() << "vmkmake did not end after the signal";
        }
        EXPECT_EQ(program.exit_code(), VE_CANCELLED);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(side));
    }
    std::ifstream kept(bystander);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "another volume's side file");
    // The folder was created empty for this test, so anything in it would have come from the runs
    // above.
    EXPECT_TRUE(fs::is_empty(runtime)) << "a silent FAT create starts no daemon";
    unsetenv("VELLUMARK_RUNTIME_DIR");
}

// Processes whose environment names this runtime folder: whatever a run started and left.
std::vector<std::string> processes_of_runtime(const fs::path& runtime) {
    // Compared as a whole "NAME=value" entry, so a runtime folder whose path merely begins the
    // same does not match. Children inherit the variable, so a process that detached from its
    // parent is still found.
    const std::string wanted = "VELLUMARK_RUNTIME_DIR=" + runtime.string();
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename();
        // Process folders have names made only of digits; this skips the others, among them
        // "self", which would be the test itself.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string variable;
        // The entries in environ end in a zero byte, not a newline. Where the file cannot be
        // opened, as with another user's process, the loop does not run and the process is passed
        // over.
        while (std::getline(in, variable, '\0'))
            if (variable == wanted) found.push_back(pid);
    }
    return found;
}

// The wizard walked by GO and FINISH on an off-screen display: a stop signal while it
// makes the volume closes it as a cancel, and nothing it started stays behind.
TEST_F(MakeCreate, StopSignalDuringTheWizardsCreationEndsItAsACancel) {
    const fs::path runtime = root_ / "run";
    fs::create_directories(runtime);
    fs::create_directories(root_ / "machine");
    // The full environment is spelled out, so the wizard needs no real display and takes its
    // settings and drives from the test folder. The runtime entry is also the mark by which
    // leftover processes are found at the end.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + (root_ / "cfg").string(),
                                            "QT_QPA_PLATFORM=offscreen",
                                            "VELLUMARK_CONFIG_HOME=" + (root_ / "cfg").string(),
                                            "VELLUMARK_MACHINE_CONFIG=" + (root_ / "machine").string(),
                                            "VELLUMARK_RUNTIME_DIR=" + runtime.string(),
                                            "VELLUMARK_DRIVES_ROOT=" + (root_ / "drives").string()};
    const std::string path = file("wizard.vmkv");
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        ProgramRunner program;
        program.set_quiet(true);
        ASSERT_EQ(program.start(VMKMAKE_PATH,
                                {"/go", "/finish", "/sound=no", "/shortcut=no", "/create=" + path,
                                 "/password=Pass word 1", "/size=400MB", "/filesystem=FAT32", "/quickcreate=no"},
                                {}, &environment),
                  0);
        bool reached = false;
        for (int i = 0; i < 6000 && !program.wait(0); ++i) {
            std::error_code ec;
            // For a missing file, file_size returns the largest unsigned value, which would pass
            // the 64 MB test. The check of ec is what keeps the loop waiting, and it must come
            // after the call that sets it.
            if (fs::file_size(path, ec) >= (64u << 20) && !ec) {
                reached = true;
                break;
            }
            usleep(5000);
        }
        ASSERT_TRUE(reached) << "the wizard ended before it was signalled";
        ASSERT_EQ(::kill(program.pid(), signal_number), 0);
        if (!program.wait(60000)) {
            program.kill();
            FAIL() << "the wizard did not end after the signal";
        }
        EXPECT_EQ(program.exit_code(), VE_CANCELLED);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(path + ":Backup"));
    }
    // Looked up after both rounds, so a process left by either signal is caught.
    EXPECT_EQ(processes_of_runtime(runtime), std::vector<std::string>{}) << "a process the wizard started stayed";
}

TEST_F(MakeCreate, PrimaryVolumeIsSetOnlyWhenNoneIsUsable) {
    // With this root, a path under drives/D counts as lying on another drive, while the test's
    // other files lie on the system drive.
    set_drives_root((root_ / "drives").string());
    fs::create_directories(root_ / "drives" / "D");
    const std::string made = file("made.vmkv");
    std::ofstream(made) << "x";
    auto primary = [] {
        std::string value;
        read_registry_text(SettingsHive::user, AGENT_KEY, PRIMARY_VALUE, &value);
        return value;
    };
    // A missing file on the system drive is surely gone, so it is replaced; a missing one on drive
    // D may be on a volume that is closed now, so it stays.
    struct CASE {
        const char* before;  // null: no value
        bool replaced;
    } cases[] = {
        {nullptr, true},
        {"", true},
        {"/nowhere/gone.vmkv", true},          // a missing file on the system drive
        {"DRIVES/D/gone.vmkv", false},          // a missing file on another drive
        {"EXISTING", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "none");
        std::string before = c.before ? c.before : "";
        // Swaps the six letters of "DRIVES" for the real root, so "DRIVES/D/gone.vmkv" becomes a
        // path in the test folder's drives/D.
        if (before.rfind("DRIVES", 0) == 0) before = (root_ / "drives").string() + before.substr(6);
        if (before == "EXISTING") {
            before = file("other.vmkv");
            std::ofstream(before) << "y";
        }
        // A null removes the value and an empty text writes one; the two are different states in
        // the settings, and both must count as no primary volume.
        if (c.before) SettingsStore(SettingsHive::user).write_text(AGENT_KEY, PRIMARY_VALUE, before);
        else delete_registry_value(SettingsHive::user, AGENT_KEY, PRIMARY_VALUE);
        update_primary_volume(made);
        EXPECT_EQ(primary(), c.replaced ? made : before);
    }
    // The root holds for the whole process, so it is reset before other tests run.
    set_drives_root("");
}

}  // namespace
