/*
 * Packs an installer password, or a sentinel text meaning there is none, into a fixed-size XORed
 * block and unpacks it again. XOR undoes itself, so reading works only with the sentinel and
 * scramble byte used for writing.
 */
#include "deployment/gatekeeper.h"

#include <cstring>
#include <openssl/crypto.h>

#include "platform/files/text_cut.h"
#include "platform/settings/settings_store.h"

S_GATEKEEPER_VALUES gatekeeper_values() {
    S_GATEKEEPER_VALUES values;
    SettingsStore store(SettingsHive::machine);
    std::string sentinel;
    if (store.read_text(k_deployment_key, "GatekeeperSentinel", &sentinel) == 0 && !sentinel.empty() &&
        sentinel.size() <= k_gatekeeper_text_limit)
        values.sentinel = sentinel;
    uint32_t scramble = 0;
    // The range is checked before the cast: 256 would narrow to 0, and XOR with 0 changes nothing.
    if (store.read_u32(k_deployment_key, "GatekeeperScramble", &scramble) == 0 && scramble >= 1 && scramble <= 255)
        values.scramble = static_cast<uint8_t>(scramble);
    return values;
}

void make_gatekeeper(const S_GATEKEEPER_VALUES& values, bool no_password, const std::string& password,
                     uint8_t out[k_gatekeeper_size]) {
    memset(out, 0, k_gatekeeper_size);
    const std::string& text = no_password ? values.sentinel : password;
    const size_t length = utf8_cut_length(text, k_gatekeeper_text_limit);
    memcpy(out, text.data(), length);
    // The zero fill is XORed too, so it becomes the scramble byte; with 0xA7, 'A' (0x41) becomes
    // 0xE6.
    for (size_t i = 0; i < k_gatekeeper_size; ++i) out[i] ^= values.scramble;
}

bool read_gatekeeper(const S_GATEKEEPER_VALUES& values, const uint8_t* data, size_t size,
                     std::string* password, bool* no_password) {
    password->clear();
    *no_password = false;
    if (!data || size < k_gatekeeper_size) return false;
    char text[k_gatekeeper_size] = {};
    // Stops at 127 characters, so the last byte of text stays zero.
    for (size_t i = 0; i < k_gatekeeper_text_limit; ++i) text[i] = static_cast<char>(data[i] ^ values.scramble);
    password->assign(text, strnlen(text, k_gatekeeper_text_limit));
    OPENSSL_cleanse(text, sizeof text);
    if (*password == values.sentinel) {
        password->clear();
        *no_password = true;
    }
    return true;
}
