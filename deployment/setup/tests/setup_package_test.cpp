// The setup package the build makes, installed unattended into temp folders (hives, XDG
// folders and home moved there): files with their modes and stamps, settings and the
// installation record, the registrations, desktop entries checked by desktop-file-validate,
// the installer password, the folders it installs into and the refusals that write nothing,
// and the first volume made by vmkmake. The round trip with the uninstaller is
// install_remove_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deployment/gatekeeper.h"
#include "deployment/install_record.h"
#include "deployment/setup/setup_install.h"
#include "deployment/setup/setup_package.h"
#include "platform/desktop/module_resources.h"
#include "platform/desktop/resource_file.h"
#include "platform/processes/person.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/person_world.h"
#include "platform/tests/test_util.h"

namespace fs = std::filesystem;

namespace {

std::string build_dir() { return getenv("VMK_BUILD") ? getenv("VMK_BUILD") : "."; }

class SetupPackage : public ::testing::Test {
protected:
    vmk_test::TempDir temp_;
    std::string prefix_ = temp_ / "prefix";
    std::string package_ = temp_ / "vellumark-setup";
    vmk_test::ScopedEnv home_{"HOME", (temp_ / "home").c_str()};
    vmk_test::ScopedEnv user_{"VELLUMARK_CONFIG_HOME", (temp_ / "user").c_str()};
    vmk_test::ScopedEnv machine_{"VELLUMARK_MACHINE_CONFIG", (temp_ / "machine").c_str()};
    vmk_test::ScopedEnv data_{"XDG_DATA_HOME", (temp_ / "data").c_str()};
    vmk_test::ScopedEnv config_{"XDG_CONFIG_HOME", (temp_ / "config").c_str()};
    vmk_test::ScopedEnv data_dirs_{"XDG_DATA_DIRS", (temp_ / "share").c_str()};
    vmk_test::ScopedEnv config_dirs_{"XDG_CONFIG_DIRS", (temp_ / "xdg").c_str()};
    vmk_test::ScopedEnv drives_{"VELLUMARK_DRIVES_ROOT", (temp_ / "drives").c_str()};

    void SetUp() override {
        fs::create_directories(temp_ / "home");
        fresh_package();
    }

    // The built package under the test's own name: a hard link where it can be (every change
    // writes a new file and renames it, so the built one is never touched), else a copy.
    void fresh_package() {
        std::error_code ec;
        fs::remove(package_, ec);
        fs::create_hard_link(build_dir() + "/vellumark-setup", package_, ec);
        if (ec) fs::copy_file(build_dir() + "/vellumark-setup", package_);
    }

    // Changes resources of the test's copy of the package.
    void set_resource(const std::string& name, const std::vector<uint8_t>& data) {
        ResourceUpdate u;
        ASSERT_EQ(u.begin(package_), 0);
        ASSERT_EQ(u.update(k_resource_type_rcdata, name, k_language_neutral, data.data(), data.size()), 0);
        ASSERT_EQ(u.commit(), 0);
    }
    void set_text(const std::string& name, const std::string& text) {
        std::vector<uint8_t> v(text.begin(), text.end());
        v.push_back(0);
        set_resource(name, v);
    }
    void set_password(const std::string& password) {
        std::vector<uint8_t> gate(k_gatekeeper_size);
        make_gatekeeper(S_GATEKEEPER_VALUES(), false, password, gate.data());
        set_resource("GATEKEEPER", gate);
    }
    int install(const std::string& args, const std::string& input = "", std::string* output = nullptr) {
        const std::string command = "printf '%s' '" + input + "' | '" + package_ + "' " + args + " 2>&1; echo \"exit=$?\"";
        const std::string out = vmk_test::command_output(command);
        if (output) *output = out;
        const size_t at = out.rfind("exit=");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
    }
    bool nothing_written() {
        return !fs::exists(prefix_) && !fs::exists(SettingsStore::hive_file(SettingsHive::machine)) &&
               !fs::exists(temp_ / "share") && !fs::exists(temp_ / "xdg");
    }
};

TEST_F(SetupPackage, InstallsTheDeliverablesStampedWithSettingsAndEntries) {
    std::string out;
    ASSERT_EQ(install("/silent /dir='" + prefix_ + "' /menu='Field Tools'", "", &out), 0) << out;
    const struct {
        const char* file;
        const char* internal;
    } programs[] = {{"vmkopen", "VMKOPEN"}, {"vmkmake", "VMKMAKE"}, {"vmkagent", "VMKAGENT"},
                    {"brnocknt", "BRNOCKNT"}, {"libvmkcore.so", "VMKCORE"}, {"libvellumarkcom.so", "VELLUMARKCOM"}};
    for (const auto& p : programs) {
        const std::string path = prefix_ + "/" + p.file;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << p.file;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << p.file;
        std::string name;
        EXPECT_TRUE(get_file_internal_name(path.c_str(), &name)) << p.file;
        EXPECT_EQ(name, p.internal);
        // A version the build gave a library already stays.
        const std::string built = std::string(getenv("VMK_BIN")) + "/" + p.file;
        const uint64_t own = get_file_version(built.c_str());
        EXPECT_EQ(get_file_version(path.c_str()), own ? own : parse_version_text(VMK_PRODUCT_VERSION)) << p.file;
    }
    EXPECT_EQ(get_file_version((prefix_ + "/libvellumarkcom.so").c_str()), parse_version_text("3.04.088"));
    // The built files themselves are left as the linker made them.
    std::string name;
    get_file_internal_name((std::string(getenv("VMK_BIN")) + "/vmkopen").c_str(), &name);
    EXPECT_EQ(name, "");
    EXPECT_TRUE(fs::exists(prefix_ + "/Dictionary.dat"));
    EXPECT_TRUE(fs::exists(prefix_ + "/python/vellumarkcom/__init__.py"));
    // Unstripped and still running: the installed program answers --help.
    EXPECT_EQ(vmk_test::run_quietly("'" + prefix_ + "/vmkopen' --help"), 0);

    SettingsStore machine(SettingsHive::machine);
    std::string text;
    ASSERT_EQ(machine.read_text(k_settings_root, "Directory", &text), 0);
    EXPECT_EQ(text, prefix_);
    ASSERT_EQ(machine.read_text(k_settings_root, "StartMenuGroup", &text), 0);
    EXPECT_EQ(text, "Field Tools");
    ASSERT_EQ(machine.read_text(k_uninstall_key, "InstallLocation", &text), 0);
    EXPECT_EQ(text, prefix_);
    ASSERT_EQ(machine.read_text(k_uninstall_key, "DisplayVersion", &text), 0);
    EXPECT_EQ(text, VMK_PRODUCT_VERSION);
    uint32_t word = 7;
    ASSERT_EQ(machine.read_u32(k_setup_options_key, "PlaySounds", &word), 0);
    EXPECT_EQ(word, 1u);

    // Every entry is a valid desktop entry; the agent and the monitor start at log-on.
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(temp_.path()))
        if (e.path().extension() == ".desktop") entries.push_back(e.path());
    EXPECT_GE(entries.size(), 6u);
    for (const std::string& e : entries)
        EXPECT_EQ(vmk_test::command_output("desktop-file-validate '" + e + "'"), "") << e;
    // Root installs for every user: the log-on and menu entries and the token server in the
    // shared folders and the machine settings. An ordinary user's install is that user's own:
    // the same in the user's folders and settings.
    const bool for_every_user = ::geteuid() == 0;
    const std::string config = temp_ / (for_every_user ? "xdg" : "config");
    const std::string data = temp_ / (for_every_user ? "share" : "data");
    const std::string agent = config + "/autostart/VellumarkSystemTray.desktop";
    EXPECT_NE(vmk_test::read_file(agent).find("/winstart"), std::string::npos);
    EXPECT_TRUE(fs::exists(config + "/autostart/vmkwatch.desktop"));
    EXPECT_TRUE(fs::exists(data + "/applications/Field Tools/Open Volume.desktop"));
    EXPECT_TRUE(fs::exists(temp_ / "home/Desktop/Vellumark.desktop"));

    // The menu shows a group of its own with its icon, and every entry an icon and its
    // categories; the tools for administrators say so before they are started.
    std::vector<std::string> in_menu;
    for (const auto& e : fs::directory_iterator(fs::path(data + "/applications/Field Tools"))) {
        const std::string text = vmk_test::read_file(e.path());
        EXPECT_TRUE(std::regex_search(text, std::regex("\nIcon=[a-z-]+\n"))) << text;
        EXPECT_TRUE(std::regex_search(text, std::regex("\nCategories=([A-Za-z-]+;)+\n"))) << text;
        in_menu.push_back(e.path().filename());
    }
    EXPECT_NE(vmk_test::read_file(data + "/applications/Field Tools/Uninstall Vellumark.desktop")
                  .find("administrator"),
              std::string::npos);
    const std::string directory = data + "/desktop-directories/Field Tools.directory";
    const std::string menu = config + "/menus/applications-merged/Field Tools.menu";
    EXPECT_EQ(vmk_test::command_output("desktop-file-validate '" + directory + "' 2>&1"), "") << directory;
    EXPECT_NE(vmk_test::read_file(directory).find("\nName=Field Tools\n"), std::string::npos);
    EXPECT_EQ(vmk_test::command_output("xmllint --noout '" + menu + "' 2>&1"), "");
    const std::string merged = vmk_test::read_file(menu);
    EXPECT_NE(merged.find("<Name>Field Tools</Name>"), std::string::npos) << merged;
    EXPECT_NE(merged.find("<Directory>Field Tools.directory</Directory>"), std::string::npos) << merged;
    for (const std::string& name : in_menu)
        EXPECT_NE(merged.find("<Filename>Field Tools-" + name + "</Filename>"), std::string::npos) << name;

    // The token server registered there, the automation classes naming the installed library.
    const std::string service = data + "/dbus-1/services/org.vellumark.VmkCardSrv.service";
    EXPECT_NE(vmk_test::read_file(service).find("Exec=\"" + prefix_ + "/vmkcardsrv\""), std::string::npos);
    const std::string other = temp_ / (for_every_user ? "data" : "share");
    EXPECT_FALSE(fs::exists(other + "/dbus-1/services/org.vellumark.VmkCardSrv.service"));
    ASSERT_EQ(machine.read_text("Software\\Classes\\CLSID\\{59DE35E2-8686-4243-9FD5-BFDB5AC42C5C}\\InprocServer32", "",
                                &text),
              0);
    EXPECT_EQ(text, prefix_ + "/libvellumarkcom.so");
    EXPECT_TRUE(SettingsStore(for_every_user ? SettingsHive::machine : SettingsHive::user)
                    .key_exists("Software\\Classes\\AppID\\{CDEB945E-8D8D-469C-8148-DD1251744A27}"));

    // The record lists every file put into the folder and every entry written outside it;
    // the folder, made by the setup, carries the marker.
    EXPECT_TRUE(folder_holds_marker(prefix_));
    const S_INSTALL_RECORD record = read_install_record();
    for (const char* file : {".vellumark-installation", "vmkopen", "libvmkcore.so", "python/vellumarkcom/__init__.py"})
        EXPECT_NE(std::find(record.files.begin(), record.files.end(), file), record.files.end()) << file;
    std::vector<std::string> written = entries;
    written.push_back(service);
    written.push_back(directory);
    written.push_back(menu);
    std::sort(written.begin(), written.end());
    std::vector<std::string> listed = record.entries;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, written);
}

// The result sounds and the help pages go beside the programs and into the record; the
// printable guide only with the user's-guide feature a deployment may switch off. The
// deployment's option words become the installing person's own settings.
TEST_F(SetupPackage, InstallsSoundsHelpPagesAndTheGuideWhenWanted) {
    // The person had chosen a device before.
    SettingsStore user(SettingsHive::user);
    ASSERT_EQ(user.write_text(k_settings_root, k_security_device_value, "4"), 0);
    for (const bool guide : {true, false}) {
        fresh_package();
        // Each round a machine of its own: the record of the round before is not merged in.
        fs::remove(SettingsStore::hive_file(SettingsHive::machine));
        if (!guide) {
            S_DEPLOYINFO info;
            info.install_group_manual = 0;
            info.play_sounds = 0;
            info.launch_explorer = 0;
            info.open_as_removable = 1;
            info.force_unmap_close = 1;
            info.enable_smartcard = 0;
            info.map_primary_drive = 24;
            const auto bytes = write_deploy_info(info);
            set_resource("DEPLOYINFO", {bytes.begin(), bytes.end()});
        }
        const std::string dir = prefix_ + (guide ? "-guide" : "-no-guide");
        std::string out;
        ASSERT_EQ(install("/silent /dir='" + dir + "'", "", &out), 0) << out;
        const struct {
            const char* value;
            uint32_t with_guide, without;
        } words[] = {{"MapDlgSound", 1, 0}, {"MapDlgExplore", 1, 0}, {"MapDlgRemovable", 0, 1},
                     {"UnMapForce", 0, 1}, {"MapPrimaryDrive", 0, 24}};
        for (const auto& w : words) {
            uint32_t number = 99;
            EXPECT_EQ(user.read_u32(k_agent_settings_key, w.value, &number), 0) << w.value;
            EXPECT_EQ(number, guide ? w.with_guide : w.without) << w.value;
        }
        std::string device;
        EXPECT_EQ(user.read_text(k_settings_root, k_security_device_value, &device), 0);
        EXPECT_EQ(device, guide ? "4" : "DISABLED") << "smart cards on keep the person's device";
        const S_INSTALL_RECORD record = read_install_record();
        auto installed = [&](const std::string& file) {
            const bool listed = std::find(record.files.begin(), record.files.end(), file) != record.files.end();
            EXPECT_EQ(fs::exists(dir + "/" + file), listed) << file;
            if (!listed || !fs::exists(dir + "/" + file)) return false;
            // As built, byte for byte.
            return vmk_test::read_file(dir + "/" + file) ==
                   vmk_test::read_file(std::string(getenv("VMK_BIN")) + "/" + file);
        };
        for (const char* sound : {"VMKMS", "VMKMF", "VMKUS", "VMKUF", "VMKCS", "VMKES", "VMKEF", "VMKHS", "VMKHF"})
            EXPECT_TRUE(installed(std::string(sound) + ".WAV")) << sound;
        for (const char* page : {"index.html", "style.css", "1600.html", "1871.html", "results.html"})
            EXPECT_TRUE(installed(std::string("help/vellumark/") + page)) << page;
        EXPECT_EQ(installed("help/vellumark/guide.html"), guide);
    }
}

// The folder is the system's own: new, empty, or an earlier installation; anything else is
// refused before the password is even asked for, and nothing is written.
TEST_F(SetupPackage, InstallsOnlyIntoAFolderOfItsOwn) {
    const std::string empty = temp_ / "empty", foreign = temp_ / "foreign", shared = temp_ / "shared",
                      link = temp_ / "link";
    fs::create_directories(empty);
    fs::create_directories(foreign);
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0775);
    vmk_test::write_file(foreign + "/otherprog", "#!/bin/sh\n");
    fs::create_directory_symlink(empty, link);
    const struct {
        std::string folder;
        const char* why;
    } refused[] = {
        {foreign, "holds other files and no earlier installation of Vellumark"},
        {shared, "may be changed by other users"},
        {link, "is a symbolic link"},
        {temp_ / "home", "is a home folder"},
        {"/vellumark-test-top-level-folder", "would be a top-level folder"},
    };
    set_password("Right One");
    for (const auto& r : refused) {
        std::string out;
        EXPECT_EQ(install("/silent /dir=" + r.folder, "", &out), SETUP_FOLDER_REFUSED) << r.folder << "\n" << out;
        EXPECT_NE(out.find(r.why), std::string::npos) << out;
        EXPECT_TRUE(nothing_written()) << r.folder;
    }
    EXPECT_EQ(fs::directory_entry(foreign + "/otherprog").exists(), true);
    EXPECT_FALSE(fs::exists("/vellumark-test-top-level-folder"));

    // An empty folder becomes the installation's own; installing again over it works, and
    // so it does over a folder whose record was lost but which carries the marker.
    std::string out;
    ASSERT_EQ(install("/silent /dir=" + empty, "Right One\n", &out), 0) << out;
    EXPECT_TRUE(folder_holds_marker(empty));
    ASSERT_EQ(install("/silent /dir=" + empty, "Right One\n", &out), 0) << out;
    fs::remove_all(temp_ / "machine");
    ASSERT_EQ(install("/silent /dir=" + empty, "Right One\n", &out), 0) << out;
    // A marker naming another folder is no marker of this one.
    fs::remove_all(temp_ / "machine");
    fs::copy_file(empty + "/.vellumark-installation", foreign + "/.vellumark-installation");
    EXPECT_EQ(install("/silent /dir=" + foreign, "Right One\n", &out), SETUP_FOLDER_REFUSED) << out;
}

// Nor below a folder someone else can change: they could move the installed folder aside
// and put one with programs of their own in its place, which root then runs (the
// uninstaller from the menu, every user's log-on starts). The refusal names that folder.
TEST_F(SetupPackage, RefusesAFolderBelowOneSomeoneElseCanChange) {
    const std::string pool = temp_ / "pool", group = temp_ / "group", world = temp_ / "world",
                      link = temp_ / "link";
    for (const std::string& d : {pool, group, world}) fs::create_directories(d);
    ::chmod(temp_.path().c_str(), 0755);
    ::chmod(pool.c_str(), 01777);  // as /tmp: everyone may add, no one may move another's
    ::chmod(group.c_str(), 0775);
    ::chmod(world.c_str(), 0777);
    fs::create_directory_symlink(group, link);
    struct CASE {
        std::string dir, above, why;
    };
    std::vector<CASE> cases = {
        {group + "/vm", group, "may be changed by the users of its group"},
        {world + "/vm", world, "may be changed by every user"},
        {link + "/sub/vm", group, "may be changed by the users of its group"},
    };
    if (::geteuid() == 0) {
        // A second account makes a folder in the pool, and the administrator is asked to
        // install below it.
        ASSERT_EQ(vmk_test::run_quietly("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups mkdir '" + pool +
                                        "/a'"),
                  0);
        cases.push_back({pool + "/a/vm", pool + "/a", "belongs to another user (uid 65534)"});
    }
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.dir);
        std::string out;
        EXPECT_EQ(install("/silent /dir=" + c.dir, "", &out), SETUP_FOLDER_REFUSED) << out;
        EXPECT_NE(out.find("the folder " + c.above + ", which holds the installation folder " + c.dir + ", " + c.why),
                  std::string::npos)
            << out;
        EXPECT_FALSE(fs::exists(c.dir));
        EXPECT_FALSE(fs::exists(SettingsStore::hive_file(SettingsHive::machine)));
    }
    // Root's own sticky pool is a place to install in, as /tmp is.
    if (::geteuid() == 0) {
        std::string out;
        EXPECT_EQ(install("/silent /dir=" + pool + "/vm", "", &out), 0) << out;
    }
}

TEST_F(SetupPackage, RefusalsWriteNothing) {
    const struct {
        const char* what;
        std::function<void()> change;
        std::string args;
        std::string input;
        int code;
    } cases[] = {
        {"without /silent", [] {}, "", "", SETUP_BAD_COMMAND},
        {"unknown keyword", [] {}, "/silent /frobnicate", "", SETUP_BAD_COMMAND},
        {"relative folder", [] {}, "/silent /dir=relative/x", "", SETUP_BAD_COMMAND},
        {"root folder", [] {}, "/silent /dir=/", "", SETUP_BAD_COMMAND},
        {"wrong password", [&] { set_password("Right One"); }, "/silent /dir=" + prefix_, "Wrong One\n",
         SETUP_WRONG_PASSWORD},
        {"no password typed", [&] { set_password("Right One"); }, "/silent /dir=" + prefix_, "", SETUP_WRONG_PASSWORD},
        {"folder not to be changed", [&] {
             S_DEPLOYINFO info;
             info.allow_edit_dir = 0;
             const auto bytes = write_deploy_info(info);
             set_resource("DEPLOYINFO", {bytes.begin(), bytes.end()});
         }, "/silent /dir=" + prefix_, "", SETUP_BAD_COMMAND},
        {"damaged list", [&] { set_text("FILES", "755 core ../../etc/passwd"); }, "/silent /dir=" + prefix_, "",
         SETUP_DAMAGED_PACKAGE},
        {"other package version", [&] { set_resource("DEPLOYAPIVER", {2, 0, 0, 0}); }, "/silent /dir=" + prefix_, "",
         SETUP_DAMAGED_PACKAGE},
    };
    for (const auto& c : cases) {
        fresh_package();
        c.change();
        std::string out;
        EXPECT_EQ(install(c.args, c.input, &out), c.code) << c.what << "\n" << out;
        EXPECT_NE(out.find("vmksetup: "), std::string::npos) << c.what;
        EXPECT_TRUE(nothing_written()) << c.what;
    }
    std::string out;
    EXPECT_EQ(install("--help", "", &out), 0);
    EXPECT_NE(out.find("/silent"), std::string::npos);
}

TEST_F(SetupPackage, RightPasswordInstallsAndTheFirstVolumeIsMade) {
    set_password("Right One");
    const std::string volume = temp_ / "first.vmkv";
    set_text("WIZARDCREATEVOLUME", "/create=\"" + volume + "\" /password=\"Volume Pass 1\" /size=2MB /quickcreate");
    std::string out;
    ASSERT_EQ(install("/silent /dir=" + prefix_, "Right One\n", &out), 0) << out;
    EXPECT_TRUE(fs::exists(volume));
    EXPECT_TRUE(fs::exists(prefix_ + "/vmkopen"));

    // The policy of the package's CONFIG.INI holds for the first volume too: too short a
    // password is refused by vmkmake (141) and reported with its code, the files stay.
    fs::remove_all(prefix_);
    fs::remove(volume);
    std::string ini = "[VMKMAKE]\nMinPassword=20\n";
    std::vector<uint8_t> bytes(ini.begin(), ini.end());
    bytes.push_back(0);
    set_resource("CUSTOMCONFIGINI", bytes);
    EXPECT_EQ(install("/silent /dir=" + prefix_, "Right One\n", &out), 141) << out;
    EXPECT_NE(out.find("141"), std::string::npos);
    EXPECT_FALSE(fs::exists(volume));
    EXPECT_EQ(vmk_test::read_file(prefix_ + "/CONFIG.INI"), ini);
}

// Run through sudo, what the setup makes for the person who started it is made as that
// person: the first volume, the desktop folder of a fresh account and its links, their
// settings. Nothing in their home is left to root.
TEST_F(SetupPackage, UnderSudoThePersonsFilesAreTheirs) {
    if (const std::string why = vmk_test::run_person_case("SetupPackage.UnderSudoThePersonsFilesAreTheirsInside", temp_);
        !why.empty())
        GTEST_SKIP() << why;
}
TEST_F(SetupPackage, UnderSudoThePersonsFilesAreTheirsInside) {
    if (!vmk_test::person_inner()) GTEST_SKIP() << "runs with the test person";
    PERSON person;
    ASSERT_TRUE(acting_for_person(&person));
    ::unsetenv("VELLUMARK_CONFIG_HOME");  // as sudo leaves it
    ::chmod(temp_.path().c_str(), 0755);
    ASSERT_FALSE(fs::exists(person.home + "/Desktop")) << "a fresh account";
    // The package names the first volume in the home of whoever it is installed for, in a
    // folder still to be made.
    const std::string volume = person.home + "/Vellumark/first.vmkv";
    set_text("WIZARDCREATEVOLUME",
             "/create=\"~/Vellumark/first.vmkv\" /password=\"Volume Pass 1\" /size=2MB /quickcreate");
    std::string out;
    ASSERT_EQ(install("/silent /dir=" + prefix_, "", &out), 0) << out;

    ASSERT_TRUE(fs::exists(volume));
    EXPECT_TRUE(fs::exists(person.home + "/Desktop/Vellumark.desktop"));
    EXPECT_TRUE(fs::exists(person_settings_folder(person) + "/user.reg"));
    for (const auto& e : fs::recursive_directory_iterator(person.home)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, person.uid) << e.path();
        EXPECT_EQ(st.st_gid, person.gid) << e.path();
    }
    // The person opens their first volume's file.
    EXPECT_EQ(run_as_person(person, [&] { return ::access(volume.c_str(), R_OK | W_OK) == 0 ? 0 : 1; }), 0);
}

// Waiting for the installer password the program holds nothing yet, but everything it
// will hold (that password, the first volume's) is kept out of core files from the start.
TEST_F(SetupPackage, WaitingForThePasswordItMakesNoCoreFile) {
    set_password("Right One");
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const std::string dir = "/dir=" + prefix_;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(input[0], 0);
        close(input[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(package_.c_str(), package_.c_str(), "/silent", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    const std::string proc = "/proc/" + std::to_string(child);
    std::string waits_in;
    vmk_test::eventually([&] {
        waits_in = vmk_test::read_file(proc + "/wchan");
        if (waits_in.find("pipe_read") != std::string::npos) return true;
        // Where it waits shows only to root: to its own user a program that keeps its
        // secrets shows that it sleeps, its /proc entries closed (they belong to root).
        struct stat entry {};
        const std::string state = vmk_test::read_file(proc + "/stat");
        const size_t paren = state.rfind(')');
        if (::geteuid() == 0 || ::stat((proc + "/status").c_str(), &entry) != 0 || entry.st_uid != 0 ||
            paren == std::string::npos || state.compare(paren + 2, 1, "S") != 0)
            return false;
        waits_in = "pipe_read, as far as its own user can tell";
        return true;
    });
    const std::string limits = vmk_test::read_file(proc + "/limits");
    kill(child, SIGKILL);
    close(input[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_NE(waits_in.find("pipe_read"), std::string::npos) << "never waited for the password";
    EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max core file size\s+0\s+0\s)"))) << limits;
    EXPECT_TRUE(nothing_written());
}

TEST_F(SetupPackage, InstallScriptRunsTheBuiltPackage) {
    const std::string script = std::string(VMK_SOURCE_DIR) + "/scripts/install";
    const std::string kind = fs::path(build_dir()).filename();
    std::string out = vmk_test::command_output("VMK_KIND=" + kind + " '" + script + "' '" + prefix_ + "' </dev/null 2>&1; echo \"exit=$?\"");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(prefix_ + "/libvmkcore.so"));
    std::string text;
    ASSERT_EQ(SettingsStore(SettingsHive::machine).read_text(k_settings_root, "Directory", &text), 0);
    EXPECT_EQ(text, prefix_);
    out = vmk_test::command_output("'" + script + "' a b 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("exit=2"), std::string::npos) << out;
    EXPECT_NE(out.find("install: "), std::string::npos) << out;
}

TEST(SetupManifest, NamesThatCouldLeaveTheFolderAreRefused) {
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./x", "a/", "x\ny", "a\\b"})
        EXPECT_FALSE(package_name_is_safe(bad)) << bad;
    for (const char* good : {"vmkopen", "python/vellumarkcom/__init__.py", "CONFIG.INI", "..hidden"})
        EXPECT_TRUE(package_name_is_safe(good)) << good;
    std::vector<PACKAGE_FILE> files;
    std::string bad;
    ASSERT_TRUE(parse_manifest("755 core vmkopen\n644 admin a/b\n", &files, &bad));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].mode, 0644u);
    EXPECT_EQ(files[1].group, PACKAGE_GROUP::admin);
    EXPECT_EQ(format_manifest(files), "755 core vmkopen\n644 admin a/b\n");
    for (const char* line : {"7777 core x", "755 other x", "755 core", "75x core x", "755 core ../x"}) {
        EXPECT_FALSE(parse_manifest(line, &files, &bad)) << line;
        EXPECT_TRUE(files.empty());
    }
}

TEST(SetupProgram, CarriesNoQt) {
    const std::string needed = vmk_test::command_output("readelf -d '" + build_dir() + "/vellumark-setup'");
    ASSERT_NE(needed.find("NEEDED"), std::string::npos);
    EXPECT_EQ(needed.find("libQt"), std::string::npos) << needed;
}

}  // namespace
