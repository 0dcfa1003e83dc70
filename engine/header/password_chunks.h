// Password chunks: the volume key kept encrypted under a key derived from the password,
// together with the password policy (stamp of the last setting, change and grace days,
// minimum and maximum length).
//
// While a chunk is locked its bytes are those of the file and go back unchanged; once
// unlocked they are plain and are encrypted afresh whenever the chunk is written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/header/chunks.h"
#include "engine/common/stamp.h"

// Byte places of one password-chunk kind.
struct S_PASS_LAYOUT {
    uint16_t type;
    uint16_t size;
    uint16_t check_offset;      // check text
    uint16_t check_length;      // 8 (short text) or 16 (long text)
    uint16_t key_offset;        // volume key field
    uint16_t key_field;         // its size
    int16_t key_length_offset;  // u16 stored key length, -1 when the kind has none (8 bytes)
    CHUNK_RANGE parts[2];       // [0] under the password key, [1] under the volume key
    uint16_t stamp_offset;      // u32 STAMP, then u16 change days, u16 grace days, u8 min, u8 max
};

// Keys derived from one password while the chunks of a header try it. The derivation is
// slow on purpose, and every chunk of a header derives with the same salt, iteration count
// and key length: it runs once for each such set however many chunks share it. Wiped when
// it goes.
class C_PASSWORD_KEYS {
public:
    C_PASSWORD_KEYS() = default;
    ~C_PASSWORD_KEYS();
    C_PASSWORD_KEYS(const C_PASSWORD_KEYS&) = delete;
    C_PASSWORD_KEYS& operator=(const C_PASSWORD_KEYS&) = delete;

    // How a key is derived: the MD5 of the password, the MD5 chain of 0x200 headers, or
    // PBKDF2 over a salt.
    enum METHOD : int { md5, chain_200, pbkdf2 };

    // The key kept for these inputs, or none.
    const std::vector<uint8_t>* find(METHOD method, uint32_t length, std::span<const uint8_t> salt,
                                     uint32_t iterations) const;
    void keep(METHOD method, std::span<const uint8_t> salt, uint32_t iterations, const std::vector<uint8_t>& key);
    // Derivations run so far.
    size_t derived() const { return keys_.size(); }

private:
    struct S_KEY {
        METHOD method;
        uint32_t iterations;
        std::vector<uint8_t> salt;
        std::vector<uint8_t> key;
    };
    std::vector<S_KEY> keys_;
};

class C_CHUNK_PASS : public C_CHUNK {
public:
    ~C_CHUNK_PASS() override;

    std::span<const CHUNK_RANGE> encrypted_ranges() const override;
    VOLUME_ERROR check_content() const override;

    // 0, 141 (password not valid), 142 (wrong password), 121 (no salt to derive with).
    // Callers that try one password on several chunks pass the same keys to each, so
    // that the key is derived once.
    VOLUME_ERROR unlock(const char* password, C_PASSWORD_KEYS* keys = nullptr);
    // Copies min(*length, stored key length) key bytes to out (when given) and sets *length.
    // 150 without a password given, 142 while locked.
    VOLUME_ERROR get_key(uint8_t* out, uint32_t* length) const;
    // The administrator's reset: a new password over a given volume key.
    VOLUME_ERROR reset_password(const char* password, const uint8_t* key, uint32_t key_length);
    VOLUME_ERROR change_password(const char* password);

    // A chunk of a new volume, appended to its header first (the salt chunk must already be
    // there for a 0x300 header): unlocked, password given, changed.
    VOLUME_ERROR init_new(const char* password, const uint8_t* key, uint32_t key_length, uint16_t encryption_type);

    STAMP password_stamp() const;
    void password_change_days(uint16_t days);
    uint16_t password_change_days() const;
    void password_grace_days(uint16_t days);
    uint16_t password_grace_days() const;
    void min_password_length(uint8_t length);
    uint8_t min_password_length() const;
    void max_password_length(uint8_t length);
    uint8_t max_password_length() const;

    // The challenge-and-response keys of old tokens: this system keeps none.
    void clear_activ_keys() {}
    VOLUME_ERROR add_activ_key(const void* /*key*/) { return VE_SUCCESS; }
    int activ_key_count() const { return 0; }
    int max_activ_key_count() const { return 0; }
    const void* activ_key(int /*index*/) const { return nullptr; }

    bool password_given() const { return password_given_; }
    // Bytes of the volume key stored in the chunk (readable while locked).
    uint32_t stored_key_length() const;
    // The volume's encryption type recorded in a type-14 chunk (readable while locked); 0
    // for the kinds that record none.
    uint16_t stored_encryption_type() const;
    const S_PASS_LAYOUT& layout() const { return layout_; }

protected:
    C_CHUNK_PASS(const S_PASS_LAYOUT& layout, const uint8_t* bytes);
    explicit C_CHUNK_PASS(const S_PASS_LAYOUT& layout);

    void encrypt_for_write(uint8_t* buffer) const override;

private:
    uint32_t password_key_length() const;
    VOLUME_ERROR derive_password_key(const char* password, std::vector<uint8_t>* out,
                                     C_PASSWORD_KEYS* keys = nullptr) const;
    void crypt_password_part(bool encrypt, uint8_t* chunk, const std::vector<uint8_t>& password_key) const;
    void crypt_policy_part(bool encrypt, uint8_t* chunk, const uint8_t* volume_key, uint32_t key_length) const;
    // Step 3 of unlock on a locked chunk: decrypt a copy, check it, take it.
    VOLUME_ERROR unlock_with_key(std::vector<uint8_t> password_key);
    void set_password_key(std::vector<uint8_t> key);
    bool policy_readable() const { return is_unlocked() && password_given_; }
    uint8_t* policy() { return data() + layout_.stamp_offset; }
    const uint8_t* policy() const { return data() + layout_.stamp_offset; }

    const S_PASS_LAYOUT& layout_;
    std::vector<uint8_t> password_key_;
    bool password_given_ = false;
};

extern const S_PASS_LAYOUT k_layout_pass_des;
extern const S_PASS_LAYOUT k_layout_pass_bf;
extern const S_PASS_LAYOUT k_layout_pass_tdes;
extern const S_PASS_LAYOUT k_layout_pass_native;

template <uint16_t TYPE, uint16_t SIZE, const S_PASS_LAYOUT& LAYOUT>
class C_CHUNK_PASS_OF : public C_CHUNK_PASS {
public:
    static constexpr uint16_t k_type = TYPE;
    static constexpr uint16_t k_size = SIZE;
    explicit C_CHUNK_PASS_OF(const uint8_t* bytes) : C_CHUNK_PASS(LAYOUT, bytes) {}
    C_CHUNK_PASS_OF() : C_CHUNK_PASS(LAYOUT) {}
};

// Type 9: DES, the 0x200 era; the password key is always the MD5 of the password.
using C_CHUNK_PASS_DES = C_CHUNK_PASS_OF<CHUNK_PASS_DES, 80, k_layout_pass_des>;
// Type 12: Blowfish, a 56-byte password key, volume key up to 56 bytes.
using C_CHUNK_PASS_BF = C_CHUNK_PASS_OF<CHUNK_PASS_BF, 136, k_layout_pass_bf>;
// Type 13: Triple-DES, a 24-byte password key, volume key of 16 or 24 bytes.
using C_CHUNK_PASS_TDES = C_CHUNK_PASS_OF<CHUNK_PASS_TDES, 104, k_layout_pass_tdes>;
// Type 14: the volume's own cipher, a password key as long as the volume key (up to 32).
using C_CHUNK_PASS_NATIVE = C_CHUNK_PASS_OF<CHUNK_PASS_NATIVE, 128, k_layout_pass_native>;

// The slow derivations (PBKDF2 over a salt) this process has run, to see what an open
// costs.
uint64_t password_key_derivations();

// The key derivation of 0x200 headers: an MD5 chain of n bytes with the password's
// characters folded in.
void derive_key_200(uint8_t* out, size_t n, const char* password);
