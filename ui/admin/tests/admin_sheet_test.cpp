// The password-reset sheet off-screen, against a stand-in administration service over
// HTTPS on 127.0.0.1 (a Python administrator answers reset requests) and the real token
// server on this test's own session bus: local resets with a typed password and with the
// card's key, the report of a local reset, and remote resets from request to new password.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/brand/recovery_unlock.h"
#include "engine/brand/tests/brand_fixture.h"
#include "engine/brand/dh_groups.h"
#include "engine/devices/security_device.h"
#include "engine/header/header.h"
#include "engine/online/web_form.h"
#include "engine/reset/admin_service.h"
#include "engine/reset/exchange_key_client.h"
#include "engine/reset/request_job.h"
#include "engine/reset/tests/reset_volume_fixture.h"
#include "engine/common/hex.h"
#include "engine/volume/new_volume.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/process_heap.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"
#include "ui/admin/admin_page.h"
#include "ui/admin/admin_property_sheet.h"
#include "ui/admin/contact_form.h"
#include "ui/admin/contact_page.h"
#include "ui/admin/local_reset_page.h"
#include "ui/admin/remote_reset_page.h"
#include "ui/tests/ui_test_support.h"

namespace {

using vmk_brand_test::run_capture;
using vmk_test::read_file;
using vmk_test::write_file;

// Each volume here is made with this password, so a finished reset shows twice: the new password
// opens the file and this one gives VE_WRONG_PASSWORD.
constexpr char k_old_password[] = "Old Pa55word one";
constexpr char k_new_password[] = "New Pa55word two";
// The brand record is loaded for this group and the Python administrator gets the prime of the
// same group. The two uses have to agree, or both sides would compute different shared keys.
constexpr uint32_t k_group = 2;

// Error output is joined to the normal output, so a failed command shows its own message in the
// test log. The check does not stop the test: the caller goes on with whatever text came back.
std::string shell(const std::string& command) {
    int status = -1;
    const std::string out = run_capture(command + " 2>&1", {}, &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// One request as the service received it: its path's last part and its fields in order.
struct RECEIVED {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    // Returns the first field of that name. A missing field gives "(none)", which keeps it apart
    // from a field that was sent empty.
    std::string field(const std::string& name) const {
        for (const auto& [n, v] : fields)
            if (n == name) return v;
        return "(none)";
    }
    // Keeps the order and any repeated names, so comparing the result with a list checks the exact
    // layout of a request and not only which fields are there.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& f : fields) out.push_back(f.first);
        return out;
    }
};

// A security device of kind 3 that keeps volume entries and private-key entries in memory.
struct DEVICE_STORE {
    // The card test files the administrator's password here under the first eight hex digits of
    // the group serial, and read_entry looks it up by exactly that text.
    std::map<std::string, std::string> passwords;  // by entry name
    std::map<std::string, std::string> keys;
    std::vector<std::string> stored;  // "serial password description file" of each store
};
// Kept outside the device class because make_device builds a new object on each call. What one
// device object writes is therefore there for the next one, and SetUp empties it between tests.
DEVICE_STORE g_device;

// An in-memory card whose methods work on g_device, so a key written through one object can be
// read by the object the sheet gets from the factory.
class C_ADMIN_TEST_DEVICE : public C_SECURITY_DEVICE {
public:
    // Kind 3 has to match the number make_device accepts and the "3" that use_device writes to the
    // settings; otherwise the sheet would get no device.
    C_ADMIN_TEST_DEVICE() { set_kind(3, "Test card", DEVCAP_PRIVATE_KEYS, 1); }
    int detect(int) override {
        set_present(1);
        return 1;
    }
    // A null serial is looked up as the empty name. On a miss only the last result changes and 0
    // is returned; on a hit the password and serial are put into the base class, where the caller
    // reads them.
    int read_entry(void*, const char* serial) override {
        auto it = g_device.passwords.find(serial ? serial : "");
        if (it == g_device.passwords.end()) {
            set_last_result(DEVRESULT_NOT_FOUND);
            return 0;
        }
        set_password(it->second.c_str());
        set_serial_number(serial);
        set_last_result(DEVRESULT_SUCCESS);
        return 1;
    }
    // Only records what would be stored. The entry is not added to g_device.passwords, so a later
    // read_entry does not find it. The passwords contain blanks themselves, which is why the tests
    // search this text instead of splitting it.
    int write_entry(void*) override {
        g_device.stored.push_back(std::string(serial_number()) + " " + password() + " " + description() + " " +
                                  volume_file());
        set_last_result(DEVRESULT_SUCCESS);
        return 1;
    }
    int delete_entry(void*) override { return 0; }
    // Each wide character is cut down to one byte, so only text that fits one byte per character
    // comes back unchanged. Writing the same name again replaces the earlier key.
    int write_private_key(void*, const char* name, const wchar_t* text) override {
        std::string narrow;
        for (const wchar_t* p = text; *p; ++p) narrow += static_cast<char>(*p);
        g_device.keys[name] = narrow;
        return 1;
    }
    // The output is set to null before the lookup, so a caller that gets 0 never sees an old
    // pointer. On a hit it receives heap text of its own and not a pointer into the map.
    int read_private_key(void*, const char* name, char** out) override {
        *out = nullptr;
        auto it = g_device.keys.find(name);
        if (it == g_device.keys.end()) {
            set_last_result(DEVRESULT_NOT_FOUND);
            return 0;
        }
        *out = heap_text(it->second);
        return 1;
    }
    int supports_private_keys(void*) override { return 1; }
};

// Other kinds get null, which means that no such device exists. Each call for kind 3 makes a
// separate object over the same g_device.
C_SECURITY_DEVICE* make_device(int type) { return type == 3 ? new C_ADMIN_TEST_DEVICE : nullptr; }

// The service, the token server, the brand and the settings folder are shared by the whole suite
// because starting them is slow. The static members hold these; what must be fresh for each test
// is either a plain member or reset in SetUp.
class AdminSheet : public ::testing::Test {
protected:
    // The order matters. The environment is set before the settings are written and before the
    // child processes start, since a child takes over the environment as it is at its start. The
    // certificate files have to exist before the service is given their paths.
    static void SetUpTestSuite() {
        ensure_test_app();
        dir_ = new vmk_test::TempDir;
        const std::string d = dir_->path();
        for (const char* sub : {"machine", "data", "config", "runtime"}) std::filesystem::create_directories(d + "/" + sub);
        // Replaces the whole mode, so only the owner can enter the folder, whatever the process's
        // umask had allowed.
        std::filesystem::permissions(d + "/runtime", std::filesystem::perms::owner_all);
        setenv("VELLUMARK_MACHINE_CONFIG", (d + "/machine").c_str(), 1);
        setenv("VELLUMARK_RUNTIME_DIR", (d + "/runtime").c_str(), 1);
        setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);

        // The service's certificate, from a CA of the test's own.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        shell("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=ca");
        shell("openssl req -new" + key + " -keyout " + d + "/local.key -out " + d + "/local.csr -subj /CN=local");
        // The client connects to a numeric address, and a certificate is matched to such an
        // address through an IP entry in its alternative names. The common name "local" would not
        // match 127.0.0.1.
        write_file(d + "/local.ext", "subjectAltName=IP:127.0.0.1\n");
        // The CA is new and has no serial number file yet, so openssl is told to create one.
        shell("openssl x509 -req -in " + d + "/local.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " +
              d + "/local.ext -out " + d + "/local.pem");
        // Puts a state file in place before the service starts with its path. session_ is still 0
        // here; the first test writes session 1.
        write_state("{}");
        service_ = new ProgramRunner;
        ASSERT_EQ(service_->start("/usr/bin/python3", {ADMIN_SERVER, d + "/local.pem", d + "/local.key", d + "/state.json",
                                                       d + "/service.log", d + "/port", RESET_ORACLE_FOLDER}),
                  0);
        // The service is given no port number, only the path of this file. Its appearance means
        // that the port can be read and put into the host setting.
        ASSERT_TRUE(vmk_test::eventually([&] { return std::filesystem::exists(d + "/port"); }));
        port_ = read_file(d + "/port");
        SettingsStore machine(SettingsHive::machine);
        // No system store knows the CA made above, so the client has to be pointed at its
        // certificate through the machine settings.
        ASSERT_EQ(machine.write_text(k_settings_root, k_admin_service_ca_setting, d + "/ca.pem"), 0);
        set_service_host("127.0.0.1:" + port_);

        // The token server, registered as a service so it stays up between clients.
        shell(std::string(VMKCARDSRV_PATH) + " /RegServer");
        shell(std::string(VMKCARDSRV_PATH) + " /Service");
        // Starts the process the tests talk to and waits for it. A test that kills the server uses
        // the same call to bring it back.
        start_token_server();

        brand_ = new C_BRAND_FILE;
        vmk_brand_test::load_record(brand_, k_group);
    }

    static void TearDownTestSuite() {
        // Goes over the addresses of the two pointers, so the static members themselves are set to
        // null and not copies of them. A runner that was never created is skipped.
        for (ProgramRunner** p : {&token_server_, &service_}) {
            if (*p) (*p)->kill();  // by its pid
            delete *p;
            *p = nullptr;
        }
        delete brand_;
        // The folder goes last, because the service was running with its state, log and key files
        // in it.
        delete dir_;
    }

    void SetUp() override {
        // Has to come before write_state below, which puts the number into the state file. With
        // the old number the service would go on with the previous test's requests.
        ++session_;
        set_security_device_factory(make_device);
        g_device = {};
        write_state("{\"status\": \"Ready\", \"description\": \"Ready for a request.\"}");
        // received() reads the whole log, so an emptied file lets a test count its own requests
        // from zero.
        write_file(dir_->path() + "/service.log", "");
        // Written again for each test, because some of them point the setting at a port where
        // nothing listens.
        set_service_host("127.0.0.1:" + port_);
        use_device(false);
    }
    // Both settings outlast the fixture object, so they are cleared here to keep one test's device
    // factory or brand from reaching the next.
    void TearDown() override {
        set_security_device_factory(nullptr);
        set_library_brand(nullptr);
    }

    // The service's state; each test is a session of its own there.
    static void start_token_server() {
        // Drops the runner of an earlier start, for example one whose process a test has killed.
        // On the first call the pointer is null and delete does nothing.
        delete token_server_;
        token_server_ = new ProgramRunner;
        token_server_->set_quiet(true);
        ASSERT_EQ(token_server_->start(VMKCARDSRV_PATH, {}), 0);
        // A started process is not yet ready to answer. The wait ends when a newly made client
        // reports the server as available; without it the first kept request could fail.
        ASSERT_TRUE(vmk_test::eventually([] { return C_EXCHANGE_KEY_CLIENT().available(); }));
    }

    // Splices the session number in after the opening brace. In session 3, {"status": "Ready"}
    // becomes {"session": 3, "status": "Ready"}, and {} becomes {"session": 3} without a comma,
    // since its length is 2. The text must start with the brace itself, with no blank before it.
    static void write_state(const std::string& json) {
        const std::string session = "\"session\": " + std::to_string(session_) + (json.size() > 2 ? ", " : "");
        write_file(dir_->path() + "/state.json", "{" + session + json.substr(1));
    }
    // The host lies in the machine settings and not in the sheet. The remote tests change it while
    // a page is open, and the page's next query goes to the new host.
    static void set_service_host(const std::string& host) {
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_admin_service_host_setting, host), 0);
    }
    static void use_device(bool on) {
        // This is a user setting, unlike the service host. "3" selects the kind that make_device
        // serves.
        ASSERT_EQ(SettingsStore(SettingsHive::user).write_text(k_settings_root, "ExternalSecurityDevice", on ? "3" : "DISABLED"),
                  0);
    }

    // A FAT12 volume under the test brand, or without a brand.
    std::string make_volume(const std::string& name, bool branded) {
        const std::string path = folder_.path() + "/" + name;
        // A null brand gives a volume without an administrator, which is what the sheet needs in
        // order to leave out the remote page.
        vmk_reset_test::make_volume(path, branded ? brand_ : nullptr, k_old_password);
        return path;
    }

    static VOLUME_ERROR opens(const std::string& path, const char* password) {
        return vmk_reset_test::volume_opens(path, password);
    }
    // The buffer starts zeroed and is filled only when the header opens, so a file that cannot be
    // opened gives an empty text.
    static std::string serial_of(const std::string& path) {
        C_HEADER header;
        char serial[64] = {};
        if (header.open(path.c_str(), 1) == VE_SUCCESS) header.GetSerialNumberString(serial, sizeof serial);
        return serial;
    }

    // Python turns each log entry into one line: the last part of the path, then a tab and
    // name=hex for each field. The values are in hex because the request XML or a file name may
    // hold tabs and line breaks, which would break this layout. The names are not encoded and so
    // must contain neither a tab nor an equals sign.
    static std::vector<RECEIVED> received() {
        const std::string table = shell(
            "python3 -c 'import json,sys\n"
            "for line in open(sys.argv[1]):\n"
            "  e = json.loads(line)\n"
            "  print(e[\"path\"].rsplit(\"/\", 1)[-1] + \"\\t\" + \"\\t\".join(n + \"=\" + v.encode().hex() for n, v in e[\"fields\"]))' " +
            dir_->path() + "/service.log");
        std::vector<RECEIVED> out;
        std::istringstream lines(table);
        // One line is one request, in the order of the log. A request without fields leaves
        // nothing after the first tab, so its field list stays empty.
        for (std::string line; std::getline(lines, line);) {
            std::istringstream parts(line);
            RECEIVED r;
            std::getline(parts, r.path, '\t');
            for (std::string f; std::getline(parts, f, '\t');) {
                const size_t eq = f.find('=');
                std::string value;
                // Reads two hex digits at a time after the equals sign. For "n=4869", eq is 1, so
                // the pairs at 2 and 4 give "H" and "i". For "n=" the condition fails at once and
                // the value is empty.
                for (size_t i = eq + 1; i + 1 < f.size(); i += 2) value += static_cast<char>(std::stoi(f.substr(i, 2), nullptr, 16));
                r.fields.emplace_back(f.substr(0, eq), value);
            }
            out.push_back(r);
        }
        return out;
    }
    // The order of arrival is kept, so back() on the result is the newest request to that path.
    // The log is read again on each call, so a result held from earlier does not grow.
    static std::vector<RECEIVED> received(const std::string& path) {
        std::vector<RECEIVED> out;
        for (const RECEIVED& r : received())
            if (r.path == path) out.push_back(r);
        return out;
    }

    // The controls carry their number as object name. An id the page does not have gives null, and
    // the callers use the result without a check, so the id must belong to that page.
    static QLineEdit* edit(QWidget* page, int id) { return page->findChild<QLineEdit*>(QString::number(id)); }

    // The local page: administrator password and the new one twice, then OK.
    static bool local_reset(C_ADMIN_SHEET& sheet, const QString& admin, const QString& password, const QString& retype) {
        // The page is activated before its fields are filled, because activation itself may fill
        // the administrator's password from the card or the device.
        sheet.activate(ADMIN_PAGE_LOCAL);
        QWidget* page = sheet.page(ADMIN_PAGE_LOCAL);
        // A null QString leaves the field alone, which the card key case needs. An empty but
        // non-null text is different: it does overwrite the field.
        if (!admin.isNull()) edit(page, IDC_ADMIN_MASKED_PASSWORD)->setText(admin);
        edit(page, IDC_ADMIN_NEW_PASSWORD)->setText(password);
        edit(page, IDC_ADMIN_RETYPE)->setText(retype);
        sheet.press_ok();
        // This is how success is told. The sheet's state().result is no help here, since the tests
        // see 0 there after refusals and after a finished reset alike.
        return sheet.result() == QDialog::Accepted;
    }

    // The administrator's secret for the card and for the Python administrator.
    static std::vector<uint8_t> admin_secret() {
        std::vector<uint8_t> secret(BRAND_SECRET_SIZE);
        // Derived from the fixture brand's administrator password, so it opens the same branded
        // volumes as the typed password does.
        EXPECT_TRUE(brand_->derive_secret(vmk_brand_test::k_admin_password, secret.data()));
        return secret;
    }

    static vmk_test::TempDir* dir_;
    static ProgramRunner* service_;
    static ProgramRunner* token_server_;
    static std::string port_;
    static C_BRAND_FILE* brand_;
    // Raised once before each test, and a second time inside the token server test, where the
    // service has to forget a request in the middle.
    static int session_;
    // Not static: each test gets a fixture object of its own, and with it an empty folder for its
    // volumes.
    C_TEMP_FOLDER folder_;
    // Collects messages and questions instead of showing them. The lists only grow, so a test that
    // checks for an exact list clears it before each new step.
    C_RECORDING_PROMPTER prompter_;
};

vmk_test::TempDir* AdminSheet::dir_ = nullptr;
ProgramRunner* AdminSheet::service_ = nullptr;
ProgramRunner* AdminSheet::token_server_ = nullptr;
std::string AdminSheet::port_;
C_BRAND_FILE* AdminSheet::brand_ = nullptr;
int AdminSheet::session_ = 0;

// Three volumes in turn: with a brand, without one, and a file that does not exist. The brand
// decides the contact text and the number of pages.
TEST_F(AdminSheet, ContactPageAndPagesFollowTheVolumesBrand) {
    const std::string branded = make_volume("branded.vmkv", true);
    const std::string plain = make_volume("plain.vmkv", false);
    {
        C_ADMIN_SHEET sheet(nullptr, branded.c_str());
        EXPECT_EQ(sheet.windowTitle(), "Vellumark Password Reset");
        ASSERT_EQ(sheet.page_count(), 3);
        EXPECT_EQ(sheet.page(0)->title(), "Administrator Contact");
        EXPECT_EQ(sheet.page(1)->title(), "Local Reset");
        EXPECT_EQ(sheet.page(2)->title(), "Remote Reset");
        const QString contact = sheet.findChild<QLabel*>(QString::number(IDC_ADMIN_CONTACT_TEXT))->text();
        EXPECT_EQ(contact, "Call Ann on 4417\n\nGroup: Accounts Dept");
        EXPECT_EQ(sheet.findChild<QLabel*>(QString::number(IDC_ADMIN_VOLUME_PATH))->text().toStdString(), branded);
        EXPECT_EQ(sheet.state().serial_text, serial_of(branded));
        // The short group serial is the first eight hex digits, that is four of the sixteen bytes.
        EXPECT_EQ(sheet.state().group_serial_text, vmk::bytes_to_hex(brand_->group_serial(), 16).substr(0, 8));
        QPushButton* ok = sheet.findChild<QPushButton*>(QString::number(IDC_ADMIN_OK));
        // Qt may make a button in a dialog the default one by itself, through autoDefault. Both
        // are checked, so that Enter in a password field does not start a reset.
        EXPECT_FALSE(ok->isDefault());
        EXPECT_FALSE(ok->autoDefault());
        sheet.show();
        save_screenshot(&sheet, "admin_contact_page");
        sheet.activate(ADMIN_PAGE_LOCAL);
        save_screenshot(&sheet, "admin_local_reset_page");
        EXPECT_TRUE(received("QueryStatus.ashx").empty()) << "the remote page starts only when shown";
        sheet.activate(ADMIN_PAGE_REMOTE);
        save_screenshot(&sheet, "admin_remote_reset_page");
        EXPECT_EQ(received("QueryStatus.ashx").size(), 1u);
    }
    {
        C_ADMIN_SHEET sheet(nullptr, plain.c_str());
        EXPECT_EQ(sheet.page_count(), 2) << "no online account, no remote page";
        // Only the first 30 characters are compared, which is exactly the length of this sentence;
        // the text after it is left open.
        EXPECT_EQ(sheet.findChild<QLabel*>(QString::number(IDC_ADMIN_CONTACT_TEXT))->text().left(30),
                  "No contact has been specified.");
        EXPECT_EQ(sheet.state().group_serial_text, "");
        // The file is compared byte by byte around the attempt, because an error message alone
        // would not show that nothing had been written.
        const std::string before = read_file(plain);
        EXPECT_FALSE(local_reset(sheet, "anything", k_new_password, k_new_password));
        EXPECT_EQ(prompter_.messages, std::vector<std::string>{"Error trying to reset password."});
        EXPECT_EQ(read_file(plain), before);
    }
    {
        // A missing file does not stop the sheet from being built: the contact text carries the
        // error, and there is no remote page.
        C_ADMIN_SHEET sheet(nullptr, (folder_.path() + "/missing.vmkv").c_str());
        EXPECT_EQ(sheet.findChild<QLabel*>(QString::number(IDC_ADMIN_CONTACT_TEXT))->text(), "Error opening volume file.");
        EXPECT_EQ(sheet.page_count(), 2);
    }
}

// The refusals come first and share one volume, since none of them may change a byte of it. The
// accepted reset then runs on that same file.
TEST_F(AdminSheet, LocalResetWithTheTypedPassword) {
    const std::string volume = make_volume("local.vmkv", true);
    const std::string before = read_file(volume);
    const std::string admin = vmk_brand_test::k_admin_password;
    struct Case {
        const char* what;
        QString admin, password, retype;
        const char* message;
    };
    // The rows fix where the limits lie. Five blanks are trimmed to nothing and count as no
    // password. A tab at the end is not trimmed, so the otherwise correct password is wrong. The
    // retyped password differs only in the case of its last letter, which is enough to refuse it.
    const std::vector<Case> refusals = {
        {"wrong administrator password", "Group Admin Pa55w0rd", k_new_password, k_new_password,
         "The administrator's password is not the correct one for this volume.\rPlease correct your input and try again."},
        {"blanks only", "     ", k_new_password, k_new_password, "Please specify the administrator's password."},
        {"no retype", QString::fromStdString(admin), k_new_password, "",
         "Please specify your new password, and then enter it again in the field below."},
        {"retype differs", QString::fromStdString(admin), k_new_password, "New Pa55word twO",
         "The new and retyped new password fields do not match."},
        {"tab is not a blank", QString::fromStdString(admin) + "\t", k_new_password, k_new_password,
         "The administrator's password is not the correct one for this volume.\rPlease correct your input and try again."},
    };
    for (const Case& c : refusals) {
        // A new sheet for each row, so that no text left in a field by one refusal takes part in
        // the next.
        C_ADMIN_SHEET sheet(nullptr, volume.c_str());
        prompter_.messages.clear();
        EXPECT_FALSE(local_reset(sheet, c.admin, c.password, c.retype)) << c.what;
        EXPECT_EQ(prompter_.messages, std::vector<std::string>{c.message}) << c.what;
        EXPECT_EQ(read_file(volume), before) << c.what;
        EXPECT_EQ(sheet.state().result, 0) << c.what;
    }
    // None of the refused attempts may be reported as a reset.
    EXPECT_TRUE(received("LogLocalReset.ashx").empty());

    // Blanks around both passwords are not part of them. A remote request still waiting
    // for this volume is forgotten.
    const std::string serial = serial_of(volume);
    // Puts a request in place by hand, so that the checks after the reset show something being
    // removed and not something that was never there.
    ASSERT_EQ(C_EXCHANGE_KEY_CLIENT().keep_request(serial.c_str(), "PENDING-ID", "KEY TEXT"), 1);
    C_ADMIN_SHEET sheet(nullptr, volume.c_str());
    prompter_.messages.clear();
    ASSERT_TRUE(local_reset(sheet, QString("  ") + admin.c_str() + "  ", QString(" ") + k_new_password + " ",
                            QString(k_new_password) + "   "));
    EXPECT_TRUE(prompter_.messages.empty());
    EXPECT_EQ(sheet.state().result, 0);
    EXPECT_EQ(opens(volume, k_new_password), VE_SUCCESS);
    EXPECT_EQ(opens(volume, k_old_password), VE_WRONG_PASSWORD);
    EXPECT_TRUE(prompter_.questions.empty()) << "no device configured, no offer";
    C_EXCHANGE_KEY_CLIENT keys;
    EXPECT_EQ(keys.kept_request_id(serial.c_str()), "");
    // Forgetting has two halves: the link from volume to request id, and the key kept under that
    // id. The key is asked for separately, because it could remain after the link is gone.
    char* key = keys.get("PENDING-ID");
    EXPECT_EQ(key, nullptr);
    heap_free(key);

    // The report names the volume, without a card.
    const std::vector<RECEIVED> reports = received("LogLocalReset.ashx");
    ASSERT_EQ(reports.size(), 1u);
    // The exact list in order. There is no smartcardserial in it; with a card's key that field
    // comes second, as the card test checks.
    const std::vector<std::string> names = {"login", "groupserial", "volumeserial", "volumefilename", "volumedescription",
                                            "computername", "useraccount"};
    EXPECT_EQ(reports[0].names(), names);
    EXPECT_EQ(reports[0].field("login"), "accounts-online");
    EXPECT_EQ(reports[0].field("groupserial"), vmk::bytes_to_hex(brand_->group_serial(), 16));
    EXPECT_EQ(reports[0].field("volumeserial"), serial_of(volume));
    EXPECT_EQ(reports[0].field("volumefilename"), volume);
}

TEST_F(AdminSheet, CardKeyIsUsedOnlyWhenTheServiceVerifiesIt) {
    use_device(true);
    const std::string volume = make_volume("card.vmkv", true);
    const std::vector<uint8_t> secret = admin_secret();
    {
        // The key goes onto the card through a device object that ends with this block. The text
        // stays in g_device.keys, where the sheet's own device finds it later.
        CSmartcardPrivateKey key(*brand_);
        ASSERT_EQ(key.create("Ann", secret.data(), "ann-online"), PRIVATE_KEY_SUCCESS);
        C_ADMIN_TEST_DEVICE device;
        ASSERT_EQ(key.write_to_card(nullptr, &device), PRIVATE_KEY_SUCCESS);
    }
    const std::string group8 = vmk::bytes_to_hex(brand_->group_serial(), 16).substr(0, 8);
    // The fallback for a card whose key is not accepted. It is deliberately not the real
    // administrator password, so the text in the field can only have come from the device.
    g_device.passwords[group8] = "kept admin password";

    struct Case {
        const char* what;
        std::string state;
        const char* message;  // null: verified
    };
    // In the row "500" the answer says OK but the HTTP status is an error, and the error wins. The
    // row "nothing" has an empty state, which the loop takes as an unreachable service; its
    // expected message is filled in there and not in the table.
    const std::vector<Case> cases = {
        {"INVALID", "{\"verify\": \"INVALID\"}", "VellumarkAdmin does not recognize this smartcard."},
        {"DENIED", "{\"verify\": \"DENIED\"}", "This smartcard has been disabled at VellumarkAdmin."},
        {"other text", "{\"verify\": \"MAYBE\"}",
         "VellumarkAdmin cannot verify your smartcard.\rThe verification request contained invalid data."},
        {"500", "{\"verify\": \"OK\", \"verify_status\": 500}",
         "There was an unexpected error reported by the VellumarkAdmin\rweb server. Please contact Vellumark support "
         "if this problem persists."},
        {"nothing", "", nullptr},
        {"OK", "{\"verify\": \"OK\"}", nullptr},
    };
    for (const Case& c : cases) {
        prompter_.messages.clear();
        // Emptied for each row, so that exactly one verification is expected each time and not a
        // running total.
        write_file(dir_->path() + "/service.log", "");
        const bool unreachable = c.state.empty();
        // write_state needs at least the braces, so the empty marker is replaced by an empty
        // object.
        write_state(unreachable ? "{}" : c.state);
        // Nothing listens on port 1.
        set_service_host(unreachable ? "127.0.0.1:1" : "127.0.0.1:" + port_);
        // Made only after the state and the host are set, because the card is verified on the way
        // to the shown local page, before any button is pressed.
        C_ADMIN_SHEET sheet(nullptr, volume.c_str());
        sheet.activate(ADMIN_PAGE_LOCAL);
        QWidget* page = sheet.page(ADMIN_PAGE_LOCAL);
        if (!unreachable) {
            const std::vector<RECEIVED> checks = received("VerifySmartcard.ashx");
            ASSERT_EQ(checks.size(), 1u) << c.what;
            EXPECT_EQ(checks[0].names(), (std::vector<std::string>{"login", "smartcardserial", "groupserial"}));
            EXPECT_EQ(checks[0].field("login"), "ann-online");
            EXPECT_EQ(checks[0].field("groupserial"), vmk::bytes_to_hex(brand_->group_serial(), 16));
        }
        // Goes by the row's name and not by its message, since "nothing" has a null message too
        // and yet must not count as verified.
        const bool verified = std::string(c.what) == "OK";
        const std::string expected = unreachable ? "Unable to connect to the VellumarkAdmin website. Please check\ryour "
                                                   "Internet connection. Please also make sure that web access is not\rbeing "
                                                   "blocked by some kind of security software or firewall."
                                                 : c.message ? c.message : "";
        // An empty expectation means no message at all, which is not the same as one message with
        // an empty text.
        EXPECT_EQ(prompter_.messages, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected})
            << c.what;
        EXPECT_EQ(sheet.state().use_card_key, verified) << c.what;
        auto* hide = page->findChild<QCheckBox*>(QString::number(IDC_ADMIN_HIDE_TYPING));
        if (verified) {
            // With a verified key there is nothing to type, so the field shows only this note and
            // is locked together with the checkbox.
            EXPECT_EQ(edit(page, IDC_ADMIN_PLAIN_PASSWORD)->text(), "Administrator key retrieved from smartcard.");
            EXPECT_FALSE(edit(page, IDC_ADMIN_PLAIN_PASSWORD)->isEnabled());
            EXPECT_FALSE(hide->isEnabled());
        } else {
            // Falls back to the password the device keeps for the group.
            EXPECT_EQ(edit(page, IDC_ADMIN_MASKED_PASSWORD)->text(), "kept admin password") << c.what;
            EXPECT_TRUE(hide->isEnabled());
            if (std::string(c.what) == "DENIED") {
                // The toggle shows the plain edit, emptied and filled again from the device.
                hide->setChecked(false);
                EXPECT_TRUE(edit(page, IDC_ADMIN_MASKED_PASSWORD)->text().isEmpty());
                EXPECT_EQ(edit(page, IDC_ADMIN_PLAIN_PASSWORD)->text(), "kept admin password");
            }
        }
    }

    // With the card's key: no password typed, and the report names the card.
    set_service_host("127.0.0.1:" + port_);
    write_state("{\"verify\": \"OK\"}");
    write_file(dir_->path() + "/service.log", "");
    prompter_.messages.clear();
    // The answer to the question whether the card should get the new password. It must be set
    // before the reset, because the question comes while OK is being handled.
    prompter_.answer = ANSWER_YES;
    C_ADMIN_SHEET sheet(nullptr, volume.c_str());
    // The null text leaves the locked administrator field as it is, so the reset has to work with
    // the card's key.
    ASSERT_TRUE(local_reset(sheet, QString(), k_new_password, k_new_password));
    EXPECT_EQ(opens(volume, k_new_password), VE_SUCCESS);
    const std::vector<RECEIVED> reports = received("LogLocalReset.ashx");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].names()[1], "smartcardserial");
    // The report must name the very card that was verified, so its serial is compared with the one
    // in the verification request.
    EXPECT_EQ(reports[0].field("smartcardserial"), received("VerifySmartcard.ashx").at(0).field("smartcardserial"));
    // The device offer: asked, stored under the volume's serial with the file's name.
    EXPECT_EQ(prompter_.questions, std::vector<std::string>{"Update smartcard with new password?"});
    ASSERT_EQ(g_device.stored.size(), 1u);
    // The serial comes first in the recorded text, so its first eight characters can be compared
    // without splitting.
    EXPECT_EQ(g_device.stored[0].substr(0, 8), serial_of(volume).substr(0, 8));
    EXPECT_NE(g_device.stored[0].find(std::string(" ") + k_new_password + " "), std::string::npos);
    // The blank before the name matters. A full path would have a slash there, so this holds only
    // when the bare file name was recorded.
    EXPECT_NE(g_device.stored[0].find(" card.vmkv"), std::string::npos) << g_device.stored[0];
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{"Your smartcard has been updated with the new password."});
}

// Adds a branded volume and the data the Python administrator needs to answer a request, with
// helpers that bring the page to each stage.
class RemoteReset : public AdminSheet {
protected:
    void SetUp() override {
        // Must run first: it raises the session number and resets the state file, which the last
        // line here then replaces with a fuller one.
        AdminSheet::SetUp();
        volume_ = make_volume("remote.vmkv", true);
        serial_ = serial_of(volume_);
        // The token server outlives the single test, so anything kept under this serial is removed
        // before the page first asks.
        C_EXCHANGE_KEY_CLIENT().forget_request(serial_.c_str());
        uint8_t prime[DH_VALUE_SIZE];
        // The prime is handed over as bytes with the lowest first, and the whole array goes into
        // the hex text, leading zeros of the number included.
        ASSERT_TRUE(dh_group_prime(k_group)->get_bytes_le(prime, sizeof prime));
        const std::vector<uint8_t> secret = admin_secret();
        // A piece of JSON without braces, so that it can be set into the different states the
        // tests write. It has to stand after another field and a comma.
        admin_ = "\"admin_secret\": \"" + vmk::bytes_to_hex(secret.data(), secret.size()) + "\", \"prime\": \"" +
                 vmk::bytes_to_hex(prime, sizeof prime) + "\"";
        write_state("{\"status\": \"Ready\", \"description\": \"Ready.\", " + admin_ + "}");
    }

    C_REMOTE_RESET_PAGE* open(C_ADMIN_SHEET& sheet) {
        sheet.show();
        // Activating the remote page sends the first status query, so the state and any kept
        // request must be in place before this call.
        sheet.activate(ADMIN_PAGE_REMOTE);
        return static_cast<C_REMOTE_RESET_PAGE*>(sheet.page(ADMIN_PAGE_REMOTE));
    }
    // Request Password Reset, with the contact form filled and sent.
    void request(C_REMOTE_RESET_PAGE* page, bool screenshot = false) {
        // The handler is set up before the button is pressed, because the form opens during the
        // press and has to be filled and sent from within it.
        when_shown("ContactForm", [screenshot](QWidget* w) {
            auto* form = static_cast<C_CONTACT_FORM*>(w);
            // The blanks around the name and the ampersand in the comment are there on purpose:
            // the name must arrive trimmed, and the comment must survive being written as XML.
            edit(form, IDC_CONTACT_NAME)->setText("  Ann Other  ");
            edit(form, IDC_CONTACT_EMAIL)->setText("ann@example.org");
            edit(form, IDC_CONTACT_PHONE)->setText("4417");
            edit(form, IDC_CONTACT_COMMENT)->setText("Lost it on holiday & more");
            if (screenshot) save_screenshot(form, "admin_contact_form");
            form->send();
        });
        page->button_pressed();
    }
    // Asks the token server anew each time instead of remembering the id. An empty text means that
    // no request is kept for this volume.
    std::string kept_id() { return C_EXCHANGE_KEY_CLIENT().kept_request_id(serial_.c_str()); }
    // Changes only what the service will answer; the page learns of it at its next query. Extra
    // fields must start with a comma, because they are put directly after admin_.
    void approve(const std::string& extra = "") {
        write_state("{\"status\": \"Approved\", \"description\": \"Approved.\", " + admin_ + extra + "}");
    }

    std::string volume_, serial_, admin_;
};

TEST_F(RemoteReset, RequestPendingApprovedAndAppliedOpensWithTheNewPassword) {
    C_ADMIN_SHEET sheet(nullptr, volume_.c_str());
    C_REMOTE_RESET_PAGE* page = open(sheet);
    EXPECT_EQ(page->status(), RESET_STATUS_READY);
    auto* button = page->findChild<QPushButton*>(QString::number(IDC_REMOTE_BUTTON));
    EXPECT_EQ(button->text(), "Request Password Reset");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(edit(page, IDC_REMOTE_NEW_PASSWORD)->isEnabled());
    const std::vector<RECEIVED> first = received("QueryStatus.ashx");
    ASSERT_EQ(first.size(), 1u);
    // No request is kept yet, so the first query names only the account and the group. Once a
    // request is kept, the queries carry its id and the volume serial too.
    EXPECT_EQ(first[0].names(), (std::vector<std::string>{"login", "groupserial"}));

    request(page, true);
    // The streamed text is evaluated only when the check fails, so the first message is read only
    // when there is one.
    EXPECT_TRUE(prompter_.messages.empty()) << prompter_.messages[0];
    EXPECT_EQ(page->status(), RESET_STATUS_PENDING);
    EXPECT_EQ(button->text(), "Cancel Pending Request");
    // Saved now, because the finished reset forgets the link and the id would then be needed to
    // ask for the key.
    const std::string id = kept_id();
    ASSERT_EQ(id.size(), 32u);
    const std::vector<RECEIVED> submits = received("SubmitPasswordResetRequest.ashx");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].names(), (std::vector<std::string>{"login", "groupserial", "volumeserial", "requestid", "xmldata"}));
    EXPECT_EQ(submits[0].field("requestid"), id);
    EXPECT_EQ(submits[0].field("volumeserial"), serial_);
    // The request as xmllint reads it.
    write_file(folder_.path() + "/request.xml", submits[0].field("xmldata"));
    // A real XML parser reads the request, so a wrongly escaped ampersand would fail here where a
    // plain text search might still match.
    EXPECT_EQ(shell("xmllint --xpath 'string(//ClientName)' " + folder_.path() + "/request.xml"), "Ann Other");
    EXPECT_EQ(shell("xmllint --xpath 'string(//Comment)' " + folder_.path() + "/request.xml"), "Lost it on holiday & more");
    EXPECT_EQ(shell("xmllint --xpath 'string(//VolumeFilepath)' " + folder_.path() + "/request.xml"), volume_);

    // The timer asks again while pending; the answer is approved.
    approve();
    // Calls the timer's work directly instead of waiting for the interval, so the moment of the
    // query is certain.
    page->timer_tick();
    ASSERT_EQ(page->status(), RESET_STATUS_APPROVED);
    const std::vector<RECEIVED> queries = received("QueryStatus.ashx");
    EXPECT_EQ(queries.back().field("requestid"), id);
    EXPECT_EQ(queries.back().field("volumeserial"), serial_);
    EXPECT_TRUE(edit(page, IDC_REMOTE_NEW_PASSWORD)->isEnabled());
    save_screenshot(&sheet, "admin_remote_reset_approved");

    // Passwords are taken as typed here: blanks count.
    edit(page, IDC_REMOTE_NEW_PASSWORD)->setText(k_new_password);
    // The local page trims such a blank; here it makes the two passwords differ. The sheet stays
    // open after the refusal, and the second OK goes through with the same approval.
    edit(page, IDC_REMOTE_RETYPE)->setText(QString(k_new_password) + " ");
    sheet.press_ok();
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{"The new and retyped new password fields do not match."});
    edit(page, IDC_REMOTE_RETYPE)->setText(k_new_password);
    sheet.press_ok();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(sheet.state().result, 0);
    EXPECT_EQ(opens(volume_, k_new_password), VE_SUCCESS);
    EXPECT_EQ(opens(volume_, k_old_password), VE_WRONG_PASSWORD);
    EXPECT_EQ(kept_id(), "");
    C_EXCHANGE_KEY_CLIENT keys;
    char* key = keys.get(id.c_str());
    EXPECT_EQ(key, nullptr) << "the shared key is gone too";
    heap_free(key);
}

TEST_F(RemoteReset, ApprovedWithoutAKeptRequestAsksOnceMore) {
    // Set before the sheet opens, so that the very first query already meets an approval for which
    // no key is kept.
    approve();
    C_ADMIN_SHEET sheet(nullptr, volume_.c_str());
    C_REMOTE_RESET_PAGE* page = open(sheet);
    // The first answer cannot be used without a kept request, so the page asks a second time and
    // then stops at the unknown status. The next tick does the same again, which makes four.
    EXPECT_EQ(received("QueryStatus.ashx").size(), 2u);
    EXPECT_EQ(page->status(), RESET_STATUS_UNKNOWN);
    EXPECT_FALSE(edit(page, IDC_REMOTE_NEW_PASSWORD)->isEnabled());
    page->timer_tick();
    EXPECT_EQ(received("QueryStatus.ashx").size(), 4u) << "each query asks once more, no more";
}

TEST_F(RemoteReset, CancelSendsOneCancelAndForgetsTheRequest) {
    C_ADMIN_SHEET sheet(nullptr, volume_.c_str());
    C_REMOTE_RESET_PAGE* page = open(sheet);
    request(page);
    ASSERT_EQ(page->status(), RESET_STATUS_PENDING);
    const std::string id = kept_id();
    ASSERT_FALSE(id.empty());
    const size_t before = received("QueryStatus.ashx").size();
    // The same button that sent the request now cancels it, because the status is pending.
    page->button_pressed();
    const std::vector<RECEIVED> queries = received("QueryStatus.ashx");
    ASSERT_EQ(queries.size(), before + 1);
    EXPECT_EQ(queries.back().field("action"), "cancel");
    EXPECT_EQ(queries.back().field("requestid"), id);
    EXPECT_EQ(kept_id(), "");
    EXPECT_EQ(page->status(), RESET_STATUS_CANCELLED);
    int cancels = 0;
    // Goes over the requests to all paths, so a second cancel sent anywhere else would be counted
    // too. Requests without an action field give "(none)" and are passed over.
    for (const RECEIVED& r : received())
        if (r.field("action") == "cancel") ++cancels;
    EXPECT_EQ(cancels, 1);
}

TEST_F(RemoteReset, AnAnswerForAnotherVolumeIsRefusedAndTheRequestForgotten) {
    C_ADMIN_SHEET sheet(nullptr, volume_.c_str());
    C_REMOTE_RESET_PAGE* page = open(sheet);
    request(page);
    ASSERT_FALSE(kept_id().empty());
    // The administrator's answer is made for a different volume serial, while the status page
    // still says approved.
    approve(", \"serial_override\": \"SOMEONE-ELSE\"");
    page->timer_tick();
    // The status alone does not show the mismatch. It is found only when OK opens the response, so
    // the fields are still unlocked here.
    ASSERT_EQ(page->status(), RESET_STATUS_APPROVED);
    const std::string before = read_file(volume_);
    edit(page, IDC_REMOTE_NEW_PASSWORD)->setText(k_new_password);
    edit(page, IDC_REMOTE_RETYPE)->setText(k_new_password);
    const size_t queries = received("QueryStatus.ashx").size();
    sheet.press_ok();
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(prompter_.messages,
              std::vector<std::string>{"The remote reset response contained invalid data. Please resubmit your request."});
    EXPECT_EQ(read_file(volume_), before);
    EXPECT_EQ(kept_id(), "");
    EXPECT_TRUE(edit(page, IDC_REMOTE_NEW_PASSWORD)->text().isEmpty());
    // Only more queries are required, not an exact number, since an approval without a kept
    // request leads to a repeated query.
    EXPECT_GT(received("QueryStatus.ashx").size(), queries) << "queried again";
}

TEST_F(RemoteReset, ContactFormRequiresANameOfFiveAndAnAddressOfFourCharacters) {
    struct Case {
        const char* name;
        const char* email;
        const char* message;  // null: sent
    };
    // Length is counted without the blanks around it: "  Anne  " has eight characters but only
    // four count, one too few. "a@b" with three is refused and "a@bc" with four is sent. Each
    // refused row fails in one field only, so its message is certain.
    const std::vector<Case> cases = {
        {"  Anne  ", "ann@x", "Please fill in your name. This is a required field."},
        {"Annie", "a@b", "Please fill in your email address. This is a required field."},
        {"Annie", "a@bc", nullptr},
    };
    for (const Case& c : cases) {
        prompter_.messages.clear();
        C_CONTACT_FORM form(nullptr);
        edit(&form, IDC_CONTACT_NAME)->setText(c.name);
        edit(&form, IDC_CONTACT_EMAIL)->setText(c.email);
        form.send();
        // The form's result is 1 once it is sent and stays 0 after a refusal.
        EXPECT_EQ(form.result(), c.message ? 0 : 1) << c.name;
        EXPECT_EQ(prompter_.messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
    // A refused form sends nothing.
    C_ADMIN_SHEET sheet(nullptr, volume_.c_str());
    C_REMOTE_RESET_PAGE* page = open(sheet);
    when_shown("ContactForm", [](QWidget* w) {
        auto* form = static_cast<C_CONTACT_FORM*>(w);
        edit(form, IDC_CONTACT_NAME)->setText("Anne");
        edit(form, IDC_CONTACT_EMAIL)->setText("ann@example.org");
        form->send();
        // The refused form stays open, so it has to be closed here for button_pressed to come
        // back.
        form->reject();
    });
    page->button_pressed();
    EXPECT_TRUE(received("SubmitPasswordResetRequest.ashx").empty());
    EXPECT_EQ(kept_id(), "");
}

TEST_F(RemoteReset, AJobThatEndsAfterThePageGaveUpLeavesNothingKept) {
    // Each job gets its own copy of the brand record and texts and so depends on no page or sheet.
    const auto job_for_volume = [&] {
        auto job = std::make_shared<S_REQUEST_JOB>();
        brand_->copy_record(job->brand_record);
        job->volume_serial = serial_;
        job->volume_path = volume_;
        job->client_name = "Ann Other";
        return job;
    };
    // The page waited and took the result: the request is kept.
    auto waited = job_for_volume();
    // The job runs on this thread, so which side comes first is decided by the order of the calls
    // and not by a race.
    run_request_job(*waited);
    // 1 means that the job had already finished and its result may be used; 0, as for the second
    // job, means that it is now marked as given up.
    ASSERT_EQ(abandon_unless_finished(*waited), 1);
    EXPECT_EQ(waited->succeeded, 1);
    EXPECT_EQ(kept_id(), waited->request_id);

    // The page gave up first: the job's own request goes again, and so does the one it
    // replaced.
    auto late = job_for_volume();
    ASSERT_EQ(abandon_unless_finished(*late), 0);
    run_request_job(*late);
    EXPECT_TRUE(late->finished);
    EXPECT_EQ(late->succeeded, 0);
    EXPECT_EQ(kept_id(), "");
    C_EXCHANGE_KEY_CLIENT keys;
    // Running the second job replaced the first request, and being given up then removed its own.
    // Both keys must be gone, not only the one last kept.
    for (const std::string& id : {waited->request_id, late->request_id}) {
        char* key = keys.get(id.c_str());
        EXPECT_EQ(key, nullptr);
        heap_free(key);
    }
}

TEST_F(RemoteReset, WithoutTheTokenServerNoRequestIsSubmitted) {
    C_ADMIN_SHEET sheet(nullptr, volume_.c_str());
    C_REMOTE_RESET_PAGE* page = open(sheet);
    request(page);
    ASSERT_EQ(page->status(), RESET_STATUS_PENDING);

    // The server ends and takes the kept request with it: an approval cannot be opened.
    token_server_->kill();
    // Waits until the server can really no longer be reached, so that the next tick cannot still
    // get the key from a process that is ending.
    ASSERT_TRUE(vmk_test::eventually([] { return !C_EXCHANGE_KEY_CLIENT().available(); }));
    approve();
    page->timer_tick();
    EXPECT_EQ(page->status(), RESET_STATUS_UNKNOWN);
    EXPECT_FALSE(edit(page, IDC_REMOTE_NEW_PASSWORD)->isEnabled());

    // A new request that cannot be kept is not sent: its answer could never be opened.
    ++session_;  // the service forgets the old request too
    // Written after the number is raised, since write_state puts the current session into the
    // file. The page can then become ready again and offer a new request.
    write_state("{\"status\": \"Ready\", " + admin_ + "}");
    page->timer_tick();
    ASSERT_EQ(page->status(), RESET_STATUS_READY);
    prompter_.messages.clear();
    request(page);
    EXPECT_EQ(prompter_.messages, std::vector<std::string>{"Error processing request."});
    // The count covers the whole test: the one request is the first, sent while the token server
    // was still running.
    EXPECT_EQ(received("SubmitPasswordResetRequest.ashx").size(), 1u);
    // The server is shared by the suite, so it is started again for the tests that follow.
    start_token_server();
}

TEST_F(RemoteReset, ServiceFailuresShowTheStatusPagesAndChangeNothing) {
    write_state("{\"status\": \"Ready\", \"query_status\": 503}");
    C_ADMIN_SHEET sheet(nullptr, volume_.c_str());
    C_REMOTE_RESET_PAGE* page = open(sheet);
    auto* browser = page->findChild<QTextBrowser*>(QString::number(IDC_REMOTE_BROWSER));
    // A failed status request leaves the page on its starting text, and the status stays unknown
    // although the state file says Ready.
    EXPECT_TRUE(browser->toPlainText().contains("Initializing...")) << browser->toPlainText().toStdString();
    // The data island is read by the page and must not show up as text in the browser.
    EXPECT_FALSE(browser->toPlainText().contains("<Status>"));
    EXPECT_EQ(page->status(), RESET_STATUS_UNKNOWN);

    set_service_host("127.0.0.1:1");
    // The page is already open, so this query also shows that the host setting is read anew and
    // not kept from the start.
    page->timer_tick();
    EXPECT_TRUE(browser->toPlainText().contains("Unable to connect to the Internet"));
    EXPECT_EQ(page->status(), RESET_STATUS_NO_CONNECTION);
    save_screenshot(&sheet, "admin_remote_reset_no_connection");

    // An answer page without the island leaves the state as it was.
    set_service_host("127.0.0.1:" + port_);
    write_state("{\"status\": \"Ready\", \"no_island\": true}");
    page->button_pressed();  // NoConnection: forgets locally and refreshes, no query
    // Still the status left by the failed query, although the host can be reached again.
    EXPECT_EQ(page->status(), RESET_STATUS_NO_CONNECTION);
}

}  // namespace
