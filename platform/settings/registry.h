// The system's registry routines over the settings store. Every writer reports what
// really happened: 1 when the value or key is in place, 0 when the store refused or
// failed, so callers no longer need to read a value back to know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/settings/settings_store.h"

// Reads a text value into the buffer (size bytes with the zero). 1 on success. When the
// key exists but the value is missing, not text, or longer than the buffer, the buffer
// is emptied and the result is 0; when the key is missing the buffer is untouched.
int read_registry_text(SettingsHive root, const char* subkey, const char* name, char* buffer, size_t size);
int read_registry_text(SettingsHive root, const char* subkey, const char* name, std::string* text);

// Writes a text value into an existing key; nothing is created.
int write_registry_text(SettingsHive root, const char* subkey, const char* name, const char* text);

// Reads a 32-bit value; the out word is untouched unless the result is 1.
int read_registry_dword(SettingsHive root, const char* subkey, const char* name, uint32_t* word);

// Writes a 32-bit value into an existing key.
int write_registry_dword(SettingsHive root, const char* subkey, const char* name, uint32_t word);

// Creates (or opens) the key name under the existing subkey.
int create_registry_key(SettingsHive root, const char* subkey, const char* name);

// 1 when the value is gone afterwards because it was deleted.
int delete_registry_value(SettingsHive root, const char* subkey, const char* name);

// Deletes the key name under subkey with all its subkeys.
int delete_registry_key(SettingsHive root, const char* subkey, const char* name);

// The key name under parent with all its subkeys. Result codes of the system: 0 success,
// 1010 for a null or empty name, 2 for a missing key, 5 when access is denied, 13 for a
// damaged store, 29 for any other failure to write.
enum : int {
    REGISTRY_SUCCESS = 0,
    REGISTRY_NOT_FOUND = 2,
    REGISTRY_ACCESS_DENIED = 5,
    REGISTRY_DAMAGED = 13,
    REGISTRY_WRITE_FAULT = 29,
    REGISTRY_BAD_KEY = 1010,
};
int delete_key_tree(SettingsHive root, const char* parent, const char* name);
