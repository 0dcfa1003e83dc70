/*
 * Holds the deployment wizard's choices from construction to destruction. The constructor sets
 * default paths, then overlays the saved values that load_choices fetches as the working person;
 * read_from_setup later records what a source package carried and fills only those current texts
 * that are still empty. each_number and each_text are the tables of setting names, walked both for
 * loading and for saving, so an entry added there works in both directions. The installer password
 * takes its own route: sealed on saving, opened on loading.
 */
#include "deployment/deploy_settings.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include "branding/working_person.h"
#include "deployment/gatekeeper.h"
#include "platform/desktop/resource_file.h"
#include "platform/desktop/shell_folders.h"
#include "platform/processes/person.h"
#include "platform/files/file_names.h"
#include "platform/files/text_cut.h"
#include "platform/settings/settings_store.h"
#include "platform/settings/user_secret.h"

namespace {

// Follows symbolic links, so a link to a regular file counts; directories and devices do not.
bool is_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string if_exists(const std::string& path) { return is_file(path) ? path : std::string(); }

// The size counts a terminating zero, so 260 keeps at most 259 bytes. It must be at least 1, or
// the subtraction wraps around.
std::string cut(std::string text, size_t size) {
    text.resize(utf8_cut_length(text, size - 1));
    return text;
}

// A text resource as the package holds it: up to its first zero, at most limit bytes.
std::string resource_text(const ResourceFile& file, const char* name, size_t limit, bool* found) {
    *found = false;
    const RESOURCE_ENTRY* entry = file.find(k_resource_type_rcdata, name);
    std::vector<uint8_t> data;
    // found stays false for a missing or unreadable resource, which lets callers tell that apart
    // from one that is present but empty.
    if (!entry || file.read(*entry, &data) != 0) return {};
    *found = true;
    std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    if (const size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    // limit leaves out the zero while cut counts it, hence the added 1.
    return cut(std::move(text), limit + 1);
}

constexpr char k_install_password[] = "InstallPassword";

// The saved choices of whoever the wizard works for, read as them (the sealing key is theirs
// alone), the installer password already opened: as text, or left out when it does not open.
int load_choices(SettingsTree* tree) {
    // The choices cross from the person's context to the caller as serialised text, because the
    // callback can hand back only a string and an error code.
    std::string text;
    int e = read_as_working_person(
        [](std::string* out) {
            SettingsTree own;
            if (const int e = SettingsStore(SettingsHive::user).load(&own)) return e;
            // A person without saved choices is no error: the callback succeeds and leaves its
            // output untouched.
            if (!own.key_exists(k_rolloutaid_key)) return 0;
            SettingsTree choices;
            for (SettingValue v : own.values(k_rolloutaid_key)) {
                // Only a binary value is unsealed; a text value of the same name is passed on
                // unchanged.
                if (v.name == k_install_password && v.type == SettingType::binary) {
                    std::string password;
                    const bool opened = open_user_secret(v.bytes, &password) == 0;
                    // Starting from a fresh value drops the sealed bytes and the binary type, so
                    // the opened password travels as an ordinary text.
                    v = SettingValue();
                    v.name = k_install_password;
                    v.text = password;
                    OPENSSL_cleanse(password.data(), password.size());
                    if (!opened) continue;
                }
                if (const int e = choices.set(k_rolloutaid_key, v, true)) return e;
            }
            *out = choices.serialise();
            return 0;
        },
        &text);
    if (!e) e = tree->parse(text);
    // Wiped whether or not loading and parsing succeeded, since the text can contain the opened
    // password.
    OPENSSL_cleanse(text.data(), text.size());
    return e;
}

}  // namespace

std::string default_volume_directory() { return "~/Vellumark"; }

C_DEPLOY_SETTINGS::C_DEPLOY_SETTINGS() {
    volume_directory = default_volume_directory();
    // The brand file the branding tool proposes, in the folder of whoever the wizard works for.
    const std::string home = working_home();
    // A home of "/" is replaced by nothing, so the path starts with one slash rather than two.
    if (!home.empty()) vmkcore_lib_file = if_exists((home == "/" ? "" : home) + "/Vellumark/Vellumark.brand");
    const std::string add_ons = shell_folders().program_files;
    if (!add_ons.empty()) navigator_file = if_exists(add_ons + "/Vellumark Navigator/vellumarknavigator");
    if (!directory.empty()) {
        config_ini_file = if_exists(directory + "/CONFIG.INI");
        welcome_file = if_exists(directory + "/Welcome.txt");
        password_dll_file = if_exists(directory + "/libvmkpwd32.so");
    }

    SettingsTree tree;
    // On failure or without saved choices the defaults set so far stay in force.
    if (load_choices(&tree) != 0 || !tree.key_exists(k_rolloutaid_key)) return;
    each_number([&](const char* name, uint32_t& value) {
        const SettingValue* v = tree.find(k_rolloutaid_key, name);
        // A saved value of another type is ignored and the default kept.
        if (v && v->type == SettingType::u32) value = v->number;
    });
    each_text([&](const char* name, std::string& value, size_t size) {
        const SettingValue* v = tree.find(k_rolloutaid_key, name);
        // A saved text replaces the default even when it is empty or names a file that no longer
        // exists; only the defaults went through if_exists.
        if (v && v->type == SettingType::text) value = cut(v->text, size);
    });
    // Opened for this user by load_choices; a plain text left by an older writer is taken too.
    if (const SettingValue* v = tree.find(k_rolloutaid_key, k_install_password); v && v->type == SettingType::text) {
        install_password = cut(v->text, k_deploy_path_size);
        // find returns a const pointer, but the tree is a local, non-const object, so its copy of
        // the password may be overwritten in place.
        std::string& held = const_cast<std::string&>(v->text);
        OPENSSL_cleanse(held.data(), held.size());
    }
}

C_DEPLOY_SETTINGS::~C_DEPLOY_SETTINGS() {
    // Saving has to come before the wipe, because save_here seals install_password.
    if (save_settings) save();
    OPENSSL_cleanse(install_password.data(), install_password.size());
    OPENSSL_cleanse(source_password.data(), source_password.size());
}

// The names are the stored keys: renaming one makes values saved under the old name go unread.
void C_DEPLOY_SETTINGS::each_number(const std::function<void(const char*, uint32_t&)>& f) {
    S_DEPLOYINFO& d = deploy_info;
    f("InstallGroupManual", d.install_group_manual);
    f("InstallGroupDesktopIcons", d.install_group_desktop_icons);
    f("InstallGroupActivCard", d.install_group_activcard);
    f("InstallGroupAdmin", d.install_group_admin);
    f("ActivateMonitor", d.activate_monitor);
    f("ActivateVMKAGENT", d.activate_vmkagent);
    f("EnableSmartcard", d.enable_smartcard);
    f("ForceUnmapClose", d.force_unmap_close);
    f("LaunchExplorer", d.launch_explorer);
    f("OpenAsRemovable", d.open_as_removable);
    f("PlaySounds", d.play_sounds);
    f("MapPrimaryDrive", d.map_primary_drive);
    f("AllowEditDir", d.allow_edit_dir);
    f("AllowEditMenu", d.allow_edit_menu);
    // From here on the references are to this class's own members. The custom_* words of the same
    // names in deploy_info are not touched by loading or saving.
    f("CustomVmkCoreLib", custom_vmkcore_lib);
    f("IncludeVellumarkNavigator", include_navigator);
    f("CustomConfigINI", custom_config_ini);
    f("CustomWelcome", custom_welcome);
    f("CustomPasswordDLL", custom_password_dll);
    f("RequireInstallPassword", require_install_password);
    f("VolumeMinPassword", volume_min_password);
    f("VolumeMaxPassword", volume_max_password);
    f("GlobalPasswordMinDigits", password_min_digits);
    f("GlobalPasswordMinSymbols", password_min_symbols);
    f("GlobalPasswordMinUppercase", password_min_uppercase);
    f("GlobalPasswordMinLowercase", password_min_lowercase);
    f("SmartcardPasswordMinLength", smartcard_password_min_length);
    f("Encryption2F256", encryption_2f256);
    f("EncryptionDES", encryption_des);
    f("EncryptionBF448", encryption_bf448);
    f("EncryptionTDES168", encryption_tdes168);
    f("EncryptionAES128", encryption_aes128);
    f("EncryptionAES256", encryption_aes256);
    f("EncryptionNone", encryption_none);
    f("ForceDefaultVolumeDirectory", force_default_volume_directory);
}

void C_DEPLOY_SETTINGS::each_text(const std::function<void(const char*, std::string&, size_t)>& f) {
    f("Infile", infile, k_deploy_path_size);
    f("Outfile", outfile, k_deploy_path_size);
    f("WindowCaption", window_caption, k_deploy_path_size);
    f("DefaultDir", default_dir, k_deploy_path_size);
    f("DefaultMenu", default_menu, k_deploy_path_size);
    f("CreateVolumeParameters", create_volume_parameters, k_deploy_path_size);
    f("VmkCoreLibFile", vmkcore_lib_file, k_deploy_path_size);
    f("VellumarkNavigatorFilepath", navigator_file, k_deploy_path_size);
    f("ConfigINIFile", config_ini_file, k_deploy_path_size);
    f("WelcomeFile", welcome_file, k_deploy_path_size);
    f("PasswordDLLFile", password_dll_file, k_deploy_path_size);
    f("VolumeDefaultEncryption", volume_default_encryption, k_deploy_encryption_tag_size);
    f("VolumeDirectory", volume_directory, k_deploy_path_size);
    f("GlobalPasswordHelp", global_password_help, k_deploy_password_help_size);
}

int C_DEPLOY_SETTINGS::save() const {
    // As the person the wizard works for: the settings and the key that seals the password
    // are theirs.
    return as_working_person([this] { return save_here(); });
}

int C_DEPLOY_SETTINGS::save_here() const {
    std::vector<uint8_t> sealed;
    // Sealing comes first, so a failure returns before the settings store is opened for update.
    int e = seal_user_secret(install_password, &sealed);
    if (e) return e;
    // each_number and each_text hand out mutable references and so are not const; the callbacks
    // below only read through them.
    auto* self = const_cast<C_DEPLOY_SETTINGS*>(this);
    return SettingsStore(SettingsHive::user).update([&](SettingsTree& tree) {
        // rc keeps the first error: once it is set, the remaining set calls are skipped and the
        // error goes back to update.
        int rc = tree.create_key(k_rolloutaid_key);
        self->each_number([&](const char* name, uint32_t& value) {
            SettingValue v;
            v.name = name;
            v.type = SettingType::u32;
            v.number = value;
            if (!rc) rc = tree.set(k_rolloutaid_key, v, false);
        });
        self->each_text([&](const char* name, std::string& value, size_t size) {
            SettingValue v;
            v.name = name;
            // The same limit applies on saving as on loading, so a text that is too long is
            // already shortened in the store.
            v.text = cut(value, size);
            if (!rc) rc = tree.set(k_rolloutaid_key, v, false);
        });
        SettingValue secret;
        secret.name = k_install_password;
        secret.type = SettingType::binary;
        secret.bytes = sealed;
        if (!rc) rc = tree.set(k_rolloutaid_key, secret, false);
        return rc;
    });
}

bool C_DEPLOY_SETTINGS::read_from_setup(const std::string& path) {
    ResourceFile file;
    if (path.empty() || file.open(path) != 0 || !file.has_trailer()) return false;
    const RESOURCE_ENTRY* api = file.find(k_resource_type_rcdata, "DEPLOYAPIVER");
    std::vector<uint8_t> data;
    if (!api || file.read(*api, &data) != 0 || data.size() < 4) return false;
    // The version is a little-endian word, so the bytes 1, 0, 0, 0 pass. Every rejection up to
    // here happens before a member is changed.
    if ((data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24) != 1) return false;

    struct {
        const char* name;
        std::string* source;
        std::string* current;
    } texts[] = {{"WIZARDCAPTION", &source_caption, &window_caption},
                 {"WIZARDPROGRAMSMENUNAME", &source_menu, &default_menu},
                 {"WIZARDDEFAULTDIRECTORY", &source_directory, &default_dir},
                 {"WIZARDCREATEVOLUME", &source_create_volume, &create_volume_parameters}};
    // The source_ member records the package's text, while the current one is filled only when
    // empty, so an administrator's earlier choice wins. A missing resource leaves both as they
    // were.
    for (const auto& t : texts) {
        bool found = false;
        const std::string text = resource_text(file, t.name, k_deploy_path_size - 1, &found);
        if (!found) continue;
        *t.source = text;
        if (t.current->empty()) *t.current = text;
    }
    bool found = false;
    // found is not consulted here: a package without this resource empties source_version, so an
    // earlier package's version does not linger.
    source_version = resource_text(file, "VELLUMARKVERSION", k_source_version_size - 1, &found);

    // The wipe needs the old length and so precedes clear. Without this reset, a package that has
    // no GATEKEEPER would keep the previous package's password.
    OPENSSL_cleanse(source_password.data(), source_password.size());
    source_password.clear();
    if (const RESOURCE_ENTRY* gate = file.find(k_resource_type_rcdata, "GATEKEEPER")) {
        std::vector<uint8_t> bytes;
        bool no_password = false;
        if (file.read(*gate, &bytes) == 0)
            read_gatekeeper(gatekeeper_values(), bytes.data(), bytes.size(), &source_password, &no_password);
        // The raw bytes are wiped even when reading them failed. A missing or unreadable
        // GATEKEEPER does not fail the call; source_password just stays empty.
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    return true;
}
