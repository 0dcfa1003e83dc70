// The deployment job on the real setup package the build makes: what it changes in the
// copy, every report it makes, its failures and the cancel, and the temp folder it leaves
// behind (none). Then the customised package installed into temp folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "deployment/deploy_settings.h"
#include "deployment/deployment_job.h"
#include "deployment/gatekeeper.h"
#include "deployment/tests/volume_check.h"
#include "platform/desktop/resource_file.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

namespace fs = std::filesystem;

namespace {

// VMK_BUILD and VMK_BIN must be set in the environment before the tests run, because getenv gives
// null for an unset variable and a std::string cannot be made from null. The first folder holds
// the setup package, the second the built programs and libraries.
std::string build_file(const char* name) { return std::string(getenv("VMK_BUILD")) + "/" + name; }
std::string bin_file(const char* name) { return std::string(getenv("VMK_BIN")) + "/" + name; }

// Joins the job's reports into one string, so that their values and their order are checked in a
// single comparison. It also plays the user who cancels: when the percentage equals cancel_at, it
// raises the abort flag from inside the job's own call, which makes the moment of the cancel
// exact. The -1 it starts with matches none of the percentages the job reports.
class C_RECORDER : public C_PROGRESS_RECEIVER {
public:
    void post_progress(uint32_t code, int64_t value, const std::string&) override {
        if (code == PROGRESS_PERCENT) reports += std::to_string(value) + ",";
        if (code == PROGRESS_DONE) reports += "DONE";
        if (code == PROGRESS_PERCENT && value == cancel_at) job_abort_requested = 1;
    }
    std::string reports;
    int cancel_at = -1;
};

// A job that gets past copying the source reports all of these, even when a later step fails or
// the user cancels. One that fails before that gives "5,DONE".
constexpr char k_all_steps[] = "5,50,55,60,65,70,72,76,80,83,86,87,91,95,DONE";

using RESOURCES = std::map<std::pair<std::string, std::string>, std::vector<uint8_t>>;

// Reads a package into a map keyed by type and name, so two packages can be compared whatever
// order their resources are stored in. When body is given, it gets the bytes in front of the
// resources.
RESOURCES resources_of(const std::string& path, std::string* body = nullptr) {
    ResourceFile file;
    RESOURCES out;
    EXPECT_EQ(file.open(path), 0) << path;
    for (const RESOURCE_ENTRY& e : file.entries()) file.read(e, &out[{e.type, e.name}]);
    if (body) *body = vmk_test::read_file(path).substr(0, file.body_size());
    return out;
}

// Built from the whole range, so zero bytes are kept. That is why the comparisons below add the
// closing '\0' themselves.
std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class DeploymentJob : public ::testing::Test {
protected:
    vmk_test::TempDir temp_;
    vmk_test::ScopedEnv home_{"HOME", (temp_ / "home").c_str()};
    vmk_test::ScopedEnv user_{"VELLUMARK_CONFIG_HOME", (temp_ / "user").c_str()};
    vmk_test::ScopedEnv machine_{"VELLUMARK_MACHINE_CONFIG", (temp_ / "machine").c_str()};
    // The temp folder is moved into the test's own, where temp_left can see whatever the job
    // leaves behind.
    vmk_test::ScopedEnv tmpdir_{"TMPDIR", (temp_ / "tmp").c_str()};
    std::string source_ = temp_ / "vellumark-setup";
    std::string output_ = temp_ / "out/field-setup";

    void SetUp() override {
        for (const char* d : {"home", "tmp", "out", "files"}) fs::create_directories(temp_ / d);
        // A hard link where it can be: the job only reads its source.
        std::error_code ec;
        fs::create_hard_link(build_file("vellumark-setup"), source_, ec);
        // A hard link cannot cross file systems, so a real copy is made where linking fails.
        if (ec) fs::copy_file(build_file("vellumark-setup"), source_);
        // The job takes the core library it brands from this folder; its stamp is later compared
        // with the one in VMK_BIN.
        set_deployment_program_folder(getenv("VMK_BIN"));
        job_abort_requested = 0;
    }
    void TearDown() override {
        // The program folder and the abort flag belong to the whole process, not to the fixture,
        // and would otherwise carry over into the next test.
        set_deployment_program_folder("");
        job_abort_requested = 0;
    }

    // Every option off, distinct texts.
    void plain(C_DEPLOY_SETTINGS& s) {
        s.infile = source_;
        s.outfile = output_;
        s.window_caption = "Field Setup";
        s.default_menu = "Field Tools";
        s.default_dir = "/opt/field";
        s.create_volume_parameters = "/size=2MB";
        // This option is on by default, unlike the other customising ones, so it has to be
        // switched off by hand.
        s.custom_config_ini = 0;
    }
    // Every option on, with the files it needs.
    void everything(C_DEPLOY_SETTINGS& s) {
        plain(s);
        const std::string brand = temp_ / "files/Field.brand";
        // The brand is made, written to a file and read back into the settings, because the job
        // needs both the loaded brand and its path. A failed ASSERT in here leaves this method but
        // not the test that called it.
        C_BRAND_FILE made;
        made.set_dh_group(2);
        ASSERT_EQ(made.create("Field Office", "Admin Pass 1", "Ring 4417", "notice", ""), BRAND_SUCCESS);
        ASSERT_EQ(made.write_file(brand.c_str()), BRAND_SUCCESS);
        ASSERT_EQ(s.brand.read_file(brand.c_str()), BRAND_SUCCESS);
        s.custom_vmkcore_lib = 1;
        s.vmkcore_lib_file = brand;
        s.include_navigator = 1;
        s.navigator_file = temp_ / "files/vellumarknavigator";
        // Overwriting is needed because the table of failures calls this method once per case in
        // the same temp folder, and a plain copy would fail from the second case on.
        fs::copy_file(bin_file("vmkfatdrive"), s.navigator_file, fs::copy_options::overwrite_existing);
        s.custom_password_dll = 1;
        s.password_dll_file = temp_ / "files/libvmkpwd32.so";
        vmk_test::write_file(s.password_dll_file, "provider library");
        s.custom_config_ini = 1;
        s.volume_min_password = 8;
        s.volume_max_password = 40;
        s.volume_default_encryption = "AES256";
        // The line break is deliberate: CONFIG.INI has one line per key, and the test of the
        // generated file expects a space in its place.
        s.global_password_help = "Eight or more.\nAsk the help desk.";
        s.encryption_des = 0;
        s.custom_welcome = 1;
        s.welcome_file = temp_ / "files/Welcome.txt";
        vmk_test::write_file(s.welcome_file, "<html>Welcome</html>");
        s.encryption_type = 7;
        s.require_install_password = 1;
        s.install_password = "Right One";
    }
    // Runs the job on the calling thread, so it has finished when this returns and nothing needs
    // waiting for. The context lives just for the call, which is why the message is copied out.
    int run(C_DEPLOY_SETTINGS& s, C_RECORDER& recorder, std::string* message) {
        S_JOB_CONTEXT context;
        context.page = &recorder;
        context.deploy_settings = &s;
        // The job's pauses are replaced by nothing, so the steps follow one another at once.
        context.sleep = [](int) {};
        deployment_job(&context);
        *message = context.message;
        return context.result.load();
    }
    bool temp_left() const { return !fs::is_empty(temp_ / "tmp"); }
};

TEST_F(DeploymentJob, OptionsOffChangeExactlySixResources) {
    C_DEPLOY_SETTINGS s;
    plain(s);
    // A required password is not one of the customising options: it ends up in GATEKEEPER, which
    // is among the six resources.
    s.require_install_password = 1;
    s.install_password = "Field Pass";
    C_RECORDER recorder;
    std::string message;
    ASSERT_EQ(run(s, recorder, &message), JOB_SUCCEEDED) << message;
    EXPECT_EQ(recorder.reports, k_all_steps);
    EXPECT_EQ(message, "");

    std::string body_in, body_out;
    const RESOURCES in = resources_of(source_, &body_in), out = resources_of(output_, &body_out);
    // The program part must come through byte for byte; a package may differ from its source in
    // resources alone.
    EXPECT_EQ(body_in, body_out);
    std::vector<std::string> changed;
    for (const auto& [key, data] : out) {
        const auto was = in.find(key);
        // Catches both new resources and altered ones. A dropped one would not show here, so the
        // next loop goes the other way, from the source to the output.
        if (was == in.end() || was->second != data) changed.push_back(key.second);
    }
    for (const auto& [key, data] : in) EXPECT_TRUE(out.count(key)) << key.second << " dropped";
    // The names come in the map's order, by type and then by name, and not in the order in which
    // the job wrote them.
    EXPECT_EQ(changed, (std::vector<std::string>{"DEPLOYINFO", "GATEKEEPER", "WIZARDCAPTION", "WIZARDCREATEVOLUME",
                                                 "WIZARDDEFAULTDIRECTORY", "WIZARDPROGRAMSMENUNAME"}));
    const auto& info_bytes = out.at({k_resource_type_rcdata, "DEPLOYINFO"});
    S_DEPLOYINFO info;
    ASSERT_TRUE(read_deploy_info(info_bytes.data(), info_bytes.size(), &info));
    EXPECT_EQ(info.custom_config_ini, 0u);
    // An option that is off leaves its stamp as a default-made one, which is how a missing file is
    // told from a recorded one.
    EXPECT_EQ(info.vmkcore_stamp, S_FILE_STAMP());
    EXPECT_EQ(info.navigator_stamp, S_FILE_STAMP());
    EXPECT_EQ(text_of(out.at({k_resource_type_rcdata, "WIZARDCAPTION"})), std::string("Field Setup") + '\0');
    struct stat st {};
    ASSERT_EQ(stat(output_.c_str(), &st), 0);
    // The output is a program to be run, so it must be executable whatever the umask or the
    // source's mode.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The package reads back as the wizard wrote it.
    C_DEPLOY_SETTINGS back;
    ASSERT_TRUE(back.read_from_setup(output_));
    EXPECT_EQ(back.source_caption, "Field Setup");
    EXPECT_EQ(back.source_password, "Field Pass");
    EXPECT_FALSE(temp_left());
}

TEST_F(DeploymentJob, EverythingOnEmbedsABrandedCoreAndAGeneratedConfig) {
    C_DEPLOY_SETTINGS s;
    everything(s);
    s.install_password = std::string(126, 'p') + "\xC3\xA9" + "x";  // 129 bytes, a character across 127
    C_RECORDER recorder;
    std::string message;
    ASSERT_EQ(run(s, recorder, &message), JOB_SUCCEEDED) << message;
    EXPECT_EQ(recorder.reports, k_all_steps);
    const RESOURCES out = resources_of(output_);

    // The embedded core: the built library with the brand, loadable as it is.
    auto extract = [&](const char* type, const char* name, const std::string& to) {
        // at() throws when the resource is missing, which ends the test there instead of going on
        // with empty data.
        std::vector<uint8_t> data = out.at({type, name});
        EXPECT_EQ(data.back(), 0) << name;
        // An embedded file is stored with one extra zero byte at its end. It must come off before
        // writing, or the extracted file would be a byte longer than the one embedded.
        data.pop_back();
        vmk_test::write_file(to, text_of(data));
        return data;
    };
    const std::string core = temp_ / "files/extracted/libvmkcore.so";
    fs::create_directories(temp_ / "files/extracted");
    extract(k_resource_type_rcdata, "CUSTOMVMKCOREDLL", core);
    // Loading it for real shows that putting the brand into the library did not damage it. This
    // runs as a program of its own, so the test process does not load a second core.
    EXPECT_EQ(vmk_test::run_quietly(std::string(getenv("VMK_TEST_BIN")) + "/load_library '" + core + "'"), 0);
    C_BRAND_FILE brand;
    ASSERT_EQ(brand.read_module(core.c_str()), BRAND_SUCCESS);
    EXPECT_EQ(std::string(brand.group_name()), "Field Office");

    // CONFIG.INI: every key in its order, as Python's configparser reads it.
    const std::string ini = temp_ / "files/extracted/CONFIG.INI";
    extract(k_resource_type_rcdata, "CUSTOMCONFIGINI", ini);
    // Without optionxform=str the parser would turn the keys to lower case, and with interpolation
    // a percent sign in a value would have a meaning of its own. Both are switched off so the file
    // is seen as written.
    const std::string listed = vmk_test::command_output(
        "python3 -c 'import configparser,sys; c=configparser.ConfigParser(interpolation=None); c.optionxform=str;"
        " c.read(sys.argv[1]); print(\";\".join(s+\":\"+\",\".join(k+\"=\"+v for k,v in c[s].items()) for s in c.sections()))' '" +
        ini + "'");
    // The values are those set in everything(): lengths 8 and 40, AES256 as the default, DES off.
    // The line break in the help text has become a space, and the final newline comes from
    // Python's print.
    EXPECT_EQ(listed,
              "VMKMAKE:MinPassword=8,MaxPassword=40,Encryption=AES256;"
              "Global:PasswordMinDigits=0,PasswordMinSymbols=0,PasswordMinUppercase=0,PasswordMinLowercase=0,"
              "PasswordHelp=Eight or more. Ask the help desk.,VolumeDirectory=~/Vellumark,"
              "ForceDefaultVolumeDirectory=false;"
              "Smartcard:PasswordMinLength=6;"
              "Encryption:2F256=true,DES=false,BF448=true,TDES168=true,AES128=true,AES256=true,NONE=false\n");

    // The Navigator copy carries its own settings; the original is untouched.
    const std::string navigator = temp_ / "files/extracted/vellumarknavigator";
    extract(k_resource_type_rcdata, "CUSTOMNAVIGATOREXE", navigator);
    const RESOURCES nav = resources_of(navigator);
    // Numbers are stored as four bytes, lowest first: the encryption type 7 gives 7, 0, 0, 0. The
    // two lengths below are the volume password limits, 8 and 40.
    EXPECT_EQ(nav.at({k_resource_type_rcdata, "ENCRYPTIONTYPE"}), (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(nav.at({k_resource_type_rcdata, "MINPASSWORDLENGTH"}), (std::vector<uint8_t>{8, 0, 0, 0}));
    EXPECT_EQ(nav.at({k_resource_type_rcdata, "MAXPASSWORDLENGTH"}), (std::vector<uint8_t>{40, 0, 0, 0}));
    C_BRAND_FILE nav_brand;
    EXPECT_EQ(nav_brand.read_module(navigator.c_str()), BRAND_SUCCESS);
    ResourceFile original;
    ASSERT_EQ(original.open(s.navigator_file), 0);
    // The job must put its resources into a copy. A trailer on the chosen file would mean that the
    // administrator's own Navigator had been changed.
    EXPECT_FALSE(original.has_trailer());

    // The welcome page is stored under the HTML type, not RCDATA like the others, but ends in the
    // same extra zero byte.
    EXPECT_EQ(text_of(out.at({k_resource_type_html, "WELCOME1.MHT"})), std::string("<html>Welcome</html>") + '\0');
    EXPECT_EQ(text_of(out.at({k_resource_type_rcdata, "CUSTOMPASSWORDDLL"})), std::string("provider library") + '\0');

    S_DEPLOYINFO info;
    const auto& info_bytes = out.at({k_resource_type_rcdata, "DEPLOYINFO"});
    ASSERT_TRUE(read_deploy_info(info_bytes.data(), info_bytes.size(), &info));
    S_FILE_STAMP expect;
    // The stamp is that of the library as built, before the brand goes in, and not of the branded
    // copy inside the package. The Navigator's stamp likewise belongs to the chosen file.
    ASSERT_TRUE(get_file_stamp(bin_file("libvmkcore.so"), &expect));
    EXPECT_EQ(info.vmkcore_stamp, expect);
    ASSERT_TRUE(get_file_stamp(s.navigator_file, &expect));
    EXPECT_EQ(info.navigator_stamp, expect);
    ASSERT_TRUE(get_file_stamp(s.password_dll_file, &expect));
    EXPECT_EQ(info.password_dll_stamp, expect);
    // The config is generated by the job, so there is no file to take an expected stamp from; a
    // size other than zero shows that it was recorded.
    EXPECT_NE(info.config_ini_stamp.size_low, 0u);
    EXPECT_EQ(info.custom_vmkcore_lib, 1u);
    EXPECT_EQ(info.navigator_included, 1u);
    EXPECT_EQ(info.custom_config_ini, 1u);

    C_DEPLOY_SETTINGS back;
    ASSERT_TRUE(back.read_from_setup(output_));
    // Of the 129 bytes, 127 would fit, but the cut would fall between the two bytes of the
    // accented letter. The whole letter is dropped, and the 126 before it remain.
    EXPECT_EQ(back.source_password, std::string(126, 'p'));
    EXPECT_FALSE(temp_left());
}

TEST_F(DeploymentJob, FailuresAndCancelLeaveNoOutput) {
    // Each case starts from everything() and breaks one thing through change, or cancels, so the
    // message and the reports can be traced to that one difference.
    struct CASE {
        const char* what;
        std::function<void(C_DEPLOY_SETTINGS&, C_RECORDER&)> change;
        int result;
        std::string message;
        std::string reports;
    };
    // Nothing ever makes this path, so it serves both as a missing file and, with "/x" after it,
    // as an output whose folder is missing.
    const std::string missing = temp_ / "files/missing";
    const std::vector<CASE> cases = {
        {"missing welcome", [&](C_DEPLOY_SETTINGS& s, C_RECORDER&) { s.welcome_file = missing; }, JOB_FAILED,
         "Custom welcome file missing: " + missing, k_all_steps},
        {"missing brand", [&](C_DEPLOY_SETTINGS& s, C_RECORDER&) { s.vmkcore_lib_file = missing; }, JOB_FAILED,
         "Vellumark brand file missing: " + missing, k_all_steps},
        {"missing Navigator", [&](C_DEPLOY_SETTINGS& s, C_RECORDER&) { s.navigator_file = missing; }, JOB_FAILED,
         "Vellumark Navigator file missing: " + missing, k_all_steps},
        {"missing chosen CONFIG.INI", [&](C_DEPLOY_SETTINGS& s, C_RECORDER&) {
             s.custom_config_ini = 2;
             s.config_ini_file = missing;
         }, JOB_FAILED, "Custom config.ini file missing: " + missing, k_all_steps},
        {"missing source", [&](C_DEPLOY_SETTINGS& s, C_RECORDER&) { s.infile = missing; }, JOB_FAILED,
         "Cannot find source installer EXE file " + missing, "5,DONE"},
        {"no source", [&](C_DEPLOY_SETTINGS& s, C_RECORDER&) { s.infile = ""; }, JOB_FAILED,
         "Invalid or missing source installer file.", "5,DONE"},
        {"no output", [&](C_DEPLOY_SETTINGS& s, C_RECORDER&) { s.outfile = ""; }, JOB_FAILED,
         "Invalid or missing output file.", "5,DONE"},
        {"output folder missing", [&](C_DEPLOY_SETTINGS& s, C_RECORDER&) { s.outfile = missing + "/x"; }, JOB_FAILED,
         "Failure trying to copy " + source_ + " to target " + missing + "/x", "5,DONE"},
        {"cancel confirmed midway", [&](C_DEPLOY_SETTINGS&, C_RECORDER& r) { r.cancel_at = 60; }, JOB_CANCELLED, "",
         k_all_steps},
        {"cancel and failure", [&](C_DEPLOY_SETTINGS& s, C_RECORDER& r) {
             // The cancel decides the result even though a step also failed, but the failure's
             // message is still kept.
             r.cancel_at = 60;
             s.welcome_file = missing;
         }, JOB_CANCELLED, "Custom welcome file missing: " + missing, k_all_steps},
    };
    for (const CASE& c : cases) {
        // A case that cancels leaves the flag raised, and the next one would start out cancelled.
        job_abort_requested = 0;
        C_DEPLOY_SETTINGS s;
        everything(s);
        C_RECORDER recorder;
        // Comes after everything(), which would undo it, and before the older output is written,
        // since a case may move or empty the output path.
        c.change(s, recorder);
        // An existing output goes in any case.
        if (!s.outfile.empty() && fs::exists(fs::path(s.outfile).parent_path()))
            vmk_test::write_file(s.outfile, "an older package");
        std::string message;
        EXPECT_EQ(run(s, recorder, &message), c.result) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(recorder.reports, c.reports) << c.what;
        // Holds for the early failures too: with a missing source the job stops at 5, yet the
        // older package must be gone. Cases with another output path show here that nothing
        // appears at the usual place.
        EXPECT_FALSE(fs::exists(output_)) << c.what;
        if (!s.outfile.empty()) {
            EXPECT_FALSE(fs::exists(s.outfile)) << c.what;
        }
        EXPECT_FALSE(temp_left()) << c.what;
    }
}

TEST_F(DeploymentJob, OutputThatIsTheSourceIsRefusedAndTheSourceKept) {
    // The source may be a hard link to the package of the build, so writing into it would change
    // that file as well. The job also removes an existing output, so it has to notice that both
    // paths are the same before it does.
    const std::string before = vmk_test::read_file(source_);
    C_DEPLOY_SETTINGS s;
    plain(s);
    s.outfile = source_;
    C_RECORDER recorder;
    std::string message;
    EXPECT_EQ(run(s, recorder, &message), JOB_FAILED);
    EXPECT_EQ(message, "Failure trying to copy " + source_ + " to target " + source_);
    EXPECT_EQ(vmk_test::read_file(source_), before);
}

TEST_F(DeploymentJob, EmptyRequiredPasswordIsAnEmptyTextNotTheSentinel) {
    C_DEPLOY_SETTINGS s;
    plain(s);
    s.require_install_password = 1;
    s.install_password = "";
    C_RECORDER recorder;
    std::string message;
    ASSERT_EQ(run(s, recorder, &message), JOB_SUCCEEDED) << message;
    const auto gate = resources_of(output_).at({k_resource_type_rcdata, "GATEKEEPER"});
    std::string password;
    // Starts as true so that the false expected below must have been set by read_gatekeeper. The
    // flag is what tells an empty password that is required from no password at all.
    bool none = true;
    ASSERT_TRUE(read_gatekeeper(S_GATEKEEPER_VALUES(), gate.data(), gate.size(), &password, &none));
    EXPECT_FALSE(none);
    EXPECT_EQ(password, "");
}

// The customised package into a temp prefix, with the hives, home and XDG folders moved.
TEST_F(DeploymentJob, CustomisedPackageInstallsWithItsPasswordBrandAndPolicy) {
    // These variables, with those of the fixture, keep what the installer writes inside the temp
    // folder, away from the desktop and settings of whoever runs the tests.
    vmk_test::ScopedEnv data("XDG_DATA_HOME", (temp_ / "data").c_str());
    vmk_test::ScopedEnv config("XDG_CONFIG_HOME", (temp_ / "config").c_str());
    vmk_test::ScopedEnv data_dirs("XDG_DATA_DIRS", (temp_ / "share").c_str());
    vmk_test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (temp_ / "xdg").c_str());
    vmk_test::ScopedEnv drives("VELLUMARK_DRIVES_ROOT", (temp_ / "drives").c_str());
    const std::string prefix = temp_ / "prefix";
    const std::string first = temp_ / "first.vmkv";
    {
        C_DEPLOY_SETTINGS s;
        everything(s);
        // Replaces the plain size so that the installer makes a real volume. The inner quotes keep
        // a path or password with spaces, such as "Volume Pass 1", in one piece.
        s.create_volume_parameters = "/create=\"" + first + "\" /password=\"Volume Pass 1\" /size=2MB /quickcreate";
        C_RECORDER recorder;
        std::string message;
        ASSERT_EQ(run(s, recorder, &message), JOB_SUCCEEDED) << message;
    }
    auto install = [&](const std::string& password) {
        // The password goes in through standard input, as the answer to a silent install. The
        // shell adds the exit status to the captured output, so one string carries both. The texts
        // stand in single quotes and must not contain one.
        const std::string out = vmk_test::command_output("printf '%s\\n' '" + password + "' | '" + output_ +
                                                         "' /silent '/dir=" + prefix + "' 2>&1; echo \"exit=$?\"");
        return out;
    };
    std::string out = install("Wrong One");
    // The password is checked before anything is installed: after the refusal there is no program
    // folder, no machine hive and no first volume.
    EXPECT_NE(out.find("exit=5"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_FALSE(fs::exists(SettingsStore::hive_file(SettingsHive::machine)));
    EXPECT_FALSE(fs::exists(first));

    out = install("Right One");
    ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    // Installed as the administrator tools tell it: the machine's Directory holds the programs.
    C_INSTALLATION installation;
    // Made after the install, since it tells what the machine's settings hold now. The menu group
    // is the default_menu chosen in plain().
    EXPECT_EQ(installation.installed, 1);
    EXPECT_EQ(installation.directory, prefix);
    EXPECT_EQ(installation.start_menu_group, "Field Tools");
    C_BRAND_FILE brand;
    ASSERT_EQ(brand.read_module((prefix + "/libvmkcore.so").c_str()), BRAND_SUCCESS);
    EXPECT_EQ(std::string(brand.group_name()), "Field Office");
    EXPECT_EQ(vmk_test::read_file(prefix + "/libvmkpwd32.so"), "provider library");
    EXPECT_TRUE(fs::exists(prefix + "/vellumarknavigator"));
    // The first volume: made under the brand, and it opens with its password.
    EXPECT_EQ(volume_admin_group(first), "Field Office");
    EXPECT_TRUE(volume_opens_with(first, "Volume Pass 1"));
    // The wrong password shows that the check above can fail, and that the volume does not open
    // with just anything.
    EXPECT_FALSE(volume_opens_with(first, "Volume Pass 2"));
    // The package's policy holds for the installed vmkmake: too short a password is refused.
    const std::string second = temp_ / "second.vmkv";
    // "short1" has six characters and the package's CONFIG.INI asks for at least eight, so vmkmake
    // must stop with 141 before it makes the file.
    out = vmk_test::command_output("'" + prefix + "/vmkmake' /silent '/create=" + second +
                                   "' /password=short1 /size=2MB /quickcreate 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("exit=141"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(second));
    size_t entries = 0;
    // Searches the whole temp folder, so the desktop entries are found wherever the moved XDG
    // folders put them. The validator prints nothing for a valid entry.
    for (const auto& e : fs::recursive_directory_iterator(temp_.path())) {
        if (e.path().extension() != ".desktop") continue;
        ++entries;
        EXPECT_EQ(vmk_test::command_output("desktop-file-validate '" + e.path().string() + "'"), "") << e.path();
    }
    // Without a lower bound the loop would also pass when no entry had been installed.
    EXPECT_GE(entries, 6u);
    EXPECT_FALSE(temp_left());
    // The first volume also opens as a drive, with the installed vmkopen through the driver
    // daemon (Qt may leave its runtime folder in the temp folder from here on).
    EXPECT_EQ(volume_mounts_with(prefix + "/vmkopen", first, "Volume Pass 1"), "");
}

}  // namespace
