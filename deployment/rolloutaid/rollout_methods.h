// The encryption methods of the encryption policy page: the default-method list (its text,
// the tag kept in VolumeDefaultEncryption, the encryption type number, and the check box
// that must be ticked with it) and the check boxes of the methods offered.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "platform/settings/ascii_case.h"

struct ENCRYPTION_METHOD {
    const char* display_text;
    const char* tag;
    uint32_t encryption_type;
    int check_id;
};

inline constexpr ENCRYPTION_METHOD k_encryption_methods[] = {
    {"Twofish 256 (Best)", "2F256", 20, 1045},
    {"Blowfish 448", "BF448", 10, 1053},
    {"AES 128", "AES128", 17, 1049},
    {"AES 256", "AES256", 18, 1050},
    {"DES", "DES", 2, 1046},
    {"Triple DES168", "TDES168", 13, 1048},
};

struct OFFERED_METHOD {
    int check_id;
    const char* label;
    const char* setting;
};

inline constexpr OFFERED_METHOD k_offered_methods[] = {
    {1045, "Twofish 256", "Encryption2F256"}, {1053, "Blowfish 448", "EncryptionBF448"},
    {1049, "AES 128", "EncryptionAES128"},    {1050, "AES 256", "EncryptionAES256"},
    {1046, "DES", "EncryptionDES"},           {1048, "Triple DES 168", "EncryptionTDES168"},
    {1051, "None", "EncryptionNone"},
};

// The index of the method whose tag equals tag without regard to case; -1 when none.
inline int encryption_method_by_tag(const std::string& tag) {
    for (size_t i = 0; i < std::size(k_encryption_methods); ++i)
        if (equal_nocase(tag, k_encryption_methods[i].tag)) return static_cast<int>(i);
    return -1;
}
