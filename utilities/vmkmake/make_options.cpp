/*
 * Turns a command line into the options record and holds the rules that settle its values.
 * parse_make_options() reads the keywords in a fixed order, passes numbers through the clamp
 * functions and looks names up by tag, and a value it does not know is reported while the earlier
 * setting stays or the feature is turned off. Expandability is settled last, since it depends on
 * the size and the volume file. The remaining functions supply defaults for the wizard: the
 * encryption types on offer, the folder to start in and a file name that is still free.
 */
#include "utilities/vmkmake/make_options.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <filesystem>

#include "engine/common/command_line.h"
#include "engine/common/keywords.h"
#include "engine/keys/encryption_types.h"
#include "engine/devices/security_device.h"
#include "engine/common/settings.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/processes/process_heap.h"
#include "platform/settings/profile_ini.h"
#include "utilities/vmkmake/make_size.h"

// The password is wiped before its memory is freed, and the one device reference the record holds
// is given back.
S_MAKE_OPTIONS::~S_MAKE_OPTIONS() {
    forget_password();
    if (device) device->release();
}

// Null is stored as an empty password, which still counts as given, unlike no password at all. The
// old one is wiped first, so the text must not point into the password already held.
void S_MAKE_OPTIONS::set_password(const char* text) {
    forget_password();
    password = std::string(text ? text : "");
}

void S_MAKE_OPTIONS::forget_password() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away; reset() alone would leave the characters in freed memory.
    if (password && !password->empty()) OPENSSL_cleanse(password->data(), password->size());
    password.reset();
}

namespace {

// The sizes are compared first because std::equal walks b for as long as a lasts. The casts matter
// too: toupper is undefined for a negative char.
bool equal_without_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// The policy page keeps lengths in 1..255; the keywords get the same bounds, so a length
// above 255 cannot wrap round in the header's one-byte field.
uint16_t clamp_password_length(int value) { return static_cast<uint16_t>(std::clamp(value, 1, 255)); }

// Holds the value to what 16 bits can carry: 70000 becomes 65535, where a bare cast would give
// 4464, and a negative count becomes 0.
uint16_t clamp_days(int value) { return static_cast<uint16_t>(std::clamp(value, 0, 0xFFFF)); }

constexpr KEYWORD_FLAG<S_MAKE_OPTIONS> k_flags[] = {
    {"SOUND", 5, &S_MAKE_OPTIONS::sound},   {"SILENT", 6, &S_MAKE_OPTIONS::silent},
    {"GO", 2, &S_MAKE_OPTIONS::go},         {"FINISH", 6, &S_MAKE_OPTIONS::finish},
    {"SHELL", 5, &S_MAKE_OPTIONS::shell},   {"USEPASSWORDDLL", 14, &S_MAKE_OPTIONS::use_password_dll},
};

}  // namespace

bool parse_size_kb(const std::string& value, uint64_t* kb) { return read_size_word(value, kb); }

// For example 87 gives 85 and 99 gives 95, while 49 and 100 both give 0.
uint8_t clamp_auto_expand(int percent) {
    if (percent < 50 || percent >= 100) return 0;
    return static_cast<uint8_t>(percent - percent % 5);
}

// For example 13 gives 10 and 40 stays 40, while 4 and 41 give 0.
uint8_t clamp_auto_shrink(int percent) {
    if (percent < 5 || percent > 40) return 0;
    return static_cast<uint8_t>(percent - percent % 5);
}

// bit_width less one is the position of the highest set bit: 1000 needs 10 bits and gives 9, 1024
// needs 11 and gives 10. Zero is handled apart because it would come out below 0.
uint32_t expand_limit_for_mb(uint64_t megabytes) {
    return megabytes ? static_cast<uint32_t>(std::bit_width(megabytes) - 1) : 0;
}

int encryption_type_for_tag(const std::string& value) {
    if (value == "[]") return 0;  // the tag of every type that has none
    for (int type = 1; type <= 20; ++type)
        if (equal_without_case(value, encryption_tag(type))) return type;
    return 0;
}

// Failure is -1 and not 0, because 0 is itself a valid id.
int filesystem_for_tag(const std::string& value) {
    for (int id = FS_AUTOMATIC; id <= FS_NONE; ++id)
        if (equal_without_case(value, C_NEWVOL_200::filesystem_tag(id))) return id;
    return -1;
}

// The order of the steps matters. CREATE comes before FILESYSTEM because the latter passes
// host_path(), and SIZE comes before the settling at the end, which measures the size against that
// same path.
void parse_make_options(const std::string& raw, S_MAKE_OPTIONS* o) {
    KEYWORD_LINE line(raw, MAKE_PROGRAM);
    C_NEWVOL_200& v = *o->new_volume;
    line.set_flags(k_flags, o);

    if (const std::string* text = line.value_of("CREATE", 1)) o->volume_file = os_fully_pathed(*text);
    if (const std::string* text = line.value_of("DESCRIPTION", 2)) v.description(text->c_str());
    if (const std::string* text = line.value_of("PASSWORD", 1)) o->set_password(text->c_str());
    if (const std::string* text = line.value_of("SIZE", 1)) {
        // Zeroed first because parse_size_kb() leaves its target alone on failure. An unreadable
        // value therefore ends as size 0 with its text kept in unreadable_size, and not as an
        // older size.
        o->size_kb = 0;
        o->unreadable_size.clear();
        if (!parse_size_kb(*text, &o->size_kb)) o->unreadable_size = *text;
    }
    if (const std::string* text = line.value_of("AUTOEXPAND", 5)) {
        const int percent = parse_int(text->c_str());
        v.auto_expand_percent(clamp_auto_expand(percent));
        // A plain 0 asks for no auto-expand and passes silently; a value such as 45, which the
        // clamp turned into 0, is reported.
        if (percent != 0 && !v.auto_expand_percent())
            name_unknown_value(MAKE_PROGRAM, "auto-expand percent", *text, "none (50 to 95 is allowed)");
    }
    if (const std::string* text = line.value_of("AUTOSHRINK", 6)) {
        const int percent = parse_int(text->c_str());
        v.auto_shrink_percent(clamp_auto_shrink(percent));
        if (percent != 0 && !v.auto_shrink_percent())
            name_unknown_value(MAKE_PROGRAM, "auto-shrink percent", *text, "none (5 to 40 is allowed)");
    }
    int flag = v.auto_size_notify;
    if (line.find_flag("AUTOSIZENOTIFY", 6, &flag)) v.auto_size_notify = flag;
    if (const std::string* text = line.value_of("ENCRYPTION", 2)) {
        // Type 0 means no tag matched: the current encryption type stays, and the message names it
        // as the one used.
        if (const int type = encryption_type_for_tag(*text))
            v.encryption_type(static_cast<uint16_t>(type));
        else
            name_unknown_value(MAKE_PROGRAM, "encryption", *text, encryption_descrip(v.encryption_type()));
    }
    if (const std::string* text = line.value_of("FILESYSTEM", 1)) {
        if (const int id = filesystem_for_tag(*text); id >= 0)
            v.filesystem(id, o->host_path());
        else
            name_unknown_value(MAKE_PROGRAM, "file system", *text, C_NEWVOL_200::filesystem_name(v.filesystem()));
    }
    flag = v.quick;
    if (line.find_flag("QUICKCREATE", 1, &flag)) v.quick = flag;
    line.find_flag("SHORTCUT", 8, &o->shortcut);
    if (const std::string* text = line.value_of("EXPIRES", 4)) {
        if (is_no(text->c_str())) {
            v.expires = 0;
        } else {
            v.expires = 1;
            v.change_days = clamp_days(parse_int(text->c_str()));
        }
    }
    if (const std::string* text = line.value_of("GRACE", 1)) v.grace_days = clamp_days(parse_int(text->c_str()));
    if (const std::string* text = line.value_of("MINPASSWORD", 2))
        v.min_length = clamp_password_length(parse_int(text->c_str()));
    if (const std::string* text = line.value_of("MAXPASSWORD", 2))
        v.max_length = clamp_password_length(parse_int(text->c_str()));
    if (const std::string* text = line.value_of("EXPANDABLETO", 4)) {
        // Recorded even when the value turns expansion off, so that settle_without_wizard() leaves
        // an explicit choice alone.
        o->expandable_to_given = true;
        const int mb = parse_int(text->c_str());
        if (mb <= 0) {
            v.expandable = 0;
        } else {
            v.expandable = 1;
            // The limit is rounded down to a power of two: 3000 MB gives 11, which stands for 2048
            // MB.
            v.expand_limit(expand_limit_for_mb(static_cast<uint64_t>(mb)));
        }
    } else if (o->silent) {
        // Only a silent run is settled here; for others the volume's expandable setting is left
        // for the wizard or a later call.
        settle_without_wizard(o);
    }
}

// Reads silent, size_kb and volume_file, so it must run after these have their final values.
void settle_without_wizard(S_MAKE_OPTIONS* o) {
    if (o->expandable_to_given) return;
    C_NEWVOL_200& v = *o->new_volume;
    // A silent create is not expandable unless the line says so. A person at a terminal
    // stands where the wizard's person stands: the volume gets the size range the wizard
    // would have chosen for its size.
    if (o->silent || !v.expandable) {
        v.expandable = 0;
        return;
    }
    v.expand_limit(follow_size(v, v.expand_limit(), o->size_kb, o->host_path()));
    // A size no range fits (too small for the smallest, beyond the largest) is where the
    // wizard's person picks "Not expandable".
    const int verdict = v.verify_size(o->size_kb, o->host_path());
    // Any other verdict leaves the volume expandable with the limit just set.
    if (verdict == VE_SIZE_TOO_SMALL || verdict == VE_SIZE_EXCEEDS_LIMIT) v.expandable = 0;
}

std::vector<int> offered_encryption_types() {
    static constexpr int k_order[] = {20, 17, 18, 10, 2, 13, 6};
    const std::string ini = config_ini_path();
    std::vector<int> types;
    for (const int type : k_order) {
        std::string value;
        // A type is dropped only when its key exists and holds a no-word; a missing key leaves it
        // on offer. The file is consulted on each call.
        if (get_profile_raw(ini, "encryption", encryption_tag(type), &value) && is_no(value.c_str())) continue;
        types.push_back(type);
    }
    return types;
}

bool encryption_type_offered(int type) {
    const std::vector<int> types = offered_encryption_types();
    return std::find(types.begin(), types.end(), type) != types.end();
}

namespace {

// Ends the folder in exactly one slash: "/a//" gives "/a/", "/" stays as it is, and an empty
// string becomes "/".
std::string with_slash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// Keeps the slash, so "/x.vmkv" gives "/". A bare file name gives an empty string, which
// starting_folder() takes as a sign to try its next source.
std::string folder_of(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace

std::string default_volume_folder() {
    std::string folder = get_profile_string(config_ini_path(), "Global", "VolumeDirectory", "~/Vellumark/");
    if (folder.empty()) folder = "~/Vellumark/";
    // Only "~" alone or a leading "~/" is expanded; "~name/x" is left as written. A home of "/" is
    // replaced by nothing, so the result is "/Vellumark/" and not "//Vellumark/".
    if (folder == "~" || folder.rfind("~/", 0) == 0) {
        const std::string home = home_folder();
        folder = (home == "/" ? "" : home) + folder.substr(1);
    }
    folder = with_slash(folder);
    std::error_code ignored;
    // A failure is ignored and the path is returned all the same, so callers cannot take the
    // folder's existence for granted.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

// Each source that yields nothing falls through to the next, including a volume file given without
// a folder and a failed getcwd. Only the last step may create a folder on disk.
std::string starting_folder(const S_MAKE_OPTIONS& o) {
    if (o.has_volume()) {
        const std::string folder = folder_of(*o.volume_file);
        if (!folder.empty()) return folder;
    }
    if (o.shell) {
        char here[4096];
        if (getcwd(here, sizeof here)) return with_slash(here);
    }
    std::string last_volume, last_drive;
    read_defaults(&last_volume, &last_drive);
    if (!last_volume.empty()) {
        const std::string folder = folder_of(last_volume);
        if (!folder.empty()) return folder;
    }
    return default_volume_folder();
}

// The folder must end in '/', since the name is simply appended. With Vellumark.vmkv and
// Vellumark1.vmkv present the answer is "Vellumark2". Nothing is reserved, so the Name page checks
// again on Next.
std::string free_volume_name(const std::string& folder) {
    for (int n = 0; n <= 10; ++n) {
        const std::string name = n ? "Vellumark" + std::to_string(n) : "Vellumark";
        if (!os_file_exists((folder + name + VOLUME_EXTENSION).c_str())) return name;
    }
    return {};
}
