/*
 * Forwards to the cipher library through a context that the object owns, allocated by the first
 * set_key and reused for later keys. Until then encrypt and decrypt return false.
 */
#include "engine/volume/volume_sectors.h"

#include <new>

#include "ciphers/sector_cipher.h"

static_assert(KEY_MATERIAL_BYTES == 128);
// The cipher library's results are handed on as result codes.
static_assert(SECTOR_KEY_OK == VE_SUCCESS && SECTOR_KEY_UNSUPPORTED == VE_UNSUPPORTED_ENCRYPTION &&
              SECTOR_KEY_WRONG == VE_WRONG_PASSWORD);

C_VOLUME_SECTORS::C_VOLUME_SECTORS() = default;

C_VOLUME_SECTORS::~C_VOLUME_SECTORS() {
    if (!ctx_) return;
    // The wipe has to come before the delete: afterwards the memory with the key schedule is no
    // longer ours to clear.
    volume_key_wipe(ctx_);
    delete ctx_;
}

VOLUME_ERROR C_VOLUME_SECTORS::set_key(uint32_t encryption_type, const uint8_t key_material[128]) {
    if (!ctx_) ctx_ = new (std::nothrow) VOLUME_KEY_CONTEXT;
    if (!ctx_) return VE_OUT_OF_MEMORY;
    return volume_key_set(ctx_, encryption_type, key_material);
}

bool C_VOLUME_SECTORS::encrypt(uint8_t* sectors, size_t count, uint32_t first_sector) const {
    return ctx_ && sectors_crypt(ctx_, 1, sectors, count, first_sector);
}

bool C_VOLUME_SECTORS::decrypt(uint8_t* sectors, size_t count, uint32_t first_sector) const {
    return ctx_ && sectors_crypt(ctx_, 0, sectors, count, first_sector);
}
