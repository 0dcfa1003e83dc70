// Secrets kept in the user's settings (an installer password, say) are stored sealed for
// that user, never as plain text: AES-256-GCM under a key of 32 random bytes in the file
// "secret.key" beside the user hive (mode 0600, made on first use, owner checked).
//
// Sealed form: "VMKS", 12-byte nonce, cipher text, 16-byte tag; "VMKS" is bound as
// additional data, so a blob cut short or altered does not open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The key file in use (beside the user hive).
std::string user_secret_key_file();

// Seals the text for the current user (the key file is made when missing). errno values:
// EPERM for a key file of another owner or open to others, EBADMSG for one of a wrong size.
int seal_user_secret(std::string_view plain, std::vector<uint8_t>* sealed);

// Opens what seal_user_secret made. ENOENT without the key file, EBADMSG for a blob that
// is not in the sealed form or does not open under the key.
int open_user_secret(const std::vector<uint8_t>& sealed, std::string* plain);
