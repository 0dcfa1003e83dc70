/*
 * Keeps a volume's cipher context in locked memory and passes keying, sector work and locking on
 * to the cipher functions. The calls share that one state: set_key() has to succeed before sectors
 * are crypted, and lock() and unlock() work through a scratch VOLUME_LOCK beside the context. If
 * the allocation failed, set_key() reports it and has_cipher() stays false.
 */
#include "drivers/common/volume_keys.h"

#include <cstring>
#include <openssl/crypto.h>

#include "ciphers/sector_cipher.h"
#include "drivers/common/locked_memory.h"

struct C_VOLUME_KEYS::STATE {
    VOLUME_KEY_CONTEXT context;
    VOLUME_LOCK lock;  // working copy during a lock or unlock
};

C_VOLUME_KEYS::C_VOLUME_KEYS() : state_(static_cast<STATE*>(locked_alloc(sizeof(STATE)))) {
    // No constructor runs on this memory; the zeroes leave routine null, which has_cipher() reads
    // as not keyed.
    if (state_) std::memset(state_, 0, sizeof(STATE));
}

C_VOLUME_KEYS::~C_VOLUME_KEYS() { locked_free(state_, sizeof(STATE)); }

VOLUME_ERROR C_VOLUME_KEYS::set_key(uint32_t encryption_type, const uint8_t* key_material) {
    if (!state_) return VE_OUT_OF_MEMORY;
    return volume_key_set(&state_->context, encryption_type, key_material);
}

bool C_VOLUME_KEYS::has_cipher() const { return state_ && state_->context.routine != nullptr; }

void C_VOLUME_KEYS::crypt_sectors(bool encrypt, uint8_t* data, size_t sectors, uint32_t first_sector) {
    sectors_crypt(&state_->context, encrypt ? 1 : 0, data, sectors, first_sector);
}

bool C_VOLUME_KEYS::shared_crypt() const {
    if (!has_cipher()) return false;
    switch (state_->context.encryption_type) {
    case ET_DES:
    case ET_DES40:
    case ET_BLOWFISH128:
    case ET_BLOWFISH448:
    case ET_BLOWFISH32:
    case ET_BLOWFISH48:
    case ET_TDES128:
    case ET_TDES168:
    case ET_TWOFISH128:
    case ET_TWOFISH256:
        return true;
    default:
        // AES runs at memory speed on one thread; the scrambler keeps its chaining in the
        // key state, so two sectors of it must never run at once.
        return false;
    }
}

bool C_VOLUME_KEYS::concurrent_crypt() const {
    if (!has_cipher()) return false;
    const uint32_t type = state_->context.encryption_type;
    // Wider than shared_crypt(): AES gives true here and false there, since its threads may
    // overlap but gain little by it.
    return type != ET_FAST && type != ET_FAKE_FAST;
}

void C_VOLUME_KEYS::lock(uint8_t lock_field[8]) {
    VOLUME_LOCK& l = state_->lock;
    std::memcpy(l.field, lock_field, sizeof l.field);
    l.locked = 0;
    volume_lock(has_cipher() ? &state_->context : nullptr, &l);
    std::memcpy(lock_field, l.field, sizeof l.field);
    // The key came in through this copy, so the copy is wiped before the call returns.
    OPENSSL_cleanse(&l, sizeof l);
}

bool C_VOLUME_KEYS::unlock(uint8_t lock_field[8], const uint8_t key[8]) {
    VOLUME_LOCK& l = state_->lock;
    std::memcpy(l.field, lock_field, sizeof l.field);
    l.locked = 1;
    const bool match = volume_unlock(&state_->context, &l, key) == VE_SUCCESS;
    // Copied back on a match alone, so after a wrong key lock_field still holds the marker for
    // another try.
    if (match) std::memcpy(lock_field, l.field, sizeof l.field);
    OPENSSL_cleanse(&l, sizeof l);
    return match;
}

void C_VOLUME_KEYS::wipe() {
    if (state_) volume_key_wipe(&state_->context);
}
