/*
 * Keeps one volume's key block in memory from locked_alloc and masks the eight-byte lock field.
 * set_key fills the block and wipe zeroes it, which also turns has_cipher false again; lock and
 * unlock work on the caller's bytes alone and need no key.
 */
#include "drivers/nt/volume_keys.h"

#include <cstring>
#include <openssl/crypto.h>

#include "drivers/nt/locked_memory.h"

namespace {
constexpr uint32_t ENCRYPTION_NONE = 6;
constexpr uint8_t k_lock_marker[8] = {'V', 'm', 'k', 'L', 'o', 'c', 'k', '!'};
}  // namespace

struct C_VOLUME_KEYS::STATE {
    uint32_t type;
    bool keyed;
    uint8_t key[128];
};

C_VOLUME_KEYS::C_VOLUME_KEYS() : state_(static_cast<STATE*>(locked_alloc(sizeof(STATE)))) {
    if (state_) std::memset(state_, 0, sizeof(STATE));
}

C_VOLUME_KEYS::~C_VOLUME_KEYS() { locked_free(state_, sizeof(STATE)); }

VOLUME_ERROR C_VOLUME_KEYS::set_key(uint32_t encryption_type, const uint8_t* key_material) {
    wipe();
    // The old key is already wiped here, so a refused type leaves the object unkeyed; a failed
    // allocation gets the same answer.
    if (!state_ || encryption_type != ENCRYPTION_NONE) return VE_UNSUPPORTED_ENCRYPTION;
    state_->type = encryption_type;
    std::memcpy(state_->key, key_material, sizeof state_->key);
    state_->keyed = true;
    return VE_SUCCESS;
}

bool C_VOLUME_KEYS::has_cipher() const { return state_ && state_->keyed; }

void C_VOLUME_KEYS::crypt_sectors(bool, uint8_t*, size_t, uint32_t) {}

void C_VOLUME_KEYS::lock(uint8_t lock_field[8]) {
    for (int i = 0; i < 8; ++i) lock_field[i] = static_cast<uint8_t>(k_lock_marker[i] ^ lock_field[i]);
}

bool C_VOLUME_KEYS::unlock(uint8_t lock_field[8], const uint8_t key[8]) {
    uint8_t probe[8];
    // lock left marker XOR field, so only the same eight bytes give the marker back: 0x56 ^ 0x01 =
    // 0x57, then 0x57 ^ 0x01 = 0x56.
    for (int i = 0; i < 8; ++i) probe[i] = static_cast<uint8_t>(lock_field[i] ^ key[i]);
    const bool match = CRYPTO_memcmp(probe, k_lock_marker, 8) == 0;
    OPENSSL_cleanse(probe, sizeof probe);
    if (match) std::memcpy(lock_field, key, 8);
    return match;
}

void C_VOLUME_KEYS::wipe() {
    if (state_) OPENSSL_cleanse(state_, sizeof(STATE));
}
