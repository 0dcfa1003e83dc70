// The branding job run on the test's thread against a temp installation (a copy of the
// built libvmkcore.so), the test security device and the HTTPS stand-in for the service.
// Every report the job makes is recorded and compared.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "branding/brand_wizard_settings.h"
#include "branding/tests/built_files.h"
#include "branding/tests/job_recorder.h"
#include "branding/branding_job.h"
#include "branding/tests/service_fixture.h"
#include "engine/common/hex.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "engine/brand/private_key.h"
#include "platform/processes/person.h"
#include "platform/processes/process_heap.h"
#include "platform/tests/person_world.h"

using namespace vmk_service_test;

namespace {

using vmk_branding_test::bin_file;
using vmk_branding_test::C_RECORDER;
using vmk_branding_test::library_group;
using vmk_branding_test::run_job;

// The serial of the brand inside a library as hex text, or "" when no brand can be read from it.
// Two failed reads would compare equal, so the callers also check the library's group name.
std::string serial_of_module(const std::string& path) {
    C_BRAND_FILE brand;
    if (brand.read_module(path.c_str()) != BRAND_SUCCESS) return "";
    return vmk::bytes_to_hex(brand.group_serial(), C_BRAND_FILE::group_serial_size());
}

// The same serial taken from a brand file. Both helpers format it alike, so that a file and a
// library carrying one brand give equal text.
std::string serial_of_file(const std::string& path) {
    C_BRAND_FILE brand;
    if (brand.read_file(path.c_str()) != BRAND_SUCCESS) return "";
    return vmk::bytes_to_hex(brand.group_serial(), C_BRAND_FILE::group_serial_size());
}

// The reports the job makes while it brands the installation, shared by the expected strings
// below. Reports are joined by commas: status texts have S: in front, percentages stand as bare
// numbers. The text has no comma at either end, so each use adds its own.
constexpr char k_local_tail[] = "S:Branding local Vellumark files.,40,50,60,70";

// Gives each test its own installation folder and two brand file paths. The Directory setting
// leads the job to that folder, so the tests read the outcome from the library copy there and from
// output_.
class BrandingJob : public OnlineService {
protected:
    void SetUp() override {
        OnlineService::SetUp();
        temp_ = std::make_unique<vmk_test::TempDir>();
        install_ = temp_->path() + "/install";
        std::filesystem::create_directories(install_);
        std::filesystem::copy_file(bin_file("libvmkcore.so"), install_ + "/libvmkcore.so");
        // One byte each: the tests look only at the library, never at what these two files hold.
        for (const char* name : {"vmkopen", "vmkagent"}) vmk_test::write_file(install_ + "/" + name, "x");
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, "Directory", install_), 0);
        // Nowhere: a request that should not be made fails the job.
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_admin_service_host_setting,
                                                                  "127.0.0.1:1"),
                  0);
        // Only the paths are set here. make_source writes source_, and whether output_ comes to
        // exist is one of the results the tests check.
        source_ = temp_->path() + "/source.brand";
        output_ = temp_->path() + "/out.brand";
        // The flag is a global that outlives a test. It is cleared on both sides of a test, so a
        // cancel requested in one cannot cancel the job of the next.
        job_abort_requested = 0;
    }
    void TearDown() override {
        job_abort_requested = 0;
        OnlineService::TearDown();
    }

    // Answers for a new group.
    void answers(C_BRAND_WIZARD_SETTINGS& s, int task) {
        s.task = task;
        s.group_name = "Field Office";
        s.admin_password = "Admin Pass 1";
        s.contact = "help desk, room 4";
        s.notice = "Made for the field office.";
        // Tests that need another place for the brand file replace this after the call, so answers
        // has to come first.
        s.output_brand_file = output_;
        s.mechanism = 2;  // the small group keeps the test quick
    }

    // A brand file of another group at source_.
    void make_source(const char* group) {
        C_BRAND_FILE brand;
        // The group is chosen before create, so that the key data is made in the small one.
        brand.set_dh_group(2);
        // A failed ASSERT leaves only this helper, not the test. The callers read source_ back
        // with an ASSERT of their own, which then reports the missing file.
        ASSERT_EQ(brand.create(group, "Admin Pass 1", "contact", "notice", ""), BRAND_SUCCESS);
        ASSERT_EQ(brand.write_file(source_.c_str()), BRAND_SUCCESS);
    }

    int run(C_BRAND_WIZARD_SETTINGS& s, C_RECORDER& recorder, std::string* message) {
        return run_job(s, recorder, message);
    }

    // Owns the folder that holds the installation and both brand files; the paths below lie inside
    // it.
    std::unique_ptr<vmk_test::TempDir> temp_;
    std::string install_, source_, output_;
};

TEST_F(BrandingJob, BrandingTasks) {
    struct CASE {
        const char* what;
        // Runs after the loop has cleared the files and the abort flag, so what it sets is what
        // the job meets. It may also start the test server or set the recorder's abort point.
        std::function<void(C_BRAND_WIZARD_SETTINGS&, C_RECORDER&)> prepare;
        int result;
        std::string message;
        std::string progress;  // empty: not compared
        // Whether output_ exists once the job has ended. It is false for failed and cancelled
        // jobs, and also for the two jobs that work on an existing brand file.
        bool output_kept;
        // The group read from the installed library afterwards, "" for none. The function of the
        // same name is still the one called in the loop; this member is reached only through c.
        std::string library_group;
    };
    const std::string source_group = "Old Office";
    // The lambdas capture the fixture and source_group by reference. That holds because the list
    // is used up within this test.
    const std::vector<CASE> cases = {
        {"new group, offline",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) { answers(s, 1); }, JOB_SUCCEEDED, "",
         std::string("5,S:Generating key data.,10,S:Writing brand file.,20,30,") + k_local_tail + ",90,95,DONE", true,
         "Field Office"},
        {"existing group unchanged",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) {
             answers(s, 2);
             make_source(source_group.c_str());
             s.source_brand_file = source_;
             ASSERT_EQ(s.brand.read_file(source_.c_str()), BRAND_SUCCESS);
             // With edit off the job passes over the answers: group_name is "Field Office", yet
             // the library ends up with "Old Office". The percentages run 10, 15, 25, 30 with no
             // status text for writing a brand file.
             s.edit = false;
         },
         JOB_SUCCEEDED, "", std::string("5,10,15,25,30,") + k_local_tail + ",90,95,DONE", false, source_group},
        {"existing group edited",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) {
             answers(s, 2);
             make_source(source_group.c_str());
             s.source_brand_file = source_;
             ASSERT_EQ(s.brand.read_file(source_.c_str()), BRAND_SUCCESS);
             // Set after answers, which would put "Field Office" back. Here edit keeps its
             // default, so the new name reaches the library, and still no file appears at output_.
             s.group_name = "Renamed Office";
         },
         JOB_SUCCEEDED, "", std::string("5,10,S:Updating brand file.,20,30,") + k_local_tail + ",90,95,DONE", false,
         "Renamed Office"},
        {"online account without its password: no request",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) {
             answers(s, 1);
             // The password stays empty, so the job takes the offline path. The host setting from
             // SetUp points where nothing answers, so a request would turn the expected success
             // into a failure.
             s.online_account = "ann";
         },
         JOB_SUCCEEDED, "", "", true, "Field Office"},
        {"account check answered INVALID: nothing written",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) {
             answers(s, 1);
             s.online_account = "ann";
             s.online_password = "pw";
             // The account check comes before the key data is made: the reports go from 5 straight
             // to DONE, no file is written and the library stays without a brand.
             start_server("{\"/API/V100/VerifyAccount.ashx\": {\"body\": \"INVALID\"}}");
         },
         JOB_FAILED, k_invalid_account_text, "5,DONE", false, ""},
        {"account check with another answer",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) {
             // Task 4 is a card task, and no device is set here. The job still ends with the
             // account check's text, so the check comes before the card is needed.
             answers(s, 4);
             s.online_account = "ann";
             s.online_password = "pw";
             // The answer must be exactly OK. "Okay" is neither that nor INVALID, so it gets the
             // general problem text instead of the invalid account one.
             start_server("{\"/API/V100/VerifyAccount.ashx\": {\"body\": \"Okay\"}}");
         },
         JOB_FAILED, k_account_check_problem_text, "5,DONE", false, ""},
        {"registered online",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) {
             answers(s, 1);
             s.online_account = "ann";
             s.online_password = "pw";
             // Both requests need an answer: the first opens the job, the second comes after the
             // local files are branded, as the order of the expected reports shows.
             start_server("{\"/API/V100/VerifyAccount.ashx\": {\"body\": \"OK\"},"
                          " \"/API/V100/AddGroup.ashx\": {\"body\": \"OK\"}}");
         },
         JOB_SUCCEEDED, "",
         std::string("5,S:Generating key data.,10,S:Writing brand file.,20,30,") + k_local_tail +
             ",S:Registering group with VellumarkAdmin.,S:Registration completed.,90,95,DONE",
         true, "Field Office"},
        {"registration refused",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) {
             answers(s, 1);
             s.online_account = "ann";
             s.online_password = "pw";
             // The service's own words become the job's message. By then the library is already
             // branded and keeps "Field Office"; only the new brand file is taken away.
             start_server("{\"/API/V100/VerifyAccount.ashx\": {\"body\": \"OK\"},"
                          " \"/API/V100/AddGroup.ashx\": {\"body\": \"Group name taken\"}}");
         },
         JOB_FAILED, "Group name taken", "", false, "Field Office"},
        {"cancel confirmed during the registration",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER& r) {
             answers(s, 1);
             s.online_account = "ann";
             s.online_password = "pw";
             start_server("{\"/API/V100/VerifyAccount.ashx\": {\"body\": \"OK\"},"
                          " \"/API/V100/AddGroup.ashx\": {\"body\": \"OK\"}}");
             // The abort comes when this status is reported, after the local branding. The job
             // ends as cancelled although the server would answer OK, the brand file is removed,
             // and the library keeps its new brand.
             r.abort_at = "Registering group with VellumarkAdmin.";
         },
         JOB_CANCELLED, "", "", false, "Field Office"},
        {"cancel confirmed before the brand step",
         [&](C_BRAND_WIZARD_SETTINGS& s, C_RECORDER&) {
             answers(s, 1);
             // Set here and not before the loop, which clears the flag for each case. The job then
             // skips from 5 to 90: no key data, no brand file and no branded library.
             job_abort_requested = 1;
         },
         JOB_CANCELLED, "", "5,90,95,DONE", false, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so each starts without brand files and with a fresh library
        // copy. Otherwise the group left by the case before could pass for this one's result.
        std::filesystem::remove(source_);
        std::filesystem::remove(output_);
        std::filesystem::copy_file(bin_file("libvmkcore.so"), install_ + "/libvmkcore.so",
                                   std::filesystem::copy_options::overwrite_existing);
        job_abort_requested = 0;
        C_BRAND_WIZARD_SETTINGS settings;
        // Checked straight after construction, before a case changes the settings: the expected
        // results rest on the installation being found.
        ASSERT_EQ(settings.installed, 1);
        C_RECORDER recorder;
        c.prepare(settings, recorder);
        // Read after prepare, since that is what writes source_. The text is compared only for the
        // case that must leave the file alone.
        const std::string source_before = vmk_test::read_file(source_);
        std::string message;
        EXPECT_EQ(run(settings, recorder, &message), c.result);
        EXPECT_EQ(message, c.message);
        if (!c.progress.empty()) {
            EXPECT_EQ(recorder.joined(), c.progress);
        }
        // DONE is the last report however the job ends, also after a failure or a cancel.
        EXPECT_EQ(recorder.reports.back(), "DONE");
        EXPECT_EQ(std::filesystem::exists(output_), c.output_kept);
        EXPECT_EQ(library_group(install_ + "/libvmkcore.so"), c.library_group);
        if (c.output_kept) {
            // The kept file and the library must carry the same brand, not merely the same group
            // name.
            EXPECT_EQ(serial_of_file(output_), serial_of_module(install_ + "/libvmkcore.so"));
        }
        // The case is picked by its text, so this string and the one in the list must stay the
        // same.
        if (std::string(c.what) == "existing group unchanged") {
            EXPECT_EQ(vmk_test::read_file(source_), source_before);  // nothing written
        }
        // Called for each case, whether or not it started a server, so that one case's answers do
        // not serve the next.
        stop_server();
    }
}

// A brand file holds what checks the administrator password: it is the writer's alone.
// Through sudo it is written as the person who started the wizard, in their folder.
TEST_F(BrandingJob, TheBrandFileIsPrivateAndThePersons) {
    C_BRAND_WIZARD_SETTINGS s;
    answers(s, 1);
    C_RECORDER recorder;
    std::string message;
    ASSERT_EQ(run(s, recorder, &message), JOB_SUCCEEDED) << message;
    struct stat st {};
    ASSERT_EQ(::stat(output_.c_str(), &st), 0);
    // The mask leaves the permission bits: a regular file with mode 0100600 gives 0600, read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Runs the next test again in the test person's surroundings. A text that comes back is the
    // reason it could not run; the skip comes last, so the mode check above counts either way.
    if (const std::string why = vmk_test::run_person_case("BrandingJob.TheBrandFileIsThePersonsInside", *temp_);
        !why.empty())
        GTEST_SKIP() << why;
}
TEST_F(BrandingJob, TheBrandFileIsThePersonsInside) {
    // In a plain run of all tests there is no test person, so this body is left to the run started
    // by the test above.
    if (!vmk_test::person_inner()) GTEST_SKIP() << "runs with the test person";
    PERSON person;
    ASSERT_TRUE(acting_for_person(&person));
    const std::string folder = person.home + "/Vellumark";
    // The folder is made as the person, so that it belongs to them and the job, writing as them,
    // can create a file in it. The lambda's 0 or 1 comes back as the result.
    ASSERT_EQ(run_as_person(person, [&] { return ::mkdir(folder.c_str(), 0755) == 0 ? 0 : 1; }), 0);
    C_BRAND_WIZARD_SETTINGS s;
    answers(s, 1);
    s.output_brand_file = folder + "/Field Office.brand";
    C_RECORDER recorder;
    std::string message;
    ASSERT_EQ(run(s, recorder, &message), JOB_SUCCEEDED) << message;
    struct stat st {};
    ASSERT_EQ(::stat(s.output_brand_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, person.uid);
    EXPECT_EQ(st.st_gid, person.gid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Ownership alone would also hold for a broken file, so the brand is read back and its group
    // compared.
    C_BRAND_FILE written;
    EXPECT_EQ(written.read_file(s.output_brand_file.c_str()), BRAND_SUCCESS);
    EXPECT_STREQ(written.group_name(), "Field Office");
}

TEST_F(BrandingJob, FromALibraryANewBrandIsMadeAndADamagedLibraryFails) {
    // A library carrying a brand: the job makes a new one from the answers.
    make_source("Old Office");
    C_BRAND_FILE old;
    ASSERT_EQ(old.read_file(source_.c_str()), BRAND_SUCCESS);
    const std::string branded = temp_->path() + "/branded.so";
    std::filesystem::copy_file(bin_file("libvmkcore.so"), branded);
    // The copy now carries the old group's brand, while the installed library stays without one
    // until the job runs.
    ASSERT_EQ(old.write_resource(branded.c_str()), BRAND_SUCCESS);
    {
        C_BRAND_WIZARD_SETTINGS settings;
        answers(settings, 2);
        ASSERT_EQ(settings.brand.read_module(branded.c_str()), BRAND_SUCCESS);
        // This flag changes what task 2 does. With a brand from a file the job leaves output_
        // absent; with one from a library it writes a new brand there, whose serial differs from
        // the old one.
        settings.brand_from_dll = true;
        settings.source_brand_file = branded;
        C_RECORDER recorder;
        std::string message;
        EXPECT_EQ(run(settings, recorder, &message), JOB_SUCCEEDED) << message;
        EXPECT_NE(serial_of_file(output_), serial_of_file(source_));
        EXPECT_EQ(serial_of_file(output_), serial_of_module(install_ + "/libvmkcore.so"));
        EXPECT_EQ(library_group(install_ + "/libvmkcore.so"), "Field Office");
    }
    // The branded library still loads.
    const char* test_bin = getenv("VMK_TEST_BIN");
    EXPECT_EQ(vmk_test::run_quietly(std::string(test_bin ? test_bin : ".") + "/load_library '" + install_ +
                                    "/libvmkcore.so'"),
              0);

    // A library whose resource trailer is damaged: the brand's text, and the new brand
    // file is gone.
    const std::string core = install_ + "/libvmkcore.so";
    std::string bytes = vmk_test::read_file(core);
    // XOR with a value other than zero changes the byte whatever it was: 0x00 becomes 0x5A, and
    // 0x5A becomes 0x00. The library was branded by the job above, so it has a trailer to damage.
    bytes[bytes.size() - 8] ^= 0x5A;
    vmk_test::write_file(core, bytes);
    // The first job left its file here. Without it, the check below speaks only of what the second
    // job wrote and took back.
    std::filesystem::remove(output_);
    C_BRAND_WIZARD_SETTINGS settings;
    answers(settings, 1);
    C_RECORDER recorder;
    std::string message;
    EXPECT_EQ(run(settings, recorder, &message), JOB_FAILED);
    EXPECT_EQ(message, brand_error_text(BRAND_CANNOT_OPEN));
    EXPECT_FALSE(std::filesystem::exists(output_));
    // A failed job also drops the brand it had made in the settings, and the damaged library stays
    // byte for byte as it was.
    EXPECT_FALSE(settings.brand.is_loaded());
    EXPECT_EQ(vmk_test::read_file(core), bytes);
}

TEST_F(BrandingJob, AdministratorPasswordOnTheCard) {
    vmk_test::TestDevices devices;
    // Must stand before the user hive is written, so that the choice of device lands in the temp
    // folder and not in the settings of whoever runs the test.
    vmk_test::ScopedEnv user("VELLUMARK_CONFIG_HOME", (temp_->path() + "/user").c_str());
    ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice",
                                                          std::to_string(DEVICE_ETOKEN)),
              0);
    make_source("Card Office");
    struct CASE {
        const char* what;
        bool present, writes_fail;
        int result;
        std::string message;
    } cases[] = {
        {"stored", true, false, JOB_SUCCEEDED, ""},
        {"no device", false, false, JOB_FAILED, k_no_card_device_text},
        {"the device refuses", true, true, JOB_FAILED, k_card_store_failed_text},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // The device state is shared by the whole test program, so an entry stored by the first
        // case would otherwise still be there in the next.
        vmk_test::test_devices().entries.clear();
        vmk_test::test_devices().present_types = c.present ? std::vector<int>{DEVICE_ETOKEN} : std::vector<int>{};
        vmk_test::test_devices().writes_fail = c.writes_fail;
        C_BRAND_WIZARD_SETTINGS settings;
        answers(settings, 3);
        ASSERT_EQ(settings.brand.read_file(source_.c_str()), BRAND_SUCCESS);
        settings.source_brand_file = source_;
        // The card task works on a brand that already exists, so both paths name its file. The
        // entry's volume_file is that path without the folder: "source.brand".
        settings.output_brand_file = source_;
        settings.card_option = 1;
        vmk_test::C_TEST_DEVICE found(DEVICE_ETOKEN);
        // Set in the "no device" case too, and the job still fails there. It goes by the devices
        // present when it runs, not by this pointer alone. The object lives on the stack and must
        // last until run returns.
        settings.device = &found;  // found at start-up
        C_RECORDER recorder;
        std::string message;
        EXPECT_EQ(run(settings, recorder, &message), c.result);
        EXPECT_EQ(message, c.message);
        if (c.result != JOB_SUCCEEDED) continue;
        EXPECT_EQ(recorder.joined(), "5,S:Updating smartcard.,85,88,90,95,DONE");
        // The entry is named by the first 8 digits of the group serial, last byte first.
        const std::string serial =
            vmk::bytes_to_hex(settings.brand.group_serial(), C_BRAND_FILE::group_serial_size()).substr(0, 8);
        const uint8_t* g = settings.brand.group_serial();
        char expected[9];
        // Builds the name by hand to fix the byte order. If g[15] to g[12] are A1, 0B, 2C and 3D,
        // the name is "A10B2C3D": eight digits, and the ninth char holds the closing zero.
        std::snprintf(expected, sizeof expected, "%02X%02X%02X%02X", g[15], g[14], g[13], g[12]);
        EXPECT_EQ(serial, expected);
        // Comes before the lookup with [], which would add an empty entry for a missing name.
        ASSERT_EQ(vmk_test::test_devices().entries.count(serial), 1u);
        const vmk_test::TEST_ENTRY& entry = vmk_test::test_devices().entries[serial];
        EXPECT_EQ(entry.password, "Admin Pass 1");
        EXPECT_EQ(entry.description, "Group: Card Office");
        EXPECT_EQ(entry.volume_file, "source.brand");
        // A card task brands nothing.
        EXPECT_EQ(library_group(install_ + "/libvmkcore.so"), "");
    }
}

}  // namespace

namespace {

// A card that keeps private-key entries by name, for the password-reset card task.
struct CARD_STATE {
    std::map<std::string, std::string> keys;
    bool supports_keys = true;
    std::string substitute;  // when set, stored in place of what the job writes
};

// One state for all C_KEY_CARD objects. The job gets cards of its own from the factory, so what it
// writes can be seen by the test, and by another card object, only through here.
CARD_STATE& card_state() {
    static CARD_STATE state;
    return state;
}

// Handles private keys only: the calls for ordinary entries return 0, and detect finds the card
// each time.
class C_KEY_CARD : public C_SECURITY_DEVICE {
public:
    explicit C_KEY_CARD(int type) { set_kind(type, "Test card", DEVCAP_SELF_TEST, 1); }
    int detect(int) override {
        set_present(1);
        return 1;
    }
    int read_entry(void*, const char*) override { return 0; }
    int write_entry(void*) override { return 0; }
    int delete_entry(void*) override { return 0; }
    int supports_private_keys(void*) override { return card_state().supports_keys ? 1 : 0; }
    int write_private_key(void*, const char* name, const wchar_t* text) override {
        std::string narrow;
        // Cuts each character down to one char, which keeps the text whole only while its
        // characters fit in one.
        for (const wchar_t* p = text; *p; ++p) narrow += static_cast<char>(*p);
        // The job is told that its write worked even when other text is stored, so the exchange
        // can show up only when it reads the entry back.
        card_state().keys[name] = card_state().substitute.empty() ? narrow : card_state().substitute;
        return 1;
    }
    int read_private_key(void*, const char* name, char** out) override {
        *out = nullptr;
        auto it = card_state().keys.find(name);
        if (it == card_state().keys.end()) {
            // Tells a missing entry apart from other failures; the out pointer is already null by
            // then.
            set_last_result(DEVRESULT_NOT_FOUND);
            return 0;
        }
        *out = heap_text(it->second);
        return 1;
    }
};

C_SECURITY_DEVICE* make_key_card(int type) { return new C_KEY_CARD(type); }

TEST_F(BrandingJob, PasswordResetCard) {
    vmk_test::ScopedEnv user("VELLUMARK_CONFIG_HOME", (temp_->path() + "/user").c_str());
    ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice",
                                                          std::to_string(DEVICE_ETOKEN)),
              0);
    // From here on the devices the job creates are C_KEY_CARD objects that share card_state.
    set_security_device_factory(make_key_card);
    make_source("Reset Office");
    // An entry that opens as this group's but names another group, to stand on the card in
    // place of the new one.
    C_BRAND_FILE other;
    ASSERT_EQ(other.read_file(source_.c_str()), BRAND_SUCCESS);
    // Only the name changes. The serial and key data remain those of source_, which is why the
    // entry made below opens with this group's brand.
    other.set_group_name("Other Office");
    std::string other_entry;
    {
        uint8_t secret[BRAND_SECRET_SIZE];
        ASSERT_TRUE(other.derive_secret("Admin Pass 1", secret));
        CSmartcardPrivateKey key(other);
        ASSERT_EQ(key.create("someone", secret, ""), 0);
        C_KEY_CARD card(DEVICE_ETOKEN);
        // Emptied first, so that the one entry found after the write is the one just made. Its
        // stored text is kept for the substitute case.
        card_state() = {};
        ASSERT_EQ(key.write_to_card(nullptr, &card), 0);
        ASSERT_EQ(card_state().keys.size(), 1u);
        other_entry = card_state().keys.begin()->second;
    }
    struct CASE {
        const char* what;
        bool supports_keys;
        bool substitute;
        int result;
        std::string message;
    } cases[] = {
        {"written and read back", true, false, JOB_SUCCEEDED, ""},
        {"a card without private keys", false, false, JOB_FAILED, k_card_features_text},
        {"read back from another group", true, true, JOB_FAILED, k_card_validation_text},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the defaults: no keys, private keys supported, no substitute. It has to come
        // before the case's own values are set.
        card_state() = {};
        card_state().supports_keys = c.supports_keys;
        if (c.substitute) card_state().substitute = other_entry;
        C_BRAND_WIZARD_SETTINGS settings;
        answers(settings, 4);
        ASSERT_EQ(settings.brand.read_file(source_.c_str()), BRAND_SUCCESS);
        settings.source_brand_file = source_;
        settings.entry_name = "Ann's reset card";
        C_KEY_CARD found(DEVICE_ETOKEN);
        settings.device = &found;
        C_RECORDER recorder;
        std::string message;
        EXPECT_EQ(run(settings, recorder, &message), c.result);
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(std::filesystem::exists(output_));  // nothing was created
        if (c.result != JOB_SUCCEEDED) continue;
        EXPECT_EQ(recorder.joined(),
                  "5,S:Generating smartcard profile.,50,55,S:Verifying smartcard compatibility.,60,"
                  "S:Updating smartcard.,70,S:Verifying smartcard.,80,S:Smartcard verified.,85,90,95,DONE");
        ASSERT_EQ(card_state().keys.size(), 1u);
        // The entry on the card opens with the administrator's secret of this brand.
        CSmartcardPrivateKey read_back(settings.brand);
        C_KEY_CARD card(DEVICE_ETOKEN);
        // A new card object and a new reader, so the entry comes from the stored text and not from
        // anything the job left in memory.
        ASSERT_EQ(read_back.read(nullptr, &card, nullptr), 0);
        EXPECT_EQ(read_back.entry_name(), "Ann's reset card");
        EXPECT_EQ(read_back.group_name(), "Reset Office");
        uint8_t secret[BRAND_SECRET_SIZE];
        ASSERT_TRUE(settings.brand.derive_secret("Admin Pass 1", secret));
        // Checked before memcmp, which must not be given a null pointer.
        ASSERT_NE(read_back.admin_secret(), nullptr);
        EXPECT_EQ(std::memcmp(read_back.admin_secret(), secret, sizeof secret), 0);
    }
    // The factory is set for the whole program, so it is put back for the tests that follow.
    set_security_device_factory(nullptr);
}

}  // namespace
