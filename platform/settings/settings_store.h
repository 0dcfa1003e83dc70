// The settings store that stands in for the registry: two hives (the user's and the
// machine's) of keys holding typed values under the system's key paths
// ("Software\Morvane\Vellumark16\LastRun"). Key and value names compare without case and
// keep the case they were created with.
//
// A hive is one text file, one value a line:
//
//     [Software\Morvane\Vellumark16\LastRun]
//     "VolumeFile"=text:"/home/ann/x y.vmkv"
//     "Count"=u32:17
//     "Blob"=binary:0a0b
//
// The user hive is $XDG_CONFIG_HOME/vellumark/user.reg (VELLUMARK_CONFIG_HOME moves its
// folder), the machine hive /etc/vellumark/machine.reg (VELLUMARK_MACHINE_CONFIG moves its
// folder). Every change rereads the file and writes it back whole (temp file, fsync,
// rename) under a lock on its folder, so writers in several processes never lose each
// other's values and a writer killed midway leaves the old file or the new one.
//
// Results are errno values: 0 success, ENOENT key or value missing, EINVAL a bad name,
// EILSEQ a value of another type, EBADMSG a damaged hive file (which is never
// overwritten), EACCES and the other errors of the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

enum class SettingsHive { user, machine };

enum class SettingType : uint8_t { text, u32, binary };

struct SettingValue {
    std::string name;
    SettingType type = SettingType::text;
    std::string text;
    uint32_t number = 0;
    std::vector<uint8_t> bytes;
};

// One hive in memory.
class SettingsTree {
public:
    bool key_exists(std::string_view key) const;
    const SettingValue* find(std::string_view key, std::string_view name) const;
    // Names of the direct subkeys, sorted without case.
    std::vector<std::string> subkeys(std::string_view key) const;
    // Values of a key in the order they were created; empty for a missing key.
    std::vector<SettingValue> values(std::string_view key) const;
    // Whether any key holds a value.
    bool holds_values() const;

    // Creates the key and its missing parents.
    int create_key(std::string_view key);
    // With create_key false the key must exist already.
    int set(std::string_view key, const SettingValue& value, bool create_key);
    int remove_value(std::string_view key, std::string_view name);
    // The key with all its subkeys.
    int remove_tree(std::string_view key);

    std::string serialise() const;
    // EBADMSG for a damaged text; the tree is then empty.
    int parse(std::string_view text);

private:
    struct Key {
        std::string path;  // as created
        std::vector<SettingValue> values;
    };
    Key* find_key(std::string_view key);
    const Key* find_key(std::string_view key) const;

    std::map<std::string, Key> keys_;  // by folded path
};

class SettingsStore {
public:
    explicit SettingsStore(SettingsHive hive);
    // A hive at an explicit file.
    SettingsStore(std::string file, unsigned file_mode);

    static std::string hive_file(SettingsHive hive);
    const std::string& file() const { return file_; }

    // The hive as it is now (empty when its file does not exist yet).
    int load(SettingsTree* tree) const;
    // Reads, changes and writes back the hive under its lock; nothing is written when
    // change returns non-zero, and that value is returned.
    int update(const std::function<int(SettingsTree&)>& change);

    int read(std::string_view key, std::string_view name, SettingValue* value) const;
    int read_text(std::string_view key, std::string_view name, std::string* text) const;
    int read_u32(std::string_view key, std::string_view name, uint32_t* number) const;
    int read_binary(std::string_view key, std::string_view name, std::vector<uint8_t>* bytes) const;
    bool key_exists(std::string_view key) const;

    int write_text(std::string_view key, std::string_view name, std::string_view text, bool create_key = true);
    int write_u32(std::string_view key, std::string_view name, uint32_t number, bool create_key = true);
    int write_binary(std::string_view key, std::string_view name, const std::vector<uint8_t>& bytes,
                     bool create_key = true);
    int create_key(std::string_view key);
    int delete_value(std::string_view key, std::string_view name);
    int delete_tree(std::string_view key);
    // Deletes the hive's file when no key in it holds a value any more, then its folder when
    // that is left empty. 0 when that was done or there is no file; ENOTEMPTY when the hive
    // holds values (nothing changes then).
    int remove_if_empty();

private:
    std::string file_;
    unsigned file_mode_;
};

// The key of the system's settings in both hives.
inline constexpr char k_settings_root[] = "Software\\Morvane\\Vellumark16";
