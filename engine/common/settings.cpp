/*
 * Keeps a user's defaults and looks up keyword settings. Last-used volumes, drive letters and
 * prompt choices live in the user's settings store, while keyword defaults come from a CONFIG.INI
 * whose path and section are process-wide state set by set_ini_section. get_setting asks the
 * prepared command line first, then the agent's stored dialog defaults, then CONFIG.INI, and stops
 * at the first that answers. KEYWORD_LINE wraps this for a program: it prepares the line, switches
 * the section on, and on destruction wipes the texts and switches it off again.
 */
#include "engine/common/settings.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/common/keywords.h"
#include "engine/common/text.h"
#include "platform/files/file_names.h"
#include "platform/settings/profile_ini.h"
#include "platform/settings/settings_store.h"
#include "platform/desktop/shortcuts.h"

namespace {

const std::string k_last_run = std::string(k_settings_root) + "\\LastRun";
const std::string k_prompt_suppressed = std::string(k_settings_root) + "\\SmartcardPromptSuppressed";
const std::string k_sticky_drive = std::string(k_settings_root) + "\\VolumeStickyDrive";
const std::string k_agent = std::string(k_settings_root) + "\\VMKAGENT";

constexpr size_t k_history_length = 10;
// Upper limit on the stored characters looked at, so an overlong damaged value costs no more than
// this.
constexpr size_t k_history_read = 31;

// Both texts are guarded by the lock. Both are empty while no section is set, and get_setting and
// set_setting then leave CONFIG.INI alone.
struct IniState {
    std::mutex lock;
    std::string section;
    std::string path;
};

IniState& ini_state() {
    static IniState state;
    return state;
}

// Copies both under one lock, so a caller never pairs the section of one set_ini_section call with
// the path of another, and the file is read without holding the lock.
void ini_snapshot(std::string* section, std::string* path) {
    IniState& s = ini_state();
    std::lock_guard<std::mutex> guard(s.lock);
    *section = s.section;
    *path = s.path;
}

std::string text_value(const SettingsTree& tree, const std::string& key, const char* name) {
    const SettingValue* v = tree.find(key, name);
    // A missing value and one of another type both read as empty text.
    return v && v->type == SettingType::text ? v->text : std::string();
}

// The history letters as stored: lower-case letters, each once; anything else in a
// damaged value is dropped.
std::string history_letters(const SettingsTree& tree) {
    std::string stored = text_value(tree, k_last_run, "MapHistory");
    if (stored.size() > k_history_read) stored.resize(k_history_read);
    std::string letters;
    for (const char c : stored)
        if (c >= 'a' && c <= 'z' && letters.find(c) == std::string::npos) letters += c;
    return letters;
}

std::string entry_key(char letter) { return k_last_run + "\\" + letter; }

bool same_file(const std::string& a, const std::string& b) {
    // Empty names never match, so a history entry that lost its VolumeFile is not mistaken for any
    // file.
    return !a.empty() && !b.empty() && canonical_file_name(a) == canonical_file_name(b);
}

bool usable_serial(const char* serial) { return serial && *serial; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

SettingValue text_setting(const char* name, const char* text) {
    SettingValue v;
    v.name = name;
    v.type = SettingType::text;
    v.text = text;
    return v;
}

SettingValue number_setting(const char* name, uint32_t number) {
    SettingValue v;
    v.name = name;
    v.type = SettingType::u32;
    v.number = number;
    return v;
}

bool force_default_volume_directory() {
    // Without an entry the answer is no; only TRUE, 1 and ON, in any case, mean yes.
    std::string value = get_profile_string(config_ini_path(), "Global", "ForceDefaultVolumeDirectory", "false");
    for (char& c : value) c = upper(c);
    return value == "TRUE" || value == "1" || value == "ON";
}

// The agent's dialog defaults stand in for four keywords.
const char* agent_value_for(const std::string& keyword) {
    // Compares with capitals and whole words, so the caller must upper-case the keyword and spell
    // it out.
    if (keyword == "SOUND") return "MapDlgSound";
    if (keyword == "REMOVABLE") return "MapDlgRemovable";
    if (keyword == "EXPLORE") return "MapDlgExplore";
    if (keyword == "FORCE") return "UnMapForce";
    return nullptr;
}

// A CONFIG.INI value prepared like a command-line value.
std::string prepare_ini_value(std::string raw) {
    // The length test keeps a single quotation mark from counting as both ends. A quoted value
    // loses its marks and keeps its case.
    if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') && raw.back() == raw[0])
        return raw.substr(1, raw.size() - 2);
    // Unlike a command-line value, an unquoted one is not cut at a blank or "/".
    prep_for_parse(raw);
    return raw;
}

}  // namespace

// Each output is written only when a stored text is found, so the caller can fill in fallbacks
// beforehand.
void read_defaults(std::string* volume_file, std::string* drive) {
    SettingsTree tree;
    if (SettingsStore(SettingsHive::user).load(&tree) != 0) return;
    if (volume_file && !force_default_volume_directory()) {
        const SettingValue* v = tree.find(k_last_run, "VolumeFile");
        if (v && v->type == SettingType::text) *volume_file = v->text;
    }
    if (drive) {
        const SettingValue* v = tree.find(k_last_run, "MapDrive");
        if (v && v->type == SettingType::text) *drive = v->text;
    }
}

int write_defaults(const char* file, const char* name, const char* drive, const char* serial) {
    SettingsStore store(SettingsHive::user);
    const int e = store.update([&](SettingsTree& tree) {
        int r = tree.create_key(k_last_run);
        if (!r && file) r = tree.set(k_last_run, text_setting("VolumeFile", file), true);
        if (!r && drive) r = tree.set(k_last_run, text_setting("MapDrive", drive), true);
        // A history entry needs file, name and drive; with any of them null, only the last-used
        // values above are updated.
        if (r || !file || !name || !drive) return r;

        std::string kept;
        // Leaves out older entries for the same file, so opening it again moves it to the front
        // instead of listing it twice.
        for (const char letter : history_letters(tree))
            if (!same_file(text_value(tree, entry_key(letter), "VolumeFile"), file)) kept += letter;
        // Nine old entries leave room for the new one.
        if (kept.size() > k_history_length - 1) kept.resize(k_history_length - 1);
        // Takes the first free letter. With at most nine kept, the search ends at 'j' at the
        // latest. Example: history "bca", where c holds this file, keeps "ba", picks 'c' and is
        // stored as "cba".
        char letter = 'a';
        while (kept.find(letter) != std::string::npos) ++letter;

        // A reused letter starts empty, so an old entry's serial cannot stick to the new one.
        const std::string key = entry_key(letter);
        if (tree.key_exists(key)) tree.remove_tree(key);
        if (!r) r = tree.set(key, text_setting("VolumeFile", file), true);
        if (!r) r = tree.set(key, text_setting("MapDrive", drive), true);
        if (!r) r = tree.set(key, text_setting("VolumeName", name), true);
        if (!r && serial) r = tree.set(key, text_setting("SerialNumber", serial), true);
        // Written after the entry itself, with the newest letter first; history_letters keeps that
        // order for later readers.
        if (!r) r = tree.set(k_last_run, text_setting("MapHistory", (std::string(1, letter) + kept).c_str()), true);
        return r;
    });
    return e == 0 ? 1 : 0;
}

int FetchSerialNumberByFilepath(const char* file, char* out, size_t size) {
    if (!file || !out || size == 0) return 0;
    SettingsTree tree;
    if (SettingsStore(SettingsHive::user).load(&tree) != 0) return 0;
    // Goes from newest to oldest. An entry for the file without a text serial is passed over, and
    // the search goes on.
    for (const char letter : history_letters(tree)) {
        const std::string key = entry_key(letter);
        if (!same_file(text_value(tree, key, "VolumeFile"), file)) continue;
        const SettingValue* serial = tree.find(key, "SerialNumber");
        if (!serial || serial->type != SettingType::text) continue;
        copy_text_cut(out, size, serial->text);
        return 1;
    }
    return 0;
}

int IsVolumeSmartcardPromptSuppressed(const char* serial) {
    // Without a serial there is no value name to look up, and the answer is "suppressed"; a usable
    // serial with nothing stored gives 0.
    if (!usable_serial(serial)) return 1;
    uint32_t value = 0;
    return SettingsStore(SettingsHive::user).read_u32(k_prompt_suppressed, serial, &value) == 0 && value == 1 ? 1 : 0;
}

int SetVolumeSmartcardPromptSuppressed(const char* serial, uint32_t value) {
    if (!usable_serial(serial)) return 0;
    return SettingsStore(SettingsHive::user).update([&](SettingsTree& tree) {
               return tree.set(k_prompt_suppressed, number_setting(serial, value), true);
           }) == 0
               ? 1
               : 0;
}

int GetVolumeStickyDriveLetter(const char* serial) {
    if (!usable_serial(serial)) return -1;
    uint32_t value = 0;
    if (SettingsStore(SettingsHive::user).read_u32(k_sticky_drive, serial, &value) != 0) return -1;
    // Checked while still unsigned, so a huge stored number cannot turn into a negative index. 0
    // to 25 stand for A to Z.
    return value <= 25 ? static_cast<int>(value) : -1;
}

int SetVolumeStickyDriveLetter(const char* serial, int index) {
    if (!usable_serial(serial) || index < 0 || index > 25) return 0;
    return SettingsStore(SettingsHive::user).update([&](SettingsTree& tree) {
               return tree.set(k_sticky_drive, number_setting(serial, static_cast<uint32_t>(index)), true);
           }) == 0
               ? 1
               : 0;
}

void set_ini_section(bool on, const char* module_path, const char* section) {
    IniState& s = ini_state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Cleared before anything else, so switching off and switching to another module both start
    // without leftovers.
    s.section.clear();
    s.path.clear();
    if (!on) return;
    // The running program's own file when no module is named.
    const std::string module = canonical_file_name(module_path && *module_path ? module_path : "/proc/self/exe");
    const size_t slash = module.rfind('/');
    // For a module directly under "/", slash is 0 and the folder stays "/"; the next line then
    // adds no second slash.
    const std::string folder = slash == std::string::npos ? "." : module.substr(0, slash == 0 ? 1 : slash);
    s.path = folder + (folder == "/" ? "" : "/") + "CONFIG.INI";
    if (section && *section) {
        s.section = section;
    } else {
        const std::string base = slash == std::string::npos ? module : module.substr(slash + 1);
        // The file name up to its last dot: "/opt/vmk/tool.bin" gives section "tool" and path
        // "/opt/vmk/CONFIG.INI". Without a dot, rfind returns npos and the whole name is used.
        s.section = base.substr(0, base.rfind('.'));
    }
}

std::string config_ini_path() {
    std::string section, path;
    ini_snapshot(&section, &path);
    // A path set by set_ini_section wins; otherwise the file is sought in the program's folder, or
    // in the current one if that is unknown.
    if (!path.empty()) return path;
    const std::string folder = program_directory();
    return (folder.empty() ? std::string(".") : folder) + "/CONFIG.INI";
}

int get_setting(const char* command_line, const char* keyword, int min_length, std::optional<std::string>* text,
                int* flag) {
    if (!keyword || !*keyword) return 0;
    std::string word(keyword);
    for (char& c : word) c = upper(c);

    // A keyword on the line ends the search even if its value is neither yes nor no; the flag then
    // keeps what the caller put in.
    if (command_line && parse_token(command_line, word.c_str(), min_length, text, flag)) return 1;

    if (const char* agent_name = agent_value_for(word)) {
        uint32_t value = 0;
        if (SettingsStore(SettingsHive::user).read_u32(k_agent, agent_name, &value) == 0) {
            // The agent supplies only a flag; text is left as it was.
            if (flag) *flag = value == 1 ? 1 : 0;
            return 1;
        }
    }

    std::string section, path;
    ini_snapshot(&section, &path);
    if (section.empty() || path.empty()) return 0;
    // At least 1, so the loop below never shortens the key to nothing.
    const size_t minimum = min_length < 1 ? 1 : static_cast<size_t>(min_length);
    std::string key = word, raw;
    bool found = false;
    for (;;) {
        // Tries the full keyword, then ever shorter forms: SOUND with a minimum of 3 looks for
        // SOUND, SOUN and SOU. The longest one present wins.
        if (get_profile_raw(path, section, key, &raw)) {
            found = true;
            break;
        }
        if (key.size() <= minimum) break;
        key.pop_back();
    }
    if (!found) return 0;
    const std::string value = prepare_ini_value(raw);
    if (text) *text = value;
    if (flag) {
        if (is_yes(value.c_str()))
            *flag = 1;
        else if (is_no(value.c_str()))
            *flag = 0;
    }
    return 1;
}

int set_setting(const char* keyword, const char* text, const int* flag) {
    std::string section, path;
    ini_snapshot(&section, &path);
    if (section.empty() || path.empty() || !keyword || !*keyword || (!text && !flag)) return 0;
    std::string value;
    if (text) {
        const bool has_double = std::strchr(text, '"') != nullptr;
        if (has_double && std::strchr(text, '\'')) return 0;  // no quoting could keep it whole
        // Uses the mark that the text does not contain, so say "hi" is stored in apostrophes.
        // prepare_ini_value removes the pair again and keeps the case.
        const char mark = has_double ? '\'' : '"';
        value = std::string(1, mark) + text + mark;
    } else {
        value = *flag ? "1" : "0";
    }
    return write_profile_string(path, section, keyword, value.c_str()) == 0 ? 1 : 0;
}

int GetDefaultMapDrive() {
    // Index 2 is C, so A and B are never offered; -1 means that every letter from C to Z exists.
    for (int index = 2; index < 26; ++index)
        if (!drive_letter_exists(index)) return index;
    return -1;
}

int create_desktop_shortcut(const char* name, const char* target, const char* working_directory,
                            const char* arguments) {
    if (!name || !target || !*target) return 0;
    // A fresh account has no desktop folder until its first desktop session: it is made.
    std::string desktop;
    if (make_desktop_folder(config_home(), home_folder(), &desktop) != 0 || desktop.size() >= 4095) return 0;
    // The name is made safe before it becomes a path: only the last part of a path names
    // the shortcut, and "../x" must not leave the desktop.
    const std::string link = shortcut_path(desktop, name);
    return create_shortcut(target, link.c_str(), name, arguments, working_directory) == 0;
}

// The line is copied, because preparing changes it in place. The section set here is process-wide,
// so only one such object should be alive at a time: destroying one switches the section off for
// all.
KEYWORD_LINE::KEYWORD_LINE(const std::string& raw, const char* program) : line_(raw), program_(program) {
    prep_for_parse(line_);
    set_ini_section(true, nullptr, nullptr);
}

KEYWORD_LINE::~KEYWORD_LINE() {
    forget_value();
    // OPENSSL_cleanse is not optimised away as a plain memset before destruction could be; the
    // line may hold a password.
    OPENSSL_cleanse(line_.data(), line_.size());
    set_ini_section(false, nullptr, nullptr);
}

void KEYWORD_LINE::forget_value() {
    // Wiped before the reset, which gives the memory up.
    if (text_) OPENSSL_cleanse(text_->data(), text_->size());
    text_.reset();
}

bool KEYWORD_LINE::find(const char* keyword, int min_length, int* flag) {
    // get_setting leaves the text alone when it finds nothing or the agent answers, so an old
    // value would otherwise pass for this keyword's.
    forget_value();
    return get_setting(line_.c_str(), keyword, min_length, &text_, flag) != 0;
}

bool KEYWORD_LINE::find_flag(const char* keyword, int min_length, int* flag) {
    if (!find(keyword, min_length, flag)) return false;
    // An odd value only draws a warning; the keyword still counts as found, and the message names
    // the flag value that stays in force.
    if (program_ && text_ && !is_yes(text_->c_str()) && !is_no(text_->c_str()))
        std::fprintf(stderr, "%s: unknown value '%s' for /%s; using %s\n", program_, text_->c_str(), keyword,
                     flag && *flag ? "yes" : "no");
    return true;
}

const std::string* KEYWORD_LINE::value_of(const char* keyword, int min_length) {
    int flag = 0;
    return find(keyword, min_length, &flag) ? value() : nullptr;
}
