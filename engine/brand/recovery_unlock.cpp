/*
 * Opens a volume through its recovery chunk and builds the administrator chunk of a new one. Each
 * unlock obtains a candidate key from the caller's data or the user, decrypts a copy of the
 * chunk's check block with it and looks for a known text; the key reaches the caller only if that
 * text appears. make_admin_chunk writes the block that unlock_admin tests, so both must agree on
 * its place, cipher and key length. Passphrases and derived secrets sit in structs whose
 * destructors wipe them, which covers the early returns.
 */
#include "engine/brand/recovery_unlock.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/brand/coded_unlock.h"
#include "engine/brand/dh_groups.h"
#include "engine/header/check_texts.h"
#include "engine/keys/encryption_types.h"
#include "engine/keys/random_pool.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"

namespace {

// Only the first 56 of the shared secret's 512 bytes key the check block.
constexpr size_t k_check_key_bytes = 56;  // Blowfish takes at most 448 bits
constexpr size_t k_check_text_at = 9;
// The 16-byte prime fills bytes 8 to 23 and the 16-byte public value 24 to 39, so the check text
// starts at 40.
constexpr uint16_t k_coded_prime_offset = 8;
constexpr uint16_t k_coded_public_offset = 24;
constexpr uint16_t k_coded_check_offset = 40;

// The zero fill and the extra byte keep the text terminated: strncpy adds no zero of its own when
// it copies all 1,023 characters.
struct C_PASSPHRASE {
    char text[ADMIN_PASSPHRASE_MAX + 1] = {};
    ~C_PASSPHRASE() { OPENSSL_cleanse(text, sizeof text); }
};

struct C_SHARED {
    uint8_t bytes[BRAND_SECRET_SIZE] = {};
    ~C_SHARED() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Cuts the key to the caller's room: with *out_length at 64 a 512-byte secret yields its first 64
// bytes, with 1,024 it yields all and *out_length becomes 512.
void hand_out(const uint8_t* key, size_t size, uint8_t* out, uint32_t* out_length) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(*out_length, size));
    std::memcpy(out, key, n);
    *out_length = n;
}

// The shared secret is either given outright or recovered from the volume's public value and the
// administrator's secret, which itself is given or derived from a passphrase. All these ways meet
// at the check block.
VOLUME_ERROR unlock_admin(const C_CHUNK& chunk, const void* admin_data, uint8_t* key, uint32_t* key_length) {
    const auto* data = static_cast<const uint8_t*>(admin_data);
    C_PASSPHRASE passphrase;
    C_SHARED shared;
    if (data == nullptr) {
        C_UI ui;
        const int answer = ui.get_passphrase(passphrase.text, sizeof passphrase.text, 1);
        if (answer != PROMPT_ENTERED) return answer == PROMPT_NOT_SHOWN ? VE_PASSWORD_MISSING : answer;
    } else if (data[0] != 0) {
        std::strncpy(passphrase.text, reinterpret_cast<const char*>(data), ADMIN_PASSPHRASE_MAX);
    }
    // A leading zero marks binary data, so an empty passphrase cannot be passed in admin_data. The
    // byte after it tells the kind: 0, 1 brings the administrator's secret, 0, 2 the shared
    // secret, and 0, 3 ends in VE_BAD_PARAMETER.
    const bool by_secret = data != nullptr && data[0] == 0 && data[1] == ADMIN_DATA_SECRET;
    const bool by_shared = data != nullptr && data[0] == 0 && data[1] == ADMIN_DATA_SHARED;
    if (data != nullptr && data[0] == 0 && !by_secret && !by_shared) return VE_BAD_PARAMETER;

    if (by_shared) {
        // The caller must supply all 514 bytes. The chunk's brand record is not read on this path,
        // so a damaged one does not stop it.
        std::memcpy(shared.bytes, data + 2, BRAND_SECRET_SIZE);
    } else {
        // The record copy decides the group; a copy that fails the record checks, or a
        // volume value outside 2..p-2, makes no key.
        C_BRAND_FILE brand;
        if (brand.read_record(chunk.data() + C_CHUNK_ADMIN::k_brand_offset, C_CHUNK_ADMIN::k_brand_size) !=
                BRAND_SUCCESS ||
            !dh_public_in_range(brand.record().dh_group, chunk.data() + C_CHUNK_ADMIN::k_public_offset))
            return VE_DAMAGED;
        C_SHARED secret;
        if (by_secret) {
            std::memcpy(secret.bytes, data + 2, BRAND_SECRET_SIZE);
        } else if (!brand.derive_secret(passphrase.text, secret.bytes)) {
            return VE_DAMAGED;
        }
        try {
            brand.recover_volume_key(shared.bytes, secret.bytes, chunk.data() + C_CHUNK_ADMIN::k_public_offset);
        } catch (...) {
            return VE_DAMAGED;
        }
    }

    uint8_t check[C_CHUNK_ADMIN::k_check_size];
    std::memcpy(check, chunk.data() + C_CHUNK_ADMIN::k_check_offset, sizeof check);
    exp_header_bf_crypt(0, check, sizeof check, shared.bytes, k_check_key_bytes);
    const bool right = CRYPTO_memcmp(check + k_check_text_at, CHECK_TEXT_LONG, sizeof CHECK_TEXT_LONG) == 0;
    OPENSSL_cleanse(check, sizeof check);
    if (!right) return VE_WRONG_PASSWORD;
    hand_out(shared.bytes, BRAND_SECRET_SIZE, key, key_length);
    return VE_SUCCESS;
}

bool coded_key_opens(const C_CHUNK& chunk, const uint8_t* session_key) {
    uint8_t check[8];
    std::memcpy(check, chunk.data() + k_coded_check_offset, sizeof check);
    exp_header_des_crypt(0, check, sizeof check, session_key, nullptr);
    const bool right = CRYPTO_memcmp(check, CHECK_TEXT_SHORT, sizeof check) == 0;
    OPENSSL_cleanse(check, sizeof check);
    return right;
}

VOLUME_ERROR unlock_coded(const C_CHUNK& chunk, const void* admin_data, uint8_t* key, uint32_t* key_length) {
    const auto* data = static_cast<const uint8_t*>(admin_data);
    const uint8_t* prime = chunk.data() + k_coded_prime_offset;
    const uint8_t* volume_public = chunk.data() + k_coded_public_offset;
    C_PASSPHRASE passphrase;
    struct WIPED {
        uint8_t secret[CODED_VALUE_SIZE] = {}, session[CODED_VALUE_SIZE] = {};
        ~WIPED() { OPENSSL_cleanse(this, sizeof *this); }
    } w;
    bool remote = false;
    if (data == nullptr) {
        C_UI ui;
        const int answer = ui.get_passphrase(passphrase.text, sizeof passphrase.text, 0);
        if (answer == PROMPT_REMOTE_UNLOCK) remote = true;
        else if (answer != PROMPT_ENTERED) return answer == PROMPT_NOT_SHOWN ? VE_PASSWORD_MISSING : answer;
    } else if (data[0] != 0) {
        std::strncpy(passphrase.text, reinterpret_cast<const char*>(data), ADMIN_PASSPHRASE_MAX);
    } else {
        // Unlike the administrator chunk's data there is no kind byte: the session key follows the
        // zero directly.
        std::memcpy(w.session, data + 1, CODED_VALUE_SIZE);
    }

    if (remote) {
        S_CODED_CHALLENGE challenge;
        if (const VOLUME_ERROR e = make_coded_challenge(volume_public, &challenge)) return e;
        for (;;) {
            char response[CODED_RESPONSE_MAX + 1] = {};
            C_UI ui;
            const int answer = ui.get_coded_unlock(response, sizeof response, challenge.text);
            if (answer != PROMPT_ENTERED) {
                OPENSSL_cleanse(response, sizeof response);
                return answer == PROMPT_NOT_SHOWN ? VE_PASSWORD_MISSING : answer;
            }
            // The check block decides whether the response was right, so a mistyped one shows up
            // as a session key that does not open it.
            read_coded_response(challenge, response, w.session);
            OPENSSL_cleanse(response, sizeof response);
            if (coded_key_opens(chunk, w.session)) break;
            // The same challenge again: the administrator's answer to it stays valid.
            if (!ui.confirm(CODED_RETRY_QUESTION)) return VE_CANCELLED;
        }
    } else {
        // Skipped when the session key was handed in, as deriving one would overwrite it.
        if (data == nullptr || data[0] != 0) {
            hash_passphrase_to_admin_secret(w.secret, prime, passphrase.text);
            compute_session_key(w.session, volume_public, w.secret, prime);
        }
        if (!coded_key_opens(chunk, w.session)) return VE_WRONG_PASSWORD;
    }
    hand_out(w.session, CODED_VALUE_SIZE, key, key_length);
    return VE_SUCCESS;
}

}  // namespace

VOLUME_ERROR recovery_unlock(const C_CHUNK& chunk, const void* admin_data, uint8_t* key, uint32_t* key_length) {
    if (key == nullptr || key_length == nullptr) return VE_BAD_PARAMETER;
    // The bytes after a leading zero mean different things for the two chunk types, so the type is
    // settled before admin_data is looked at.
    switch (chunk.type()) {
        case CHUNK_ADMIN: return unlock_admin(chunk, admin_data, key, key_length);
        case CHUNK_CODED: return unlock_coded(chunk, admin_data, key, key_length);
        default: return VE_INCOMPATIBLE_VERSION;
    }
}

VOLUME_ERROR make_admin_chunk(const C_BRAND_FILE& brand, const uint8_t* volume_public, const uint8_t* volume_shared,
                              std::unique_ptr<C_CHUNK>* chunk) {
    auto admin = make_new_chunk(CHUNK_ADMIN);
    if (!admin) return VE_INTERNAL;
    uint8_t* bytes = admin->data();
    std::memcpy(bytes + C_CHUNK_ADMIN::k_public_offset, volume_public, C_CHUNK_ADMIN::k_public_size);
    brand.copy_record(bytes + C_CHUNK_ADMIN::k_brand_offset);
    uint8_t check[C_CHUNK_ADMIN::k_check_size];
    // Random bytes fill the whole block and the check text then replaces those from byte 9 on, so
    // the order of these two steps matters.
    if (const VOLUME_ERROR e = get_random_key(check, sizeof check)) return e;
    std::memcpy(check + k_check_text_at, CHECK_TEXT_LONG, sizeof CHECK_TEXT_LONG);
    const VOLUME_ERROR e = exp_header_bf_crypt(1, check, sizeof check, volume_shared, k_check_key_bytes);
    // Also runs after a failed encryption, but then admin is dropped on return: *chunk is set only
    // on success.
    std::memcpy(bytes + C_CHUNK_ADMIN::k_check_offset, check, sizeof check);
    OPENSSL_cleanse(check, sizeof check);
    if (e != VE_SUCCESS) return e;
    *chunk = std::move(admin);
    return VE_SUCCESS;
}

VOLUME_ERROR C_FILE_VOLUME_BRAND::make_volume_key(uint8_t* volume_public, uint8_t* volume_shared) {
    try {
        // The brand takes the shared secret first and the public value second, the reverse of this
        // method's own parameters.
        brand_.make_volume_key(volume_shared, volume_public);
        return VE_SUCCESS;
    } catch (...) {
        return VE_INTERNAL;
    }
}

VOLUME_ERROR C_FILE_VOLUME_BRAND::make_admin_chunk(const uint8_t* volume_public, const uint8_t* volume_shared,
                                                   std::unique_ptr<C_CHUNK>* chunk) {
    // The leading :: is needed: without it the name would find this three-argument method and hide
    // the free function.
    return ::make_admin_chunk(brand_, volume_public, volume_shared, chunk);
}
