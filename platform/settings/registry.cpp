/*
 * Wraps the settings store in calls that take C strings and mostly answer 1 or 0. Each call builds
 * its own store and loads the hive afresh, so no state is shared between calls and every change
 * goes through the store's locked update. A null subkey or name is passed on as an empty string
 * where it is allowed. Only delete_key_tree keeps the reason for a failure, by turning errno
 * values into result codes.
 */
#include "platform/settings/registry.h"

#include <cerrno>
#include <cstring>

namespace {

// An empty subkey gives the bare name, without a leading backslash.
std::string join_key(const char* subkey, const char* name) {
    std::string key = subkey ? subkey : "";
    if (name && *name) {
        if (!key.empty()) key += '\\';
        key += name;
    }
    return key;
}

}  // namespace

int read_registry_text(SettingsHive root, const char* subkey, const char* name, std::string* text) {
    SettingsStore store(root);
    SettingsTree tree;
    // A missing hive file loads as an empty tree, where only the top exists. An empty subkey
    // therefore passes this test, finds no value, and ends with the text cleared.
    if (store.load(&tree) != 0 || !tree.key_exists(subkey ? subkey : "")) return 0;
    const SettingValue* v = tree.find(subkey ? subkey : "", name ? name : "");
    if (!v || v->type != SettingType::text) {
        text->clear();
        return 0;
    }
    *text = v->text;
    return 1;
}

int read_registry_text(SettingsHive root, const char* subkey, const char* name, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    SettingsStore store(root);
    SettingsTree tree;
    if (store.load(&tree) != 0 || !tree.key_exists(subkey ? subkey : "")) return 0;
    // A text of 7 bytes needs a size of at least 8 for the closing zero. A zero inside the text is
    // refused too, since a C string would end there.
    const SettingValue* v = tree.find(subkey ? subkey : "", name ? name : "");
    // A value cut to fit could name another file than the one stored: refuse it whole.
    if (!v || v->type != SettingType::text || v->text.size() >= size || std::memchr(v->text.data(), 0, v->text.size())) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, v->text.c_str(), v->text.size() + 1);
    return 1;
}

int write_registry_text(SettingsHive root, const char* subkey, const char* name, const char* text) {
    if (!text) return 0;
    SettingsStore store(root);
    return store.write_text(subkey ? subkey : "", name ? name : "", text, false) == 0 ? 1 : 0;
}

int read_registry_dword(SettingsHive root, const char* subkey, const char* name, uint32_t* word) {
    SettingsStore store(root);
    SettingValue v;
    if (store.read(subkey ? subkey : "", name ? name : "", &v) != 0) return 0;
    if (v.type == SettingType::u32) {
        *word = v.number;
        return 1;
    }
    // Four raw bytes are accepted as a number, lowest byte first: 78 56 34 12 gives 0x12345678.
    if (v.type == SettingType::binary && v.bytes.size() == 4) {
        *word = static_cast<uint32_t>(v.bytes[0] | v.bytes[1] << 8 | v.bytes[2] << 16 | static_cast<uint32_t>(v.bytes[3]) << 24);
        return 1;
    }
    return 0;
}

int write_registry_dword(SettingsHive root, const char* subkey, const char* name, uint32_t word) {
    SettingsStore store(root);
    return store.write_u32(subkey ? subkey : "", name ? name : "", word, false) == 0 ? 1 : 0;
}

int create_registry_key(SettingsHive root, const char* subkey, const char* name) {
    if (!name || !*name) return 0;
    SettingsStore store(root);
    return store.update([&](SettingsTree& t) {
               // The store's create_key would make missing parents, so the parent is tested first,
               // inside the same locked update.
               if (!t.key_exists(subkey ? subkey : "")) return ENOENT;
               return t.create_key(join_key(subkey, name));
           }) == 0
               ? 1
               : 0;
}

int delete_registry_value(SettingsHive root, const char* subkey, const char* name) {
    SettingsStore store(root);
    return store.delete_value(subkey ? subkey : "", name ? name : "") == 0 ? 1 : 0;
}

int delete_registry_key(SettingsHive root, const char* subkey, const char* name) {
    return delete_key_tree(root, subkey, name) == REGISTRY_SUCCESS ? 1 : 0;
}

int delete_key_tree(SettingsHive root, const char* parent, const char* name) {
    // Without this test join_key would return the parent itself, and the parent's whole tree would
    // be deleted.
    if (!name || !*name) return REGISTRY_BAD_KEY;
    SettingsStore store(root);
    const int e = store.delete_tree(join_key(parent, name));
    switch (e) {
        case 0: return REGISTRY_SUCCESS;
        case ENOENT: return REGISTRY_NOT_FOUND;
        case EINVAL: return REGISTRY_BAD_KEY;
        case EACCES:
        case EPERM:
        case EROFS: return REGISTRY_ACCESS_DENIED;
        case EBADMSG: return REGISTRY_DAMAGED;
        default: return REGISTRY_WRITE_FAULT;
    }
}
