// The deployment wizard's settings: defaults over empty hives, the saved choices with the
// installer password sealed, and what a source package carries.
#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

#include "deployment/deploy_settings.h"
#include "deployment/gatekeeper.h"
#include "platform/desktop/resource_file.h"
#include "platform/settings/settings_store.h"
#include "platform/settings/user_secret.h"
#include "platform/processes/person.h"
#include "platform/tests/person_world.h"
#include "platform/tests/test_util.h"

namespace {

// The members are built in declaration order and destroyed in reverse. temp_ has to stay first,
// because the three variables after it take their paths from it, and it goes last, when they are
// already gone.
class DeploySettings : public ::testing::Test {
protected:
    vmk_test::TempDir temp_;
    vmk_test::ScopedEnv home_{"HOME", (temp_ / "home").c_str()};
    vmk_test::ScopedEnv user_{"VELLUMARK_CONFIG_HOME", (temp_ / "user").c_str()};
    vmk_test::ScopedEnv machine_{"VELLUMARK_MACHINE_CONFIG", (temp_ / "machine").c_str()};

    // The user and machine folders are left out on purpose: a test starts with no stored settings
    // and has to write the ones it wants found.
    void SetUp() override { std::filesystem::create_directories(temp_ / "home"); }

    // A setup package: a body and the given RCDATA resources.
    std::string package(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& resources) {
        // The counter gives each package of a test its own path, package1, then package2, so a
        // later call does not write over a file made by an earlier one.
        const std::string path = temp_ / ("package" + std::to_string(++packages_));
        // The literal is split because a hex escape swallows all hex digits that follow. Joined,
        // the E of ELF would become part of the escape and the value would no longer fit a char.
        vmk_test::write_file(path, "\x7f" "ELF body of the setup program");
        ResourceUpdate u;
        // EXPECT and not ASSERT, since a method that returns a value cannot use the ASSERT macros,
        // which return without one.
        EXPECT_EQ(u.begin(path), 0);
        for (const auto& [name, data] : resources)
            EXPECT_EQ(u.update(k_resource_type_rcdata, name, k_language_neutral, data.data(), data.size()), 0);
        EXPECT_EQ(u.commit(), 0);
        return path;
    }
    // Text resources end in a zero byte: "T" becomes the two bytes 'T', 0. The tests below expect
    // the texts back without it.
    static std::vector<uint8_t> text(const std::string& t) {
        std::vector<uint8_t> v(t.begin(), t.end());
        v.push_back(0);
        return v;
    }
    // Lowest byte first, whatever the host's byte order: word(1) is 1, 0, 0, 0 and word(2) is 2,
    // 0, 0, 0.
    static std::vector<uint8_t> word(uint32_t w) { return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }
    static std::vector<uint8_t> gate(bool none, const std::string& password) {
        // make_gatekeeper gets a bare pointer, so the buffer must have its full size before the
        // call.
        std::vector<uint8_t> v(k_gatekeeper_size);
        make_gatekeeper(S_GATEKEEPER_VALUES(), none, password, v.data());
        return v;
    }
    int packages_ = 0;
};

TEST_F(DeploySettings, DefaultsWithEmptyHives) {
    C_DEPLOY_SETTINGS s;
    std::map<std::string, uint32_t> numbers;
    std::map<std::string, std::string> texts;
    // Collecting what the two visitors hand out and comparing whole maps means that an added,
    // dropped or renamed entry fails the test, just as a changed default does. A new setting
    // therefore needs a line in the tables below.
    s.each_number([&](const char* name, uint32_t& v) { numbers[name] = v; });
    s.each_text([&](const char* name, std::string& v, size_t) { texts[name] = v; });
    const std::map<std::string, uint32_t> expect_numbers = {
        {"InstallGroupManual", 1}, {"InstallGroupDesktopIcons", 1}, {"InstallGroupActivCard", 0},
        {"InstallGroupAdmin", 0}, {"ActivateMonitor", 1}, {"ActivateVMKAGENT", 1}, {"EnableSmartcard", 1},
        {"ForceUnmapClose", 0}, {"LaunchExplorer", 1}, {"OpenAsRemovable", 0}, {"PlaySounds", 1},
        {"MapPrimaryDrive", 0}, {"AllowEditDir", 1}, {"AllowEditMenu", 1}, {"CustomVmkCoreLib", 0},
        {"IncludeVellumarkNavigator", 0}, {"CustomConfigINI", 1}, {"CustomWelcome", 0},
        {"CustomPasswordDLL", 0}, {"RequireInstallPassword", 0}, {"VolumeMinPassword", 1},
        {"VolumeMaxPassword", 255}, {"GlobalPasswordMinDigits", 0}, {"GlobalPasswordMinSymbols", 0},
        {"GlobalPasswordMinUppercase", 0}, {"GlobalPasswordMinLowercase", 0},
        {"SmartcardPasswordMinLength", 6}, {"Encryption2F256", 1}, {"EncryptionDES", 1},
        {"EncryptionBF448", 1}, {"EncryptionTDES168", 1}, {"EncryptionAES128", 1}, {"EncryptionAES256", 1},
        {"EncryptionNone", 0}, {"ForceDefaultVolumeDirectory", 0}};
    EXPECT_EQ(numbers, expect_numbers);
    const std::map<std::string, std::string> expect_texts = {
        {"Infile", ""}, {"Outfile", ""}, {"WindowCaption", ""}, {"DefaultDir", ""}, {"DefaultMenu", ""},
        {"CreateVolumeParameters", ""}, {"VmkCoreLibFile", ""}, {"VellumarkNavigatorFilepath", ""},
        {"ConfigINIFile", ""}, {"WelcomeFile", ""}, {"PasswordDLLFile", ""},
        {"VolumeDefaultEncryption", "2F256"}, {"VolumeDirectory", "~/Vellumark"},
        {"GlobalPasswordHelp", "Describe your password requirements for users."}};
    EXPECT_EQ(texts, expect_texts);
    // The two visitors do not hand out these three, as the maps above show, so they are checked
    // one by one.
    EXPECT_EQ(s.install_password, "");
    EXPECT_EQ(s.encryption_type, 20u);
    EXPECT_FALSE(s.save_settings);
}

TEST_F(DeploySettings, DefaultPathsOnlyWhenTheFileExists) {
    std::filesystem::create_directories(temp_ / "home/Vellumark");
    vmk_test::write_file(temp_ / "home/Vellumark/Vellumark.brand", "brand");
    const std::string install = temp_ / "install";
    std::filesystem::create_directories(install);
    for (const char* f : {"vmkopen", "libvmkcore.so", "vmkagent", "CONFIG.INI", "libvmkpwd32.so"})
        vmk_test::write_file(install + "/" + f, "x");
    // This has to be stored before the settings object is made, because the constructor works out
    // the default paths. The files themselves must be there by then too.
    ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, "Directory", install), 0);
    C_DEPLOY_SETTINGS s;
    EXPECT_EQ(s.vmkcore_lib_file, temp_ / "home/Vellumark/Vellumark.brand");
    EXPECT_EQ(s.config_ini_file, install + "/CONFIG.INI");
    EXPECT_EQ(s.password_dll_file, install + "/libvmkpwd32.so");
    EXPECT_EQ(s.welcome_file, "");  // not there
}

// There is no save call: the destructor writes the choices, and does so when save_settings is set.
// The inner blocks are there to end each object's life before the hive is looked at.
TEST_F(DeploySettings, ChoicesSavedOnlyWhenAskedAndThePasswordNeverInPlainText) {
    {
        C_DEPLOY_SETTINGS cancelled;
        cancelled.outfile = "/never/kept";
    }
    // Not even an empty key may appear after a cancelled wizard.
    EXPECT_FALSE(SettingsStore(SettingsHive::user).key_exists(k_rolloutaid_key));
    {
        C_DEPLOY_SETTINGS s;
        s.outfile = "/srv/out/setup-field";
        s.window_caption = "Field Office Setup";
        s.custom_config_ini = 2;
        s.deploy_info.map_primary_drive = 13;
        s.volume_max_password = 64;
        s.global_password_help = std::string(600, 'h');  // cut to 499
        s.require_install_password = 1;
        s.install_password = "Installer Secret 41";
        s.save_settings = true;
    }
    // The raw file is searched, not the store's view of it. The second search finds the value's
    // name, which proves that the password was saved at all; without it the first check would also
    // pass on a hive that lost the password.
    const std::string hive = vmk_test::read_file(SettingsStore::hive_file(SettingsHive::user));
    EXPECT_EQ(hive.find("Installer Secret 41"), std::string::npos);
    EXPECT_NE(hive.find("InstallPassword"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(user_secret_key_file().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    C_DEPLOY_SETTINGS back;
    EXPECT_EQ(back.outfile, "/srv/out/setup-field");
    EXPECT_EQ(back.window_caption, "Field Office Setup");
    EXPECT_EQ(back.custom_config_ini, 2u);
    EXPECT_EQ(back.deploy_info.map_primary_drive, 13u);
    EXPECT_EQ(back.volume_max_password, 64u);
    EXPECT_EQ(back.global_password_help, std::string(499, 'h'));
    EXPECT_EQ(back.install_password, "Installer Secret 41");

    // Another key (another user, or a lost key file) does not open it: the password is empty.
    std::filesystem::remove(user_secret_key_file());
    C_DEPLOY_SETTINGS other;
    EXPECT_EQ(other.install_password, "");
    // Failing to open the password costs just the password. The other choices are not sealed and
    // still load from the same hive.
    EXPECT_EQ(other.outfile, "/srv/out/setup-field");
}

// Run through sudo the wizard works for the administrator who started it: the brand file it
// offers is in their folder, the volume folder it writes into packages is every user's own
// (~ stands for each person's home), and its choices, with the key that seals the installer
// password, are kept in their settings, written as them.
TEST(DeploySettingsForPerson, UnderSudoThePersonsFoldersAndSettings) {
    vmk_test::TempDir dir;
    // The test below is started by its name, so renaming it means changing this string as well. A
    // text that comes back is the reason why the case could not run, and is shown as the reason
    // for skipping.
    if (const std::string why = vmk_test::run_person_case("DeploySettingsForPerson.UnderSudoThePersonsFoldersAndSettingsInside", dir);
        !why.empty())
        GTEST_SKIP() << why;
}
TEST(DeploySettingsForPerson, UnderSudoThePersonsFoldersAndSettingsInside) {
    // An ordinary run of the whole suite also reaches this test directly, without the test person,
    // and must pass it by.
    if (!vmk_test::person_inner()) GTEST_SKIP() << "runs with the test person";
    vmk_test::TempDir temp;
    // root's own home, as sudo may leave HOME, with a brand file of its own.
    vmk_test::ScopedEnv home("HOME", (temp / "root").c_str()), user("VELLUMARK_CONFIG_HOME", nullptr),
        config("XDG_CONFIG_HOME", nullptr), machine("VELLUMARK_MACHINE_CONFIG", (temp / "machine").c_str());
    std::filesystem::create_directories(temp / "root/Vellumark");
    vmk_test::write_file(temp / "root/Vellumark/Vellumark.brand", "root's");
    PERSON person;
    ASSERT_TRUE(acting_for_person(&person));
    const std::string brand = person.home + "/Vellumark/Vellumark.brand";
    // The folder and the brand are made as the person, so they have that person's ownership, as
    // real files in their home would. The callback's 0 is what the call is expected to return.
    ASSERT_EQ(run_as_person(person, [&] {
                  std::filesystem::create_directories(person.home + "/Vellumark");
                  vmk_test::write_file(brand, "theirs");
                  return 0;
              }),
              0);
    {
        C_DEPLOY_SETTINGS s;
        // Both homes hold a brand file, and HOME names root's. Getting this path shows that the
        // person's home was used and not the variable.
        EXPECT_EQ(s.vmkcore_lib_file, brand);
        EXPECT_EQ(s.volume_directory, "~/Vellumark");
        s.outfile = "/srv/out/setup-field";
        s.install_password = "Installer Secret 41";
        s.save_settings = true;
    }
    const std::string folder = person_settings_folder(person);
    // All three must belong to the person: files with mode 0600 left to root could not be read by
    // the person later. The mode is compared for the files alone, since a folder needs its execute
    // bit to be entered.
    for (const std::string& file : {folder, folder + "/user.reg", folder + "/secret.key"}) {
        struct stat st {};
        // lstat looks at the entry itself, so a link to a file with the right owner would not do.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, person.uid) << file;
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
    }
    EXPECT_EQ(vmk_test::read_file(folder + "/user.reg").find("Installer Secret 41"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(temp / "root/.config/vellumark")) << "root's own settings stay untouched";
    C_DEPLOY_SETTINGS back;
    EXPECT_EQ(back.outfile, "/srv/out/setup-field");
    EXPECT_EQ(back.install_password, "Installer Secret 41");
}

TEST_F(DeploySettings, PlainPasswordOfAnOlderWriterIsStillRead) {
    SettingsStore store(SettingsHive::user);
    // Stored as text where the wizard itself would store sealed bytes. The constructor has to tell
    // the two apart and take the text as it stands.
    ASSERT_EQ(store.write_text(k_rolloutaid_key, "InstallPassword", "old plain"), 0);
    ASSERT_EQ(store.write_u32(k_rolloutaid_key, "RequireInstallPassword", 1), 0);
    // A value of the wrong kind keeps the default.
    ASSERT_EQ(store.write_text(k_rolloutaid_key, "VolumeMinPassword", "7"), 0);
    C_DEPLOY_SETTINGS s;
    EXPECT_EQ(s.install_password, "old plain");
    EXPECT_EQ(s.require_install_password, 1u);
    // The stored "7" is text where a number is expected, so the default of 1 stays; the text is
    // not converted.
    EXPECT_EQ(s.volume_min_password, 1u);
}

TEST_F(DeploySettings, KeyFileOpenToOthersIsRefused) {
    std::vector<uint8_t> sealed;
    // Sealing comes first because it makes the key file whose mode is changed next.
    ASSERT_EQ(seal_user_secret("x", &sealed), 0);
    ASSERT_EQ(chmod(user_secret_key_file().c_str(), 0644), 0);
    std::string plain;
    EXPECT_EQ(open_user_secret(sealed, &plain), EPERM);
    // With the mode put back, the same sealed bytes open again, so the refusal neither replaced
    // nor removed the key.
    ASSERT_EQ(chmod(user_secret_key_file().c_str(), 0600), 0);
    ASSERT_EQ(open_user_secret(sealed, &plain), 0);
    EXPECT_EQ(plain, "x");
    // One flipped bit in the last byte is enough to be noticed. The error differs from the one for
    // the file mode, so a caller can tell damaged data from a key file it may not use.
    sealed[sealed.size() - 1] ^= 1;
    EXPECT_EQ(open_user_secret(sealed, &plain), EBADMSG);
}

TEST_F(DeploySettings, ReadFromSetup) {
    // A package is accepted when DEPLOYAPIVER is a four-byte 1. The short case holds 1, 0, which
    // would pass if the length were not checked. The last row is the accepted one, despite the
    // table's name.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> resources;
        bool ok;
    } refused[] = {
        {"no DEPLOYAPIVER", {{"WIZARDCAPTION", text("T")}}, false},
        {"DEPLOYAPIVER 2", {{"DEPLOYAPIVER", word(2)}, {"WIZARDCAPTION", text("T")}}, false},
        {"DEPLOYAPIVER short", {{"DEPLOYAPIVER", {1, 0}}}, false},
        {"DEPLOYAPIVER 1", {{"DEPLOYAPIVER", word(1)}}, true},
    };
    for (const auto& c : refused) {
        C_DEPLOY_SETTINGS s;
        EXPECT_EQ(s.read_from_setup(package(c.resources)), c.ok) << c.what;
        if (!c.ok) {
            // The version is checked before anything is taken over: two of the refused packages
            // carry the caption "T", and it must not reach the settings.
            EXPECT_EQ(s.window_caption, "") << c.what;
        }
    }
    {
        // A file that is not there and a file without resources both give a plain false.
        C_DEPLOY_SETTINGS s;
        EXPECT_FALSE(s.read_from_setup(temp_ / "missing"));
        vmk_test::write_file(temp_ / "plain", "no resources");
        EXPECT_FALSE(s.read_from_setup(temp_ / "plain"));
    }

    const std::string full = package({{"DEPLOYAPIVER", word(1)},
                                      {"WIZARDCAPTION", text("Package Title")},
                                      {"WIZARDPROGRAMSMENUNAME", text("Package Menu")},
                                      {"WIZARDDEFAULTDIRECTORY", text("/opt/package")},
                                      {"WIZARDCREATEVOLUME", text("/size=10MB")},
                                      {"VELLUMARKVERSION", text(std::string(40, '3'))},
                                      {"GATEKEEPER", gate(false, "Setup Pass")}});
    C_DEPLOY_SETTINGS s;
    s.window_caption = "Mine";  // kept: only an empty value takes the package's
    ASSERT_TRUE(s.read_from_setup(full));
    EXPECT_EQ(s.window_caption, "Mine");
    // The package's own title is kept apart from the wizard's caption, so it is known even where
    // "Mine" won.
    EXPECT_EQ(s.source_caption, "Package Title");
    EXPECT_EQ(s.default_menu, "Package Menu");
    EXPECT_EQ(s.default_dir, "/opt/package");
    EXPECT_EQ(s.create_volume_parameters, "/size=10MB");
    // The package holds 40 characters and 31 of them are kept.
    EXPECT_EQ(s.source_version, std::string(31, '3'));
    EXPECT_EQ(s.source_password, "Setup Pass");

    C_DEPLOY_SETTINGS none;
    // Neither a package without a password nor one without a version text is refused; the matching
    // fields just stay empty.
    ASSERT_TRUE(none.read_from_setup(package({{"DEPLOYAPIVER", word(1)}, {"GATEKEEPER", gate(true, "")}})));
    EXPECT_EQ(none.source_password, "");
    EXPECT_EQ(none.source_version, "");
    // A GATEKEEPER shorter than 128 bytes gives no password.
    std::vector<uint8_t> short_gate = gate(false, "x");
    short_gate.resize(100);
    C_DEPLOY_SETTINGS cut;
    // A cut GATEKEEPER does not make the package unreadable: the call still succeeds, and just the
    // password is lost.
    ASSERT_TRUE(cut.read_from_setup(package({{"DEPLOYAPIVER", word(1)}, {"GATEKEEPER", short_gate}})));
    EXPECT_EQ(cut.source_password, "");
}

}  // namespace
