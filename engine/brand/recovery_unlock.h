// Administrator recovery on a volume header: unlocking the administrator chunk (type 17)
// and the old coded chunk (type 10) with the administrator's data, and making the
// administrator chunk of a new volume under the library's brand.
//
// The administrator data handed to C_HEADER::decrypt_by_backdoor is one of:
//   null                          ask for the passphrase (and, for a coded chunk, offer
//                                 the challenge and response with the user);
//   a non-empty text              the passphrase;
//   "" then 1 then 512 bytes      the administrator's secret (as read from a card);
//   "" then 2 then 512 bytes      the volume's shared secret itself;
//   "" then 16 bytes              (coded chunk) the session key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/brand/brand_file.h"
#include "engine/brand/volume_brand.h"
#include "engine/header/chunks.h"
#include "engine/common/result_codes.h"

constexpr size_t ADMIN_PASSPHRASE_MAX = 1023;
constexpr uint8_t ADMIN_DATA_SECRET = 1;
constexpr uint8_t ADMIN_DATA_SHARED = 2;
constexpr size_t ADMIN_DATA_SIZE = 2 + BRAND_SECRET_SIZE;
constexpr size_t CODED_RESPONSE_MAX = 63;

constexpr char CODED_RETRY_QUESTION[] =
    "The volume could not be unlocked.  The challenge or response was probably transferred incorrectly.  Do you "
    "want to try again?";

// The unlock C_HEADER calls for a recovery chunk: the key (the shared secret, at most 512
// bytes, or the 16-byte session key) into key, its length into *key_length (which holds
// the room on entry).
VOLUME_ERROR recovery_unlock(const C_CHUNK& chunk, const void* admin_data, uint8_t* key, uint32_t* key_length);

// The administrator chunk of a new volume: its public value, the brand's record and a
// check block encrypted under the shared secret.
VOLUME_ERROR make_admin_chunk(const C_BRAND_FILE& brand, const uint8_t* volume_public, const uint8_t* volume_shared,
                              std::unique_ptr<C_CHUNK>* chunk);

// A brand file as the brand new volumes are made under.
class C_FILE_VOLUME_BRAND final : public C_VOLUME_BRAND {
public:
    explicit C_FILE_VOLUME_BRAND(const C_BRAND_FILE& brand) : brand_(brand) {}
    bool loaded() const override { return brand_.is_loaded(); }
    VOLUME_ERROR make_volume_key(uint8_t* volume_public, uint8_t* volume_shared) override;
    VOLUME_ERROR make_admin_chunk(const uint8_t* volume_public, const uint8_t* volume_shared,
                                  std::unique_ptr<C_CHUNK>* chunk) override;

private:
    const C_BRAND_FILE& brand_;
};
