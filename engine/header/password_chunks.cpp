/*
 * Guards a volume key with a password inside a header chunk. The password yields a password key,
 * which encrypts the chunk's first part, a known check text and the volume key; the volume key in
 * turn encrypts the second part, the password policy. While a chunk is locked its bytes are
 * ciphertext, and once unlocked they are held as plain text until encrypt_for_write() encrypts a
 * buffer for the disk. Apart from the DES type, the derivation reads the owning header, so the
 * owner must be set before a password is used.
 */
#include "engine/header/password_chunks.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/header/check_texts.h"
#include "engine/keys/digest.h"
#include "engine/keys/encryption_types.h"
#include "engine/header/header_image.h"
#include "engine/common/le.h"
#include "engine/keys/password_quality.h"

using vmk::load_le16;
using vmk::load_le32;
using vmk::store_le16;
using vmk::store_le32;

// type, size, check text at/length, key field at/size, key length at, encrypted parts, policy at
const S_PASS_LAYOUT k_layout_pass_des = {9, 80, 8, 8, 16, 8, -1, {{8, 24, CHUNK_KEY_PASSWORD}, {24, 80, CHUNK_KEY_VOLUME}}, 24};
// Read as: type 12, 136 bytes, an 8-byte check text at 16, a 56-byte key field at 24, the key
// length at 8 and the policy at 80. In these tables the check text and key field fill the first
// encrypted part exactly, and a stored key length lies outside both parts, so it can be read while
// the chunk is locked.
const S_PASS_LAYOUT k_layout_pass_bf = {12, 136, 16, 8, 24, 56, 8, {{16, 80, CHUNK_KEY_PASSWORD}, {80, 136, CHUNK_KEY_VOLUME}}, 80};
const S_PASS_LAYOUT k_layout_pass_tdes = {13, 104, 8, 8, 16, 24, 40, {{8, 40, CHUNK_KEY_PASSWORD}, {48, 104, CHUNK_KEY_VOLUME}}, 48};
const S_PASS_LAYOUT k_layout_pass_native = {14, 128, 16, 16, 32, 32, 8, {{16, 64, CHUNK_KEY_PASSWORD}, {64, 128, CHUNK_KEY_VOLUME}}, 64};

namespace {

// Like the key length, this field lies outside the encrypted parts, so the cipher can be chosen
// before anything is decrypted.
constexpr uint16_t k_native_type_offset = 10;

const uint8_t* check_text(const S_PASS_LAYOUT& layout) {
    return layout.check_length == 16 ? CHECK_TEXT_LONG : CHECK_TEXT_SHORT;
}

void wipe(std::vector<uint8_t>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

// Counts PBKDF2 runs only, including failed ones; a key found in C_PASSWORD_KEYS or made by
// another method adds nothing.
std::atomic<uint64_t> g_derivations{0};

}  // namespace

uint64_t password_key_derivations() { return g_derivations.load(); }

C_PASSWORD_KEYS::~C_PASSWORD_KEYS() {
    for (S_KEY& k : keys_) wipe(k.key);
}

// The password is not part of the match, so one object may serve only a single password; with a
// second one it would return the first one's key. The pointer leads into keys_ and may dangle
// after the next keep(), so the key has to be copied at once.
const std::vector<uint8_t>* C_PASSWORD_KEYS::find(METHOD method, uint32_t length, std::span<const uint8_t> salt,
                                                  uint32_t iterations) const {
    for (const S_KEY& k : keys_)
        if (k.method == method && k.key.size() == length && k.iterations == iterations &&
            std::equal(k.salt.begin(), k.salt.end(), salt.begin(), salt.end()))
            return &k.key;
    return nullptr;
}

void C_PASSWORD_KEYS::keep(METHOD method, std::span<const uint8_t> salt, uint32_t iterations,
                           const std::vector<uint8_t>& key) {
    keys_.push_back({method, iterations, std::vector<uint8_t>(salt.begin(), salt.end()), key});
}

// Fills the key with a chain of digests, each taken over the 16 bytes before it, then mixes in the
// password. For 56 bytes that is three whole blocks and 8 bytes of a fourth. Headers already
// written depend on this exact result, so a change in any step would stop their passwords from
// working.
void derive_key_200(uint8_t* out, size_t n, const char* password) {
    const size_t length = std::strlen(password);
    uint8_t block[16];
    hash_buffer(block, sizeof block, password, length);
    size_t done = 0;
    while (done + 16 <= n) {
        std::memcpy(out + done, block, 16);
        done += 16;
        hash_buffer(block, sizeof block, out + done - 16, 16);
    }
    // block now holds the MD5 of the last whole block (of the password when n < 16)
    std::memcpy(out + done, block, n - done);
    OPENSSL_cleanse(block, sizeof block);
    // An empty password would make the modulo below divide by zero, so its key is the digest chain
    // alone.
    if (length == 0 || n == 0) return;
    // The password repeats if it is shorter than the key, and the key is passed over again if the
    // password is longer. With a 16-byte key and 20 characters, the first 16 are XORed in as they
    // are, and steps 16 to 19 flip the lowest bit of bytes 0 to 3.
    for (size_t i = 0; i < std::max(n, length); ++i) {
        const uint8_t c = static_cast<uint8_t>(password[i % length]);
        const unsigned s = static_cast<unsigned>(((i / n) * 3) % 8);
        out[i % n] ^= (s == 0) ? c : 1;
    }
}

C_CHUNK_PASS::C_CHUNK_PASS(const S_PASS_LAYOUT& layout, const uint8_t* bytes)
    : C_CHUNK(CHUNK_ROLE_PASSWORD, bytes, layout.size), layout_(layout) {}

C_CHUNK_PASS::C_CHUNK_PASS(const S_PASS_LAYOUT& layout)
    : C_CHUNK(layout.type, CHUNK_ROLE_PASSWORD, layout.size), layout_(layout) {}

C_CHUNK_PASS::~C_CHUNK_PASS() { wipe(password_key_); }

std::span<const CHUNK_RANGE> C_CHUNK_PASS::encrypted_ranges() const { return layout_.parts; }

// The DES layout has no length field, marked by -1, and its key is 8 bytes long.
uint32_t C_CHUNK_PASS::stored_key_length() const {
    return layout_.key_length_offset < 0 ? 8u : load_le16(data() + layout_.key_length_offset);
}

uint16_t C_CHUNK_PASS::stored_encryption_type() const {
    return type() == CHUNK_PASS_NATIVE ? load_le16(data() + k_native_type_offset) : 0;
}

// Works on locked chunks too, as it reads only unencrypted fields. Other methods copy
// stored_key_length() bytes from the key field and rely on the bound enforced here.
VOLUME_ERROR C_CHUNK_PASS::check_content() const {
    const uint32_t n = stored_key_length();
    switch (type()) {
        case CHUNK_PASS_TDES: return (n == 16 || n == 24) ? VE_SUCCESS : VE_DAMAGED;
        case CHUNK_PASS_NATIVE:
            // The password key is as long as the stored key, and the cipher keys itself from
            // its own key size: the two must be the same.
            if (n < 1 || n > layout_.key_field) return VE_DAMAGED;
            return n == key_bytes_for_type(load_le16(data() + k_native_type_offset)) ? VE_SUCCESS : VE_DAMAGED;
        default: return (n >= 1 && n <= layout_.key_field) ? VE_SUCCESS : VE_DAMAGED;
    }
}

// This is the length of the key made from the password, not of the stored volume key. DES takes 16
// bytes because crypt_password_part() hands over two halves of 8.
uint32_t C_CHUNK_PASS::password_key_length() const {
    switch (type()) {
        case CHUNK_PASS_DES: return 16;
        case CHUNK_PASS_BF: return 56;
        case CHUNK_PASS_TDES: return 24;
        default: return stored_key_length();
    }
}

VOLUME_ERROR C_CHUNK_PASS::derive_password_key(const char* password, std::vector<uint8_t>* out,
                                               C_PASSWORD_KEYS* keys) const {
    const uint32_t n = password_key_length();
    C_PASSWORD_KEYS::METHOD method = C_PASSWORD_KEYS::md5;
    const C_CHUNK_SALT* salt = nullptr;
    if (type() != CHUNK_PASS_DES) {
        const C_HEADER_IMAGE* header = owner();
        if (header == nullptr || !header->has_image()) return VE_INTERNAL;
        if (header->fixed().header_version.get() == HEADER_VERSION_200) {
            method = C_PASSWORD_KEYS::chain_200;
        } else {
            // The newest salt counts, so appending one with a different salt changes the key for
            // the non-DES password chunks in this header. The cast relies on chunks of this type
            // being C_CHUNK_SALT objects.
            salt = static_cast<const C_CHUNK_SALT*>(header->newest_of_type(CHUNK_SALT));
            if (salt == nullptr) return VE_DAMAGED;
            method = C_PASSWORD_KEYS::pbkdf2;
        }
    }
    const std::span<const uint8_t> salt_bytes =
        salt ? std::span<const uint8_t>(salt->salt(), salt->salt_length()) : std::span<const uint8_t>();
    const uint32_t iterations = salt ? salt->iterations() : 0;
    // A header can hold several password chunks, and the same password gives the same key wherever
    // method, length, salt and iterations agree, so PBKDF2 need not run again for them.
    if (keys) {
        if (const std::vector<uint8_t>* known = keys->find(method, n, salt_bytes, iterations)) {
            *out = *known;
            return VE_SUCCESS;
        }
    }
    out->assign(n, 0);
    switch (method) {
        case C_PASSWORD_KEYS::md5: crunch_password_200(out->data(), password); break;
        case C_PASSWORD_KEYS::chain_200: derive_key_200(out->data(), n, password); break;
        case C_PASSWORD_KEYS::pbkdf2:
            ++g_derivations;
            if (!PBKDF2(out->data(), n, password, salt_bytes.data(), salt_bytes.size(), iterations)) return VE_INTERNAL;
            break;
    }
    if (keys) keys->keep(method, salt_bytes, iterations, *out);
    return VE_SUCCESS;
}

// The pointer is to the start of the whole chunk, not of the encrypted part, because the native
// type also reads its cipher number from the unencrypted bytes in front.
void C_CHUNK_PASS::crypt_password_part(bool encrypt, uint8_t* chunk, const std::vector<uint8_t>& key) const {
    uint8_t* p = chunk + layout_.parts[0].begin;
    const uint32_t length = layout_.parts[0].end - layout_.parts[0].begin;
    switch (type()) {
        case CHUNK_PASS_DES: exp_header_des_crypt(encrypt, p, length, key.data(), key.data() + 8); break;
        case CHUNK_PASS_BF: exp_header_bf_crypt(encrypt, p, length, key.data(), 56); break;
        case CHUNK_PASS_TDES: exp_header_tdes_crypt(encrypt, p, length, key.data(), 24); break;
        default:
            exp_header_native_crypt(encrypt, p, length, key.data(), static_cast<uint32_t>(key.size()),
                                    load_le16(chunk + k_native_type_offset));
            break;
    }
}

// The key may point into the same buffer: it lies in the first part, which this call leaves alone
// while it works on the second.
void C_CHUNK_PASS::crypt_policy_part(bool encrypt, uint8_t* chunk, const uint8_t* key, uint32_t key_length) const {
    uint8_t* p = chunk + layout_.parts[1].begin;
    const uint32_t length = layout_.parts[1].end - layout_.parts[1].begin;
    switch (type()) {
        case CHUNK_PASS_DES: exp_header_des_crypt(encrypt, p, length, key, nullptr); break;
        case CHUNK_PASS_BF: exp_header_bf_crypt(encrypt, p, length, key, key_length); break;
        case CHUNK_PASS_TDES: exp_header_tdes_crypt(encrypt, p, length, key, key_length); break;
        default:
            exp_header_native_crypt(encrypt, p, length, key, key_length, load_le16(chunk + k_native_type_offset));
            break;
    }
}

void C_CHUNK_PASS::set_password_key(std::vector<uint8_t> key) {
    wipe(password_key_);
    password_key_ = std::move(key);
}

// The chunk must be locked, since decrypting plain bytes would only spoil the check text. All work
// is done on a copy, so a wrong password leaves the chunk as it was.
VOLUME_ERROR C_CHUNK_PASS::unlock_with_key(std::vector<uint8_t> password_key) {
    std::vector<uint8_t> copy(data(), data() + size());
    crypt_password_part(false, copy.data(), password_key);
    if (CRYPTO_memcmp(copy.data() + layout_.check_offset, check_text(layout_), layout_.check_length) != 0) {
        wipe(copy);
        wipe(password_key);
        return VE_WRONG_PASSWORD;
    }
    // This has to follow the first part, because the volume key that opens the policy has only
    // just been decrypted there.
    crypt_policy_part(false, copy.data(), copy.data() + layout_.key_offset, stored_key_length());
    set_password_key(std::move(password_key));
    std::vector<uint8_t>& mine = bytes();
    wipe(mine);
    mine = std::move(copy);
    set_unlocked(true);
    return VE_SUCCESS;
}

VOLUME_ERROR C_CHUNK_PASS::unlock(const char* password, C_PASSWORD_KEYS* keys) {
    if (!password_valid(password)) return VE_PASSWORD_INVALID;
    std::vector<uint8_t> key;
    const VOLUME_ERROR derived = derive_password_key(password, &key, keys);
    if (derived != VE_SUCCESS) {
        wipe(key);
        return derived;
    }
    // The bytes are already plain and cannot be decrypted as a test, so the password is checked by
    // comparing its key with the one kept from unlocking.
    if (is_unlocked()) {
        const bool same = key.size() == password_key_.size() &&
                          CRYPTO_memcmp(key.data(), password_key_.data(), key.size()) == 0;
        wipe(key);
        if (!same) return VE_WRONG_PASSWORD;
    } else {
        const VOLUME_ERROR result = unlock_with_key(std::move(key));
        if (result != VE_SUCCESS) return result;
    }
    password_given_ = true;
    return VE_SUCCESS;
}

// On entry *length is the room in out, on return the bytes given: with 56 offered and a 16-byte
// key it becomes 16. A null out asks for the length alone. unlock_with_key() and reset_password()
// do not set password_given_, so a chunk can be unlocked and still refuse its key here.
VOLUME_ERROR C_CHUNK_PASS::get_key(uint8_t* out, uint32_t* length) const {
    if (!password_given_) return VE_BAD_ACTIVCARD_RESPONSE;
    if (!is_unlocked()) return VE_WRONG_PASSWORD;
    const uint32_t n = std::min(*length, stored_key_length());
    if (out) std::memcpy(out, data() + layout_.key_offset, n);
    *length = n;
    return VE_SUCCESS;
}

VOLUME_ERROR C_CHUNK_PASS::change_password(const char* password) {
    if (!password_given_) return VE_BAD_ACTIVCARD_RESPONSE;
    if (!is_unlocked()) return VE_WRONG_PASSWORD;
    if (!password_valid(password)) return VE_PASSWORD_INVALID;
    std::vector<uint8_t> key;
    // No key store is passed, because one filled for the old password would return the old key.
    const VOLUME_ERROR derived = derive_password_key(password, &key);
    if (derived != VE_SUCCESS) {
        wipe(key);
        return derived;
    }
    // The volume key and the data encrypted with it stay the same. Only the key that
    // encrypt_for_write() will use for the first part is replaced, so the new password reaches the
    // disk with the next header write.
    set_password_key(std::move(key));
    store_le32(policy(), current_stamp());
    mark_changed();
    return VE_SUCCESS;
}

// Needs the volume key instead of the old password. On a locked chunk the policy is still
// encrypted with that key, so only the right key makes it readable again.
VOLUME_ERROR C_CHUNK_PASS::reset_password(const char* password, const uint8_t* key, uint32_t key_length) {
    if (!password_valid(password)) return VE_PASSWORD_INVALID;
    // The key length is checked before anything changes.
    const uint32_t stored = stored_key_length();
    if (key == nullptr || key_length < stored || (type() == CHUNK_PASS_DES && key_length < 8)) return VE_INTERNAL;
    std::vector<uint8_t> new_key;
    const VOLUME_ERROR derived = derive_password_key(password, &new_key);
    if (derived != VE_SUCCESS) {
        wipe(new_key);
        return derived;
    }

    const bool was_unlocked = is_unlocked();
    std::vector<uint8_t> before;
    if (!was_unlocked) before.assign(data(), data() + size());

    std::memcpy(data() + layout_.check_offset, check_text(layout_), layout_.check_length);
    // Clearing the whole field first keeps remains of the old contents from staying behind a key
    // shorter than the field.
    std::memset(data() + layout_.key_offset, 0, layout_.key_field);
    std::memcpy(data() + layout_.key_offset, key, stored);

    VOLUME_ERROR result = VE_SUCCESS;
    if (was_unlocked) {
        set_password_key(std::move(new_key));
        store_le32(policy(), current_stamp());
    } else {
        // The first part is encrypted with the new key so that unlock_with_key() can open both
        // parts in the usual way; the second part is still ciphertext at this point.
        crypt_password_part(true, data(), new_key);
        result = unlock_with_key(std::move(new_key));
        if (result != VE_SUCCESS) {
            // cannot happen with the check text just written; keep the chunk as it was
            std::memcpy(data(), before.data(), before.size());
        }
    }
    wipe(before);
    if (result == VE_SUCCESS) mark_changed();
    return result;
}

VOLUME_ERROR C_CHUNK_PASS::init_new(const char* password, const uint8_t* key, uint32_t key_length,
                                    uint16_t encryption_type) {
    if (!password_valid(password)) return VE_PASSWORD_INVALID;
    if (type() == CHUNK_PASS_DES ? key_length != 8
                                 : (type() == CHUNK_PASS_TDES ? (key_length != 16 && key_length != 24)
                                                              : (key_length == 0 || key_length > layout_.key_field)))
        return VE_INTERNAL;
    // The length and cipher number go in before the derivation, since for the native type the
    // password key's length is read back from the chunk.
    if (layout_.key_length_offset >= 0) store_le16(data() + layout_.key_length_offset, static_cast<uint16_t>(key_length));
    if (type() == CHUNK_PASS_NATIVE) store_le16(data() + k_native_type_offset, encryption_type);
    std::vector<uint8_t> password_key;
    const VOLUME_ERROR derived = derive_password_key(password, &password_key);
    if (derived != VE_SUCCESS) {
        wipe(password_key);
        return derived;
    }
    std::memcpy(data() + layout_.check_offset, check_text(layout_), layout_.check_length);
    std::memcpy(data() + layout_.key_offset, key, key_length);
    store_le32(policy(), current_stamp());
    // A new chunk accepts passwords of 1 to 255 characters until the policy is changed.
    policy()[8] = 1;
    policy()[9] = 255;
    set_password_key(std::move(password_key));
    set_unlocked(true);
    password_given_ = true;
    mark_changed();
    return VE_SUCCESS;
}

// The buffer must hold the plain chunk. The volume key is taken from the chunk's own bytes, not
// from the buffer, so it stays usable whatever has been encrypted there, and the chunk itself
// remains unlocked.
void C_CHUNK_PASS::encrypt_for_write(uint8_t* buffer) const {
    crypt_policy_part(true, buffer, data() + layout_.key_offset, stored_key_length());
    crypt_password_part(true, buffer, password_key_);
}

STAMP C_CHUNK_PASS::password_stamp() const { return policy_readable() ? load_le32(policy()) : 0; }

// As with the other policy setters, a call while the policy is unreadable does nothing and reports
// nothing. The getters then return a default, so a 0 may also mean that the chunk is locked.
void C_CHUNK_PASS::password_change_days(uint16_t days) {
    if (!policy_readable()) return;
    store_le16(policy() + 4, days);
    mark_changed();
}
uint16_t C_CHUNK_PASS::password_change_days() const { return policy_readable() ? load_le16(policy() + 4) : 0; }

void C_CHUNK_PASS::password_grace_days(uint16_t days) {
    if (!policy_readable()) return;
    store_le16(policy() + 6, days);
    mark_changed();
}
uint16_t C_CHUNK_PASS::password_grace_days() const { return policy_readable() ? load_le16(policy() + 6) : 0; }

void C_CHUNK_PASS::min_password_length(uint8_t length) {
    if (!policy_readable() || length == 0) return;
    policy()[8] = length;
    // The two limits push each other so that the minimum never passes the maximum: setting a
    // minimum of 12 where the maximum is 8 raises the maximum to 12.
    if (policy()[9] < length) policy()[9] = length;
    mark_changed();
}
uint8_t C_CHUNK_PASS::min_password_length() const { return policy_readable() ? policy()[8] : 1; }

void C_CHUNK_PASS::max_password_length(uint8_t length) {
    if (!policy_readable() || length == 0) return;
    policy()[9] = length;
    // The same rule from the other side: a maximum of 6 lowers a minimum of 10 to 6.
    if (policy()[8] > length) policy()[8] = length;
    mark_changed();
}
uint8_t C_CHUNK_PASS::max_password_length() const { return policy_readable() ? policy()[9] : 255; }
