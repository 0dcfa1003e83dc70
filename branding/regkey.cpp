/*
 * Gives registry-style access to the settings store. set_root picks the hive, then open and create
 * step down from the current key; there is no step up, so going elsewhere starts again at
 * set_root. The object keeps only its position and a snapshot of the key's counts, and makes a new
 * SettingsStore for each access. Results pass through done, which records them for
 * regkey_last_error.
 */
#include "branding/regkey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/settings/settings_store.h"

namespace {

// Shared by all C_REGKEY objects of a thread, so a caller must read it before its next operation
// on any of them.
thread_local uint32_t t_last_error = REG_SUCCESS;

bool done(uint32_t code) {
    t_last_error = code;
    return code == REG_SUCCESS;
}

uint32_t from_errno(int e) {
    switch (e) {
    case 0: return REG_SUCCESS;
    case ENOENT: return REG_NOT_FOUND;
    case EACCES: case EPERM: return REG_ACCESS_DENIED;
    case EINVAL: return REG_INVALID_PARAMETER;
    case EILSEQ: case EBADMSG: return REG_BAD_DATA;
    // Unlisted errors end here even when they come from a read.
    default: return REG_WRITE_FAULT;
    }
}

SettingsStore store_of(REG_ROOT root) {
    // Classes root shares the machine hive with local machine; only its starting key differs.
    return SettingsStore(root == REG_ROOT::current_user ? SettingsHive::user : SettingsHive::machine);
}

std::string join(const std::string& key, const char* subkey) {
    return key.empty() ? std::string(subkey) : key + "\\" + subkey;
}

}  // namespace

uint32_t regkey_last_error() { return t_last_error; }

bool C_REGKEY::set_root(REG_ROOT root) {
    // Reset before the root is checked, so an unsupported root leaves the key closed and later
    // operations fail with REG_INVALID_PARAMETER.
    open_ = false;
    key_.clear();
    path_.clear();
    info_ = REG_KEY_INFO();
    switch (root) {
    case REG_ROOT::classes_root: path_ = "HKEY_CLASSES_ROOT", key_ = "Software\\Classes"; break;
    case REG_ROOT::current_user: path_ = "HKEY_CURRENT_USER"; break;
    case REG_ROOT::local_machine: path_ = "HKEY_LOCAL_MACHINE"; break;
    default: return done(REG_NOT_SUPPORTED);
    }
    root_ = root;
    open_ = true;
    refresh_info();
    return done(REG_SUCCESS);
}

bool C_REGKEY::open(const char* subkey) { return enter(subkey, false); }

bool C_REGKEY::create(const char* subkey, const char*) { return enter(subkey, true); }

bool C_REGKEY::enter(const char* subkey, bool create) {
    if (!open_ || !subkey || !*subkey) return done(REG_INVALID_PARAMETER);
    // Kept local until the key is known to exist, so a failed step leaves the object at its former
    // key.
    const std::string key = join(key_, subkey);
    SettingsStore store = store_of(root_);
    if (create) {
        const int e = store.create_key(key);
        if (e) return done(from_errno(e));
    } else if (!store.key_exists(key)) {
        return done(REG_NOT_FOUND);
    }
    key_ = key;
    path_ += "\\";
    path_ += subkey;
    refresh_info();
    return done(REG_SUCCESS);
}

void C_REGKEY::refresh_info() {
    info_ = REG_KEY_INFO();
    SettingsTree tree;
    // On a failed load the counts stay zero and the last error is not touched.
    if (store_of(root_).load(&tree) != 0) return;
    for (const std::string& name : tree.subkeys(key_)) {
        ++info_.subkeys;
        info_.longest_subkey = std::max<uint32_t>(info_.longest_subkey, name.size());
    }
    for (const SettingValue& v : tree.values(key_)) {
        ++info_.values;
        info_.longest_value_name = std::max<uint32_t>(info_.longest_value_name, v.name.size());
        // Sizes match what read_value delivers: the text "abc" counts 4 with its zero, a number 4.
        const size_t data = v.type == SettingType::text ? v.text.size() + 1
                            : v.type == SettingType::u32 ? 4
                                                         : v.bytes.size();
        info_.longest_value_data = std::max<uint32_t>(info_.longest_value_data, data);
    }
}

bool C_REGKEY::read_dword(const char* name, uint32_t* value) {
    if (!open_ || !value) return done(REG_INVALID_PARAMETER);
    SettingValue v;
    const int e = store_of(root_).read(key_, name ? name : "", &v);
    if (e) return done(from_errno(e));
    // No conversion: a number stored as the text "5" is refused, and *value stays unchanged.
    if (v.type != SettingType::u32) return done(REG_BAD_DATA);
    *value = v.number;
    return done(REG_SUCCESS);
}

bool C_REGKEY::read_value(const char* name, void* buffer, size_t* size) {
    // A null buffer with *size 0 is allowed and asks for the size needed.
    if (!open_ || !size || (!buffer && *size)) return done(REG_INVALID_PARAMETER);
    SettingValue v;
    const int e = store_of(root_).read(key_, name ? name : "", &v);
    if (e) return done(from_errno(e));
    std::string data;
    switch (v.type) {
    case SettingType::text: data = v.text, data.push_back('\0'); break;
    case SettingType::u32:
        // Shifting fixes the byte order whatever the machine: 0x01020304 becomes 04 03 02 01.
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(v.number >> (8 * i)));
        break;
    case SettingType::binary: data.assign(v.bytes.begin(), v.bytes.end()); break;
    }
    const size_t room = *size;
    *size = data.size();
    if (data.size() > room) return done(REG_MORE_DATA);
    // Empty data may come with a null buffer, which memcpy must not be given.
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    return done(REG_SUCCESS);
}

bool C_REGKEY::write_string(const char* name, const char* text, size_t length) {
    if (!open_ || !text) return done(REG_INVALID_PARAMETER);
    if (length == 0) length = std::strlen(text) + 1;
    // The length is an upper bound: "abc" with 0 looks at 4 bytes and stores "abc", with 2 it
    // stores "ab".
    const std::string value(text, strnlen(text, length));
    const int e = store_of(root_).write_text(key_, name ? name : "", value, false);
    if (e == 0) refresh_info();
    return done(from_errno(e));
}
