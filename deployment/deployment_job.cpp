/*
 * Builds a customised setup package: the source installer is copied to the output name, a resource
 * update is opened on that copy, and a table of steps adds texts, password block and files before
 * one commit. deployment_job runs this through a JOB, whose destructor clears the temporary folder
 * before the result is posted. The steps share the open update, the failure message and
 * s_.deploy_info; several leave file stamps there, so the step that stores that record comes last.
 * A failed step stops the later ones, and a failed or cancelled run removes the copy.
 */
#include "deployment/deployment_job.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "deployment/deploy_settings.h"
#include "deployment/gatekeeper.h"
#include "platform/desktop/resource_file.h"
#include "platform/files/file_io.h"
#include "platform/files/file_names.h"
#include "platform/files/text_cut.h"
#include "platform/settings/profile_ini.h"

namespace {

std::mutex g_folder_lock;
std::string g_program_folder;

constexpr size_t k_context_message_size = 260;

// Measures with a null buffer, then prints into a string of that size: "file %s" with "abc" gives
// n = 8, and the second call is allowed 9 so that the zero lands on the string's own terminator. A
// pattern with a single %s leaves b unused.
std::string format(const char* pattern, const std::string& a, const std::string& b = {}) {
    const int n = std::snprintf(nullptr, 0, pattern, a.c_str(), b.c_str());
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::snprintf(out.data(), out.size() + 1, pattern, a.c_str(), b.c_str());
    return out;
}

bool is_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies a file to a name that must not exist yet; a link planted there is not followed.
bool copy_file_to_new(const std::string& from, const std::string& to, mode_t mode) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL fails the open if the name exists. out is then negative and the unlink below is
    // skipped, so the file that was already there is left alone.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    bool ok = out >= 0;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(out, buffer.data(), static_cast<size_t>(n));
    }
    // A delayed write error can surface at close, so its result counts too, and a partial copy is
    // removed.
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    if (!ok && out >= 0) unlink(to.c_str());
    return ok;
}

std::string decimal(uint32_t v) { return std::to_string(v); }
const char* truth(uint32_t v) { return v ? "true" : "false"; }

// Borrows the context and the settings, which must outlive it, and writes into the settings'
// deploy_info as it goes. update_ stays open on the output file from run()'s begin to its commit
// or discard.
class JOB {
public:
    JOB(S_JOB_CONTEXT* c, C_DEPLOY_SETTINGS& s) : c_(c), s_(s) {}
    ~JOB() {
        if (!temp_folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(temp_folder_, ec);
        }
    }
    int run();

private:
    void percent(int value, int pause_ms) {
        post_progress_percent(c_, value);
        c_->pause(pause_ms);
    }
    // Returns false so that a step can record its message and fail in one expression, as in ok ||
    // fail(...). A later call replaces the earlier message.
    bool fail(const std::string& message) {
        message_ = message;
        return false;
    }

    bool copy_source();
    // A fresh folder only this process can enter, for the temporary copies: fixed names in
    // the shared temp folder would let a planted link redirect the copy.
    bool temp_file(const char* prefix, std::string* path);
    bool put(const char* type, const std::string& name, const void* data, size_t size);
    bool put_text(const char* name, const std::string& text, const char* failure);
    bool embed_file_resource(const std::string& path, const char* type, const std::string& name);
    bool write_resource_dword(ResourceUpdate& update, const char* name, uint32_t value);

    bool gatekeeper();
    bool vmkcore();
    bool navigator();
    bool password_dll();
    bool config_ini();
    bool write_config_ini(const std::string& path);
    bool welcome();
    bool deploy_info();

    S_JOB_CONTEXT* c_;
    C_DEPLOY_SETTINGS& s_;
    ResourceUpdate update_;
    std::string message_;
    std::string temp_folder_;
};

// The first call makes the folder with mkdtemp (mode 0700) and later calls reuse it. The result is
// a name without a file behind it, as copy_file_to_new needs. After a failure temp_folder_ stays
// empty and *path is untouched.
bool JOB::temp_file(const char* prefix, std::string* path) {
    if (temp_folder_.empty()) {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/VellumarkDeploy.XXXXXX";
        if (!mkdtemp(pattern.data())) return false;
        temp_folder_ = pattern;
    }
    *path = temp_folder_ + "/" + prefix;
    return true;
}

// The old output is removed before the source is checked, so a run with a missing source leaves no
// earlier package that could pass for the new one. When both names lead to the same file, it is
// neither removed nor copied and the step fails.
bool JOB::copy_source() {
    const std::string& in = s_.infile;
    const std::string& out = s_.outfile;
    if (out.empty()) return fail("Invalid or missing output file.");
    // An existing output goes first, unless it is the source itself.
    if (in.empty() || canonical_file_name(in) != canonical_file_name(out)) unlink(out.c_str());
    if (in.empty()) return fail("Invalid or missing source installer file.");
    if (!is_file(in)) return fail(format("Cannot find source installer EXE file %s", in));
    if (canonical_file_name(in) == canonical_file_name(out) || !copy_file_to_new(in, out, 0755))
        return fail(format("Failure trying to copy %s to target %s", in, out));
    return true;
}

bool JOB::put(const char* type, const std::string& name, const void* data, size_t size) {
    return update_.update(type, name, k_language_neutral, data, size) == 0;
}

// The terminating zero is stored with the text: "Tools" takes 6 bytes and an empty text 1.
bool JOB::put_text(const char* name, const std::string& text, const char* failure) {
    if (!put(k_resource_type_rcdata, name, text.c_str(), text.size() + 1)) return fail(failure);
    return true;
}

// Stores the file's bytes followed by one extra zero: a 10-byte file becomes an 11-byte resource,
// an empty file a single zero. A reader that needs the exact length has to allow for that byte.
bool JOB::embed_file_resource(const std::string& path, const char* type, const std::string& name) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(format("Unable to open %s while updating output file.", path));
    struct stat st {};
    std::vector<uint8_t> data;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        data.resize(static_cast<size_t>(st.st_size) + 1);
        ok = read_all(fd, data.data(), data.size() - 1);
        data.back() = 0;
    }
    close(fd);
    if (!ok) return fail(format("Unable to read %s while updating output file.", path));
    if (!put(type, name, data.data(), data.size())) return fail("Failed UpdateResource call while updating stub.");
    return true;
}

// Lays the bytes out low byte first whatever the machine's own order: 300 becomes 2C 01 00 00. The
// update is a parameter because navigator() writes into its temporary copy, not into the output
// file.
bool JOB::write_resource_dword(ResourceUpdate& update, const char* name, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return update.update(k_resource_type_rcdata, name, k_language_neutral, bytes, sizeof bytes) == 0;
}

bool JOB::gatekeeper() {
    uint8_t bytes[k_gatekeeper_size];
    make_gatekeeper(gatekeeper_values(), s_.require_install_password == 0, s_.install_password, bytes);
    const bool ok = put(k_resource_type_rcdata, "GATEKEEPER", bytes, sizeof bytes);
    // The buffer holds the password in a reversible form, so it is wiped whether or not put
    // succeeded.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return ok || fail("Failed to update installer password property.");
}

// Brands a temporary copy and embeds that, so the installed library stays unchanged. The stamp is
// taken from the unbranded original. vmkcore_lib_file is merely checked for here; the brand
// written is the one held in s_.brand.
bool JOB::vmkcore() {
    if (!s_.custom_vmkcore_lib) return true;
    if (!is_file(s_.vmkcore_lib_file)) return fail(format("Vellumark brand file missing: %s", s_.vmkcore_lib_file));
    const std::string library = deployment_core_library();
    if (!get_file_stamp(library, &s_.deploy_info.vmkcore_stamp))
        return fail(format("Vellumark DLL file missing: %s", library));
    std::string copy;
    if (!temp_file("VellumarkDLL", &copy) || !copy_file_to_new(library, copy, 0700))
        return fail("Error copying temporary copy of VMKCORE file.");
    bool ok = s_.brand.write_resource(copy.c_str()) == BRAND_SUCCESS ||
              fail("Error updating the brand in the temporary VMKCORE file.");
    ok = ok && embed_file_resource(copy, k_resource_type_rcdata, "CUSTOMVMKCOREDLL");
    unlink(copy.c_str());
    return ok;
}

// Works on a temporary copy in a fixed order: brand, then the copy's own resource update, then
// embedding. The commit must come before embed_file_resource, which reads the copy from disk and
// would otherwise miss the new values.
bool JOB::navigator() {
    if (!s_.include_navigator) return true;
    if (!is_file(s_.navigator_file)) return fail(format("Vellumark Navigator file missing: %s", s_.navigator_file));
    if (s_.custom_vmkcore_lib && !is_file(s_.vmkcore_lib_file))
        return fail(format("Vellumark BRAND file missing: %s", s_.vmkcore_lib_file));
    get_file_stamp(s_.navigator_file, &s_.deploy_info.navigator_stamp);
    std::string copy;
    if (!temp_file("VellumarkNaviExe", &copy) || !copy_file_to_new(s_.navigator_file, copy, 0700))
        return fail("Error copying temporary copy of Vellumark Navigator file.");
    bool ok = !s_.custom_vmkcore_lib || s_.brand.write_resource(copy.c_str()) == BRAND_SUCCESS ||
              fail("Error updating the brand in the temporary Vellumark Navigator file.");
    if (ok) {
        ResourceUpdate own;
        ok = own.begin(copy) == 0;
        if (ok && !write_resource_dword(own, "ENCRYPTIONTYPE", s_.encryption_type)) {
            ok = fail("Failed to update encryption type.");
        } else if (ok && s_.custom_config_ini == 1) {
            // The password limits go in when the config file is generated from the settings (1),
            // not when a ready file is supplied (2).
            ok = write_resource_dword(own, "MINPASSWORDLENGTH", s_.volume_min_password) &&
                 write_resource_dword(own, "MAXPASSWORDLENGTH", s_.volume_max_password);
        }
        if (ok) ok = own.commit() == 0;
        else own.discard();
    }
    ok = ok && embed_file_resource(copy, k_resource_type_rcdata, "CUSTOMNAVIGATOREXE");
    unlink(copy.c_str());
    return ok;
}

bool JOB::password_dll() {
    if (!s_.custom_password_dll) return true;
    if (!get_file_stamp(s_.password_dll_file, &s_.deploy_info.password_dll_stamp) || !is_file(s_.password_dll_file))
        return fail(format("Custom password provider file missing: %s", s_.password_dll_file));
    return embed_file_resource(s_.password_dll_file, k_resource_type_rcdata, "CUSTOMPASSWORDDLL");
}

// Stops at the first key that cannot be written and may leave a partial file, which config_ini()
// removes.
bool JOB::write_config_ini(const std::string& path) {
    const struct {
        const char* section;
        const char* key;
        std::string value;
    } keys[] = {
        {"VMKMAKE", "MinPassword", decimal(s_.volume_min_password)},
        {"VMKMAKE", "MaxPassword", decimal(s_.volume_max_password)},
        {"VMKMAKE", "Encryption", s_.volume_default_encryption},
        {"Global", "PasswordMinDigits", decimal(s_.password_min_digits)},
        {"Global", "PasswordMinSymbols", decimal(s_.password_min_symbols)},
        {"Global", "PasswordMinUppercase", decimal(s_.password_min_uppercase)},
        {"Global", "PasswordMinLowercase", decimal(s_.password_min_lowercase)},
        {"Global", "PasswordHelp", s_.global_password_help},
        {"Global", "VolumeDirectory", s_.volume_directory},
        {"Global", "ForceDefaultVolumeDirectory", truth(s_.force_default_volume_directory)},
        {"Smartcard", "PasswordMinLength", decimal(s_.smartcard_password_min_length)},
        {"Encryption", "2F256", truth(s_.encryption_2f256)},
        {"Encryption", "DES", truth(s_.encryption_des)},
        {"Encryption", "BF448", truth(s_.encryption_bf448)},
        {"Encryption", "TDES168", truth(s_.encryption_tdes168)},
        {"Encryption", "AES128", truth(s_.encryption_aes128)},
        {"Encryption", "AES256", truth(s_.encryption_aes256)},
        {"Encryption", "NONE", truth(s_.encryption_none)},
    };
    for (const auto& k : keys) {
        // A value is one line of the file: a line break in a text would start a key of its own.
        std::string value = k.value;
        for (char& ch : value)
            if (ch == '\n' || ch == '\r') ch = ' ';
        if (write_profile_string(path, k.section, k.key, value.c_str()) != 0) return false;
    }
    return true;
}

// custom_config_ini picks the source: 2 embeds the file the settings name, 1 generates one from
// the settings, another value adds nothing. Both sources end in the same CUSTOMCONFIGINI resource.
bool JOB::config_ini() {
    if (s_.custom_config_ini == 2) {
        if (!get_file_stamp(s_.config_ini_file, &s_.deploy_info.config_ini_stamp) || !is_file(s_.config_ini_file))
            return fail(format("Custom config.ini file missing: %s", s_.config_ini_file));
        return embed_file_resource(s_.config_ini_file, k_resource_type_rcdata, "CUSTOMCONFIGINI");
    }
    if (s_.custom_config_ini != 1) return true;
    std::string path;
    if (!temp_file("VellumarkConfig", &path) || !write_config_ini(path)) {
        unlink(path.c_str());
        return fail(format("Custom config.ini file missing: %s", path));
    }
    // Taken after the last key is written, so the stamp describes the finished file, and before
    // the unlink below.
    get_file_stamp(path, &s_.deploy_info.config_ini_stamp);
    const bool ok = embed_file_resource(path, k_resource_type_rcdata, "CUSTOMCONFIGINI");
    unlink(path.c_str());
    return ok;
}

bool JOB::welcome() {
    if (!s_.custom_welcome) return true;
    if (!is_file(s_.welcome_file)) return fail(format("Custom welcome file missing: %s", s_.welcome_file));
    return embed_file_resource(s_.welcome_file, k_resource_type_html, "WELCOME1.MHT");
}

// Serialises the record as it stands, so it must run after vmkcore, navigator, password_dll and
// config_ini have filled in their stamps; moved earlier, it would store zero stamps.
bool JOB::deploy_info() {
    const auto bytes = write_deploy_info(s_.deploy_info);
    return put(k_resource_type_rcdata, "DEPLOYINFO", bytes.data(), bytes.size()) ||
           fail("Failed to update deployment information property.");
}

int JOB::run() {
    message_.clear();
    percent(5, 500);
    S_DEPLOYINFO& d = s_.deploy_info;
    d.custom_password_dll = s_.custom_password_dll;
    d.custom_welcome = s_.custom_welcome;
    // Either way of providing a config file is recorded as 1: 1 and 2 give 1, while 0 or 3 gives
    // 0.
    d.custom_config_ini = s_.custom_config_ini == 1 || s_.custom_config_ini == 2 ? 1 : 0;
    d.custom_vmkcore_lib = s_.custom_vmkcore_lib;
    d.navigator_included = s_.include_navigator;
    // A stamp of a file that is not embedded stays zero.
    d.password_dll_stamp = d.config_ini_stamp = d.vmkcore_stamp = d.navigator_stamp = S_FILE_STAMP();

    bool ok = copy_source();
    // Remembers that the output is a file this run made. When copy_source refuses because source
    // and output are the same file, it stays false and the cleanup below cannot delete the source.
    bool copied = ok;
    if (ok) {
        percent(50, 10);
        if (update_.begin(s_.outfile) != 0) ok = fail("Unable to start updating stub file with new resources.");
    }
    if (ok) {
        const struct {
            int progress;
            std::function<bool()> step;
        } steps[] = {
            {55, [&] { return put_text("WIZARDCAPTION", s_.window_caption, "Failed to update window title property."); }},
            {60, [&] { return put_text("WIZARDPROGRAMSMENUNAME", s_.default_menu, "Failed to update default menu name property."); }},
            {65, [&] { return put_text("WIZARDDEFAULTDIRECTORY", s_.default_dir, "Failed to update default directory property."); }},
            {70, [&] { return gatekeeper(); }},
            {72, [&] { return put_text("WIZARDCREATEVOLUME", s_.create_volume_parameters,
                                       "Failed to update default create volume parameters property."); }},
            {76, [&] { return vmkcore(); }},
            {80, [&] { return navigator(); }},
            {83, [&] { return password_dll(); }},
            {86, [&] { return config_ini(); }},
            {87, [&] { return welcome(); }},
            {91, [&] { return deploy_info(); }},
        };
        // After a failure the remaining steps are skipped, but the loop goes on, so the progress
        // still advances to 91.
        for (const auto& step : steps) {
            if (ok) ok = step.step();
            percent(step.progress, 500);
        }
        if (!ok) update_.discard();
        else if (update_.commit() != 0) ok = fail("Unable to finish updating stub file with new resources.");
        percent(95, 500);
    }
    // The cancel is honoured once every step has run.
    const bool cancelled = job_abort_check(c_);
    if ((cancelled || !ok) && copied) unlink(s_.outfile.c_str());
    // Keeps at most 259 bytes, leaving room for a terminating zero within 260, and cuts between
    // characters so that a long path cannot end in half a UTF-8 sequence.
    if (!ok) c_->set_message(message_.substr(0, utf8_cut_length(message_, k_context_message_size - 1)));
    // Cancel outranks failure: a run that failed and was also cancelled returns JOB_CANCELLED,
    // though its message is still set.
    return cancelled ? JOB_CANCELLED : ok ? JOB_SUCCEEDED : JOB_FAILED;
}

}  // namespace

void set_deployment_program_folder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_folder_lock);
    g_program_folder = folder;
}

std::string deployment_core_library() {
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(g_folder_lock);
        folder = g_program_folder;
    }
    if (folder.empty()) folder = program_directory();
    return folder + "/libvmkcore.so";
}

void deployment_job(S_JOB_CONTEXT* context) {
    int result = JOB_FAILED;
    if (context->deploy_settings) {
        JOB job(context, *context->deploy_settings);
        result = job.run();
    } else {
        context->set_message("Invalid or missing source installer file.");
    }
    // Stored before completion is posted, so a receiver that reads it on that notice finds the
    // final value. The JOB and its temporary folder are gone by then.
    context->result = result;
    post_progress_done(context);
}
