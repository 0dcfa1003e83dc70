// vmkopen run as a program against the real driver daemon and real volume files.
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "engine/header/header.h"
#include "platform/processes/launch_parameters.h"
#include "platform/settings/settings_store.h"
#include "utilities/vmkopen/drive_scripts.h"
#include "utilities/vmkopen/tests/open_fixture.h"

using namespace vmk_open_test;

namespace {

constexpr char k_password[] = "Open Sesame 7";

class VmkopenRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        world_ = std::make_unique<C_OPEN_WORLD>();
        ASSERT_TRUE(world_->start_daemon());
        // Blanks and folders in every path the program is handed.
        const std::string folder = world_->folder("my volumes");
        std::filesystem::create_directories(folder + "/sub dir");
        first_ = folder + "/sub dir/first vol.vmkv";
        second_ = folder + "/second.vmkv";
        make_fat_volume(first_, k_password, {{"hello.txt", "hello from the volume\n"}});
        make_fat_volume(second_, k_password, {{"other.txt", "second\n"}});
    }
    void TearDown() override { world_.reset(); }

    int open(const std::string& file, char letter, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"/map=" + file, std::string("/drive=") + letter,
                                      std::string("/password=") + k_password, "/silent"};
        args.insert(args.end(), more.begin(), more.end());
        return world_->run(args, &output_);
    }

    std::unique_ptr<C_OPEN_WORLD> world_;
    std::string first_, second_, output_;
};

TEST_F(VmkopenRun, OpensSilentlyAndClosesByDriveLetterOrVolumeFile) {
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    EXPECT_TRUE(is_mount_point(world_->drive('M')));
    EXPECT_EQ(read_text(world_->drive('M') + "/hello.txt"), "hello from the volume\n");

    // Lower case names the same drive.
    EXPECT_EQ(world_->run({"/unmap=m", "/silent"}, &output_), 0) << output_;
    EXPECT_FALSE(is_mount_point(world_->drive('M')));

    // Closing by volume file, with the path written as a value of /UNMAP.
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    EXPECT_EQ(world_->run({"/unmap=" + first_, "/silent"}, &output_), 0) << output_;
    EXPECT_EQ(world_->mounted_drives(), 0);

    // Nothing open there any more: the driver's answer is the exit code.
    EXPECT_NE(world_->run({"/unmap=M:", "/silent"}, &output_), 0);
}

// Agrees to the script as a person at a display would.
void agree_to_script(const std::string& volume, const char* name, const std::string& text) {
    ASSERT_EQ(SettingsStore(SettingsHive::user)
                  .write_u32(DRIVE_SCRIPT_ANSWERS_KEY,
                             drive_script_answer_name(std::filesystem::canonical(volume), name, text), 1),
              0);
}

TEST_F(VmkopenRun, UnmapAllClosesEveryDriveAndRunsEachCloseScriptOnce) {
    const std::string log = world_->folder("closed.log");
    const std::string volume_with_script = world_->folder("my volumes") + "/scripted.vmkv";
    const std::string script = "echo \"closing $PWD\" >> '" + log + "'\n";
    make_fat_volume(volume_with_script, k_password, {{"VellumarkClose.sh", script}});
    agree_to_script(volume_with_script, CLOSE_SCRIPT, script);
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    ASSERT_EQ(open(volume_with_script, 'N'), 0) << output_;
    EXPECT_EQ(world_->mounted_drives(), 2);

    EXPECT_EQ(world_->run({"/unmap=all", "/silent"}, &output_), 0) << output_;
    EXPECT_EQ(world_->mounted_drives(), 0);
    ASSERT_TRUE(wait_until([&] { return !read_text(log).empty(); }));
    EXPECT_EQ(read_text(log), "closing " + world_->drive('N') + "\n");
}

// A volume from someone else carries an open script: a silent open runs nothing, and only
// the text a person agreed to for that volume runs, as long as it stays unchanged.
TEST_F(VmkopenRun, OpenScriptRunsOnlyWhenAgreedTo) {
    const std::string log = world_->folder("opened-script.log");
    const std::string volume = world_->folder("my volumes") + "/scripted.vmkv";
    const std::string script = "echo \"opened $1\" >> '" + log + "'\n";
    make_fat_volume(volume, k_password, {{"VellumarkOpen.sh", script}});
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };

    ASSERT_EQ(open(volume, 'P'), 0) << output_;
    settle();
    EXPECT_EQ(read_text(log), "") << "a script of a volume from elsewhere ran unasked";
    EXPECT_EQ(output_.find("not run"), std::string::npos) << "a silent run says nothing: " << output_;
    ASSERT_EQ(world_->run({"/unmap=P", "/silent"}, &output_), 0) << output_;

    agree_to_script(volume, OPEN_SCRIPT, script);
    ASSERT_EQ(open(volume, 'P'), 0) << output_;
    ASSERT_TRUE(wait_until([&] { return !read_text(log).empty(); }));
    settle();
    EXPECT_EQ(read_text(log), "opened \n");
    // Changed on the drive after it was agreed to: it no longer runs.
    write_text(world_->drive('P') + "/VellumarkOpen.sh", script + "echo more >> '" + log + "'\n");
    ASSERT_EQ(world_->run({"/unmap=P", "/silent"}, &output_), 0) << output_;
    ASSERT_EQ(open(volume, 'P'), 0) << output_;
    settle();
    EXPECT_EQ(read_text(log), "opened \n");
    ASSERT_EQ(world_->run({"/unmap=P", "/silent"}, &output_), 0) << output_;

    // Switched off, not even an agreed script runs.
    agree_to_script(volume, OPEN_SCRIPT, script + "echo more >> '" + log + "'\n");
    ASSERT_EQ(SettingsStore(SettingsHive::user).write_u32(k_settings_root, "RunDriveScripts", 0), 0);
    ASSERT_EQ(open(volume, 'P'), 0) << output_;
    settle();
    EXPECT_EQ(read_text(log), "opened \n");
}

// The decrypted disk a run printed, or "" when it printed none.
std::string printed_disk(const std::string& output) {
    const std::string tag = "Decrypted disk: ";
    const size_t at = output.find(tag);
    if (at == std::string::npos) return {};
    return output.substr(at + tag.size(), output.find('\n', at) - at - tag.size());
}

// A FAT volume whose first sector someone zeroed opens with the geometry its header keeps:
// no drive folder serves it, and its decrypted disk is there whole for repair tools.
TEST_F(VmkopenRun, ZeroedFirstSectorOpensAtTheDecryptedDisk) {
    const std::string volume = world_->folder("zeroed.vmkv");
    vmk_test::VolumeRecipe recipe;
    recipe.password = k_password;
    recipe.sectors = 4096;
    recipe.iterations = 1000;
    recipe.plain_image = fat_image(world_->folder(""), recipe.sectors / 2, {{"kept.txt", "still here\n"}});
    std::fill(recipe.plain_image.begin(), recipe.plain_image.begin() + 512, 0);
    vmk_test::make_volume(volume, recipe);

    ASSERT_EQ(open(volume, 'M'), 0) << output_;
    const std::string disk = printed_disk(output_);
    ASSERT_FALSE(disk.empty()) << output_;
    EXPECT_FALSE(std::filesystem::exists(world_->drive('M'))) << "no folder serves a disk without a file system";
    const std::string served = read_text(disk);
    ASSERT_EQ(served.size(), recipe.plain_image.size());
    EXPECT_TRUE(served == std::string(recipe.plain_image.begin(), recipe.plain_image.end())) << "decrypted as written";
    EXPECT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
}

// The header may be as short as 1024 bytes: the disk behind it is served like any other.
TEST_F(VmkopenRun, ShortHeaderOpensItsDriveFolder) {
    const std::string volume = world_->folder("short header.vmkv");
    vmk_test::VolumeRecipe recipe;
    recipe.password = k_password;
    recipe.sectors = 4096;
    recipe.iterations = 1000;
    recipe.header_size = 1024;
    recipe.plain_image = fat_image(world_->folder(""), recipe.sectors / 2, {{"short.txt", "behind 1024 bytes\n"}});
    vmk_test::make_volume(volume, recipe);

    ASSERT_EQ(open(volume, 'M'), 0) << output_;
    ASSERT_TRUE(is_mount_point(world_->drive('M'))) << output_;
    EXPECT_EQ(read_text(world_->drive('M') + "/short.txt"), "behind 1024 bytes\n");
    write_text(world_->drive('M') + "/new.txt", "written\n");
    EXPECT_EQ(read_text(world_->drive('M') + "/new.txt"), "written\n");
    ASSERT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
    ASSERT_EQ(open(volume, 'M'), 0) << output_;
    EXPECT_EQ(read_text(world_->drive('M') + "/new.txt"), "written\n");
    EXPECT_EQ(world_->run({"/unmap=M", "/silent"}, &output_), 0) << output_;
}

// The person's own file or folder at a drive's path keeps that letter from being used.
TEST_F(VmkopenRun, OwnFileOrFolderAtADrivePathIsNotOpenedOver) {
    write_text(world_->drive('M'), "my file\n", 0644);
    ASSERT_EQ(::mkdir(world_->drive('D').c_str(), 0755), 0);
    ASSERT_EQ(::chmod(world_->drive('D').c_str(), 0755), 0);
    write_text(world_->drive('D') + "/notes.txt", "my notes\n", 0644);
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    EXPECT_TRUE(is_mount_point(world_->drive('E'))) << output_;
    EXPECT_EQ(read_text(world_->drive('M')), "my file\n");
    EXPECT_EQ(read_text(world_->drive('D') + "/notes.txt"), "my notes\n");
    struct stat st {};
    ASSERT_EQ(::stat(world_->drive('M').c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(world_->drive('D').c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(world_->run({"/unmap=E", "/silent"}, &output_), 0) << output_;
}

TEST_F(VmkopenRun, PasswordFailuresGiveTheirCodes) {
    EXPECT_EQ(world_->run({"/map=" + first_, "/drive=M", "/password=wrong", "/silent"}, &output_), 142) << output_;
    EXPECT_EQ(world_->run({"/map=" + first_, "/drive=M", "/silent"}, &output_), 140) << output_;
    // No display and nothing on standard input: the password is missing.
    EXPECT_EQ(world_->run({"/map=" + first_, "/drive=M", "/go"}, &output_), 140) << output_;
    EXPECT_EQ(world_->mounted_drives(), 0);
}

// A volume whose header's encryption type was edited in the file is reported damaged, not
// served with another cipher than its disk was written with.
TEST_F(VmkopenRun, EditedEncryptionTypeIsReportedDamaged) {
    for (const uint16_t type : {6, 17}) {
        SCOPED_TRACE(type);
        std::string bytes = read_text(first_);
        const std::string original = bytes;
        bytes[196] = static_cast<char>(type & 0xFF);
        bytes[197] = static_cast<char>(type >> 8);
        write_text(first_, bytes);
        EXPECT_EQ(open(first_, 'M'), 121) << output_;
        EXPECT_NE(output_.find("(121)"), std::string::npos) << output_;
        EXPECT_EQ(world_->mounted_drives(), 0);
        write_text(first_, original);
    }
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    EXPECT_EQ(read_text(world_->drive('M') + "/hello.txt"), "hello from the volume\n");
}

TEST_F(VmkopenRun, AlreadyOpenVolumeWithExploreIsOnlyShown) {
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    EXPECT_EQ(world_->opened(), "") << "explore was not asked for";
    // A silent run shows no window, the file manager's neither.
    EXPECT_EQ(world_->run({"/map=" + first_, "/drive=N", "/password=x", "/explore", "/silent"}, &output_), 117)
        << output_;
    // At a display; without one nothing could show it, and the run says where it is instead.
    EXPECT_EQ(world_->run({"/map=" + first_, "/drive=N", "/password=x", "/explore"}, &output_, true), 117)
        << output_;
    EXPECT_EQ(world_->mounted_drives(), 1);
    // The file manager is started, not waited for.
    wait_until([&] { return !world_->opened().empty(); });
    EXPECT_EQ(world_->opened(), "1 " + world_->drive('M') + "\n");
    // Without a password too: the open volume is found before one is missed.
    EXPECT_EQ(world_->run({"/map=" + first_, "/explore", "/silent"}, &output_), 117) << output_;
    EXPECT_EQ(world_->mounted_drives(), 1);
}

// Nothing can be open while no driver runs: a close answers at once and leaves no driver
// behind (the stop of every program before an uninstall runs it), on either platform.
TEST(VmkopenClose, StartsNoDriverToCloseWith) {
    C_OPEN_WORLD world;
    struct CASE {
        std::string what;
        int code;
    } cases[] = {{"all", 0}, {"M", VE_NOT_VELLUMARK_DRIVE}, {world.folder("v.vmkv"), VE_NOT_OPEN}};
    for (const char* platform : {"NT", "9x"}) {
        ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "Platform", platform), 0);
        for (const CASE& c : cases) {
            SCOPED_TRACE(std::string(platform) + " /unmap=" + c.what);
            std::string output;
            EXPECT_EQ(world.run({"/unmap=" + c.what, "/silent"}, &output), c.code) << output;
            for (const char* daemon : {"brnocknt", "brnock95"}) {
                const std::string pid_file = world.folder(std::string("runtime/") + daemon + ".pid");
                EXPECT_FALSE(std::filesystem::exists(pid_file)) << daemon << " was started";
                // One started anyway ends with the test.
                if (const long pid = std::atol(read_text(pid_file).c_str()); pid > 0) {
                    ::kill(static_cast<pid_t>(pid), SIGTERM);
                    wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; });
                }
            }
        }
    }
}

TEST_F(VmkopenRun, ExploreShowsTheNewDriveOnce) {
    // Silent: opened, not shown.
    ASSERT_EQ(open(first_, 'M', {"/explore"}), 0) << output_;
    ASSERT_EQ(world_->run({"/map=" + second_, "/drive=Q", std::string("/password=") + k_password, "/explore", "/go"},
                          &output_, true),
              0)
        << output_;
    wait_until([&] { return !world_->opened().empty(); });
    EXPECT_EQ(world_->opened(), "1 " + world_->drive('Q') + "\n");
}

TEST_F(VmkopenRun, DriveChainSkipsALetterInUse) {
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    // M is taken: the last-used drive is M too, so the first free letter is used, and the
    // run says so: a script must not go on writing into M.
    ASSERT_EQ(open(second_, 'M'), 0) << output_;
    EXPECT_TRUE(is_mount_point(world_->drive('D')));
    EXPECT_EQ(read_text(world_->drive('D') + "/other.txt"), "second\n");
    EXPECT_NE(output_.find("Drive M: is in use; the volume is open on D: at " + world_->drive('D') + "\n"),
              std::string::npos)
        << output_;
    ASSERT_EQ(world_->run({"/unmap=all", "/silent"}, &output_), 0) << output_;

    // Without a drive the volume's own letter from last time comes first.
    ASSERT_EQ(world_->run({"/map=" + second_, std::string("/password=") + k_password, "/silent"}, &output_), 0)
        << output_;
    EXPECT_TRUE(is_mount_point(world_->drive('D')));
    EXPECT_EQ(world_->mounted_drives(), 1);
}

// A drive value that is no usable letter is named on standard error at once; the volume
// goes to the next free letter as with a letter in use, and standard output says where.
TEST_F(VmkopenRun, UnusableDriveValuesAreNamedAndTheLetterUsedIsTold) {
    for (const std::string asked : {"ZZ", "A", "C:"}) {
        SCOPED_TRACE(asked);
        std::string errors;
        const int code = run_with({VMKOPEN_PATH, "/map=" + second_, "/drive=" + asked,
                                   std::string("/password=") + k_password, "/silent"},
                                  world_->environment(), &output_, 60, &errors);
        ASSERT_EQ(code, 0) << output_ << errors;
        EXPECT_NE(errors.find("vmkopen: drive '" + asked +
                              "' is not a drive letter from D to Z; the next free letter is used\n"),
                  std::string::npos)
            << errors;
        const std::string held = world_->drives_with("other.txt");
        ASSERT_EQ(held.size(), 1u) << held;
        EXPECT_EQ(output_, "Drive '" + asked + "' is not a drive letter from D to Z; the volume is open on " + held +
                               ": at " + world_->drive(held[0]) + "\n");
        ASSERT_EQ(world_->run({"/unmap=all", "/silent"}, &output_), 0) << output_;
    }
}

// Volumes opened all at once without a drive letter: every open takes a letter of its
// own and answers 0, in every round, though all of them start from the same free letter.
TEST_F(VmkopenRun, ParallelOpensWithoutADriveEachGetALetterOfTheirOwn) {
    expect_parallel_opens_apart(*world_, k_password, 6, 5);
}

// Two opens of one volume at once: one opens it, the other is told the file is in use.
TEST_F(VmkopenRun, TwoOpensOfOneVolumeAtOnceLeaveTheOtherWithFileInUse) {
    expect_one_of_two_opens(*world_, first_, k_password, 5);
}

// A killed daemon leaves its drives as dead mounts. The next open starts a new daemon,
// which clears them before the drive is chosen: /drive=M opens on M again.
TEST_F(VmkopenRun, AfterAKilledDaemonTheLetterAskedForIsUsed) {
    ASSERT_EQ(open(first_, 'M'), 0) << output_;
    world_->kill_daemon();
    ASSERT_EQ(open(second_, 'M'), 0) << output_;
    EXPECT_EQ(output_.find("in use"), std::string::npos) << output_;
    EXPECT_EQ(world_->drives_with("other.txt"), "M");
    EXPECT_EQ(world_->mounted_drives(), 1);

    // The daemon this run started is no child of the test: it is ended by its pid file.
    ASSERT_EQ(world_->run({"/unmap=all", "/silent"}, &output_), 0) << output_;
    const pid_t pid = static_cast<pid_t>(std::atol(read_text(world_->folder("runtime") + "/brnocknt.pid").c_str()));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(VmkopenRun, GoWithADisplayActsAtOnce) {
    ASSERT_EQ(world_->run({"/map=" + first_, "/drive=R", std::string("/password=") + k_password, "/go", "/sound=0"},
                          &output_, true),
              0)
        << output_;
    EXPECT_TRUE(is_mount_point(world_->drive('R')));
    EXPECT_EQ(world_->run({"/unmap=R", "/go", "/sound=0"}, &output_, true), 0) << output_;
    EXPECT_FALSE(is_mount_point(world_->drive('R')));
}

TEST_F(VmkopenRun, HandedOverParametersStayOffTheCommandLine) {
    // The hand-over reaches a program started from this process: give it the world's
    // environment for the run.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const std::string& entry : world_->environment()) {
        const std::string name = entry.substr(0, entry.find('='));
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? old : "");
        ::setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
    }
    const std::string parameters =
        " /map=\"" + first_ + "\" /drive=M /password=\"" + std::string(k_password) + "\" /silent";
    EXPECT_EQ(VMKRun(VMKOPEN_PATH, parameters.c_str()), 0u);
    EXPECT_EQ(read_text(world_->drive('M') + "/hello.txt"), "hello from the volume\n");
    EXPECT_EQ(VMKRun(VMKOPEN_PATH, " /unmap=M /silent"), 0u);
    EXPECT_FALSE(is_mount_point(world_->drive('M')));
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

// A copy of the program in a folder of its own, with the given library files beside it.
std::string program_alone(const C_OPEN_WORLD& world, const std::vector<std::pair<std::string, std::string>>& extra) {
    const std::string alone = world.folder("alone");
    std::filesystem::create_directories(alone);
    const std::filesystem::path bin = std::filesystem::path(VMKOPEN_PATH).parent_path();
    std::filesystem::copy_file(VMKOPEN_PATH, alone + "/vmkopen");
    std::filesystem::copy_file(bin / "libvmkcore.so", alone + "/libvmkcore.so");
    for (const auto& [from, name] : extra) std::filesystem::copy_file(from, alone + "/" + name);
    return alone + "/vmkopen";
}

TEST_F(VmkopenRun, PasswordProviderOpensOrCancelsTheRun) {
    const std::string program = program_alone(*world_, {{VMK_TEST_PROVIDER, "libvmkpwd32.so"}});
    // The stand-in provider answers "<serial>|<description>": give the volume that password.
    std::string provided;
    {
        C_HEADER header;
        ASSERT_EQ(header.open(first_.c_str(), 0), VE_SUCCESS);
        C_CHUNK_PASS* chunk = nullptr;
        ASSERT_EQ(header.decrypt_by_password(&chunk, k_password), VE_SUCCESS);
        char serial[100] = {};
        header.GetSerialNumberString(serial, sizeof serial);
        provided = std::string(serial) + "|";
        ASSERT_EQ(header.change_password(provided.c_str()), VE_SUCCESS);
        ASSERT_EQ(header.write_changes(), VE_SUCCESS);
    }
    EXPECT_EQ(world_->run({"/map=" + first_, "/drive=M", "/usepassworddll", "/silent"}, &output_, false, program), 0)
        << output_;
    EXPECT_EQ(read_text(world_->drive('M') + "/hello.txt"), "hello from the volume\n");

    // Cancelled in the provider: the run ends at once, successfully, with nothing opened.
    EXPECT_EQ(world_->run({"/map=cancel", "/drive=N", "/usepassworddll", "/silent"}, &output_, false, program), 0)
        << output_;
    EXPECT_EQ(world_->mounted_drives(), 1);
}

// A provider that faults gives no password: the silent run ends with the code for a
// missing password, as with a provider that knows none, and opens nothing.
TEST_F(VmkopenRun, FaultInThePasswordProviderEndsOnlyItsRequest) {
    const std::string program = program_alone(*world_, {{VMK_TEST_PROVIDER, "libvmkpwd32.so"}});
    const std::string faulting = world_->folder("my volumes") + "/fault.vmkv";
    make_fat_volume(faulting, k_password, {});
    EXPECT_EQ(world_->run({"/map=" + faulting, "/drive=M", "/usepassworddll", "/silent"}, &output_, false, program),
              VE_PASSWORD_MISSING)
        << output_;
    EXPECT_NE(output_.find("(" + std::to_string(VE_PASSWORD_MISSING) + ")"), std::string::npos) << output_;
    EXPECT_EQ(world_->mounted_drives(), 0);
}

TEST(VmkopenWithoutDriver, GivesTheDriverCodes) {
    C_OPEN_WORLD world;
    // A copy of the program without the daemon beside it: nothing can start the driver.
    const std::string alone = std::filesystem::path(program_alone(world, {})).parent_path();
    const std::string volume = world.folder("x.vmkv");
    make_fat_volume(volume, "x", {});
    std::string output;
    EXPECT_EQ(world.run({"/map=" + volume, "/drive=M", "/password=x", "/silent"}, &output, false, alone + "/vmkopen"),
              102)
        << output;
    EXPECT_NE(output.find("vmkopen: "), std::string::npos) << output;
    EXPECT_NE(output.find("(102)"), std::string::npos) << output;
    EXPECT_EQ(world.run({"/unmap=all", "/silent"}, &output, false, alone + "/vmkopen"), 102) << output;
    // A run that may speak says why, where it can (no display: standard error).
    EXPECT_EQ(world.run({"/unmap=all"}, &output, false, alone + "/vmkopen"), 102);
    EXPECT_NE(output.find("river"), std::string::npos) << output;
}


#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_address_space_reserved = true;
#else
constexpr bool k_address_space_reserved = false;
#endif

// Memory running out ends an unattended run with exit code 1 and says so; it neither
// aborts nor crashes. The run is held to an address-space limit: a line of long values
// makes the program's own allocations the largest it makes, so somewhere below the limit
// it needs, they are what fails.
TEST(VmkopenUnderMemoryLimit, UnattendedRunEndsWithExitCodeOne) {
    if (k_address_space_reserved) GTEST_SKIP() << "the sanitizer reserves more address space than any limit allows";
    C_OPEN_WORLD world;
    const std::string value(120000, 'v');
    std::vector<std::string> args{"/map=" + world.folder("none.vmkv"), "/drive=M", "/password=x", "/silent"};
    for (int n = 0; n < 14; ++n) args.push_back("/x" + std::to_string(n) + "=" + value);
    std::string output;
    const int normal = world.run(args, &output);
    ASSERT_GT(normal, 1) << output;
    const auto limited = [&](uint64_t kib) {
        std::vector<std::string> argv{"/usr/bin/prlimit", "--as=" + std::to_string(kib * 1024), VMKOPEN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_with(argv, world.environment(), &output);
    };
    // The smallest limit (to 64 KiB) under which the run still ends as it does unlimited.
    uint64_t low = 1024, high = 1024 * 1024;
    ASSERT_EQ(limited(high), normal) << output;
    while (high - low > 64) {
        const uint64_t middle = (low + high) / 2;
        (limited(middle) == normal ? high : low) = middle;
    }
    std::string seen;
    bool out_of_memory = false;
    for (uint64_t kib = high; kib + 8192 > high && !out_of_memory; kib -= 256) {
        const int code = limited(kib);
        seen += std::to_string(kib) + " KiB: " + std::to_string(code) + " " + output.substr(0, 80) + "\n";
        out_of_memory = code == 1 && output.find("Out of memory.  Close some applications.") != std::string::npos;
    }
    EXPECT_TRUE(out_of_memory) << seen;
}

}  // namespace
