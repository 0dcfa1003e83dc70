/*
 * Feeds extra seed material into OpenSSL's generator and draws keys and GUIDs from it. Both kinds
 * of output pass through get_random_key, so a generator failure reaches the caller as VE_INTERNAL.
 * The seeding loop itself draws a GUID each round and mixes it and its digest back in.
 */
#include "engine/keys/random_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "engine/keys/digest.h"

void begin_random_data_collection() {
    for (int round = 0; round < 5; ++round) {
        const auto ticks = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        RAND_seed(&ticks, sizeof ticks);
        uint8_t guid[16];
        if (make_guid(guid) == VE_SUCCESS) {
            RAND_seed(guid, sizeof guid);
            uint8_t digest[16];
            hash_buffer(digest, sizeof digest, guid, sizeof guid);
            RAND_seed(digest, sizeof digest);
            OPENSSL_cleanse(digest, sizeof digest);
        }
        OPENSSL_cleanse(guid, sizeof guid);
    }
}

void submit_random_data(uint32_t value) { RAND_seed(&value, sizeof value); }

void submit_random_from_screen() { RAND_poll(); }

VOLUME_ERROR get_random_key(void* out, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(out);
    for (size_t done = 0; done < length;) {
        // RAND_bytes takes an int, so longer requests go in pieces of at most INT_MAX bytes; a
        // zero length succeeds without a call.
        const size_t take = std::min<size_t>(length - done, INT_MAX);
        if (RAND_bytes(p + done, static_cast<int>(take)) != 1) {
            OPENSSL_cleanse(out, length);
            return VE_INTERNAL;
        }
        done += take;
    }
    return VE_SUCCESS;
}

void end_random_data_collection() {}

VOLUME_ERROR make_guid(uint8_t guid[16]) {
    const VOLUME_ERROR result = get_random_key(guid, 16);
    if (result != VE_SUCCESS) return result;
    // Keeps the low four random bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
    guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);  // version 4 (Data3 is stored little-endian)
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);  // variant
    return VE_SUCCESS;
}
