// C_REGKEY: one settings key at a time, opened from a root down, for the wizards' own
// settings. Every operation leaves its result as this thread's last error
// (regkey_last_error), so a caller can tell why it failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class REG_ROOT { classes_root, current_user, local_machine, users, current_config };

// Result codes left as the last error.
enum : uint32_t {
    REG_SUCCESS = 0,
    REG_NOT_FOUND = 2,
    REG_ACCESS_DENIED = 5,
    REG_BAD_DATA = 13,
    REG_WRITE_FAULT = 29,
    REG_NOT_SUPPORTED = 50,
    REG_INVALID_PARAMETER = 87,
    REG_MORE_DATA = 234,
};

// The result of the calling thread's last C_REGKEY operation.
uint32_t regkey_last_error();

struct REG_KEY_INFO {
    std::string class_name;  // the store keeps no key classes: always empty
    uint32_t subkeys = 0;
    uint32_t longest_subkey = 0;
    uint32_t longest_class = 0;
    uint32_t values = 0;
    uint32_t longest_value_name = 0;
    uint32_t longest_value_data = 0;
    uint32_t security_size = 0;
    uint64_t last_write_time = 0;  // not kept by the store: 0
};

class C_REGKEY {
public:
    C_REGKEY() = default;
    ~C_REGKEY() = default;

    // Classes root is the machine's Software\Classes, current user the user hive, local
    // machine the machine hive; the users and current-configuration roots do not exist
    // here (false, REG_NOT_SUPPORTED).
    bool set_root(REG_ROOT root);
    // Opens the existing subkey below the open key; path grows by "\" and subkey.
    bool open(const char* subkey);
    // As open, creating the key when it is missing (the class text is not kept).
    bool create(const char* subkey, const char* class_text);

    bool read_dword(const char* name, uint32_t* value);
    // A text value comes with its terminating zero, a number as 4 little-endian bytes.
    // *size: in the buffer's size, out the bytes read (or needed, with REG_MORE_DATA).
    bool read_value(const char* name, void* buffer, size_t* size);
    // Writes a text value of length bytes (0: the text's length + 1, with its zero); the
    // text ends at its first zero.
    bool write_string(const char* name, const char* text, size_t length);

    const std::string& path() const { return path_; }
    const REG_KEY_INFO& info() const { return info_; }

private:
    bool enter(const char* subkey, bool create);
    void refresh_info();

    bool open_ = false;
    REG_ROOT root_ = REG_ROOT::current_user;
    std::string key_;   // path inside the hive
    std::string path_;  // root name and subkeys, as shown
    REG_KEY_INFO info_;
};
