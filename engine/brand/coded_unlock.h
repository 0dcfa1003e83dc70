// The old coded-unlock scheme of administrator recovery: a 128-bit Diffie-Hellman group in
// which a user reads a challenge to the administrator, who answers with a response that
// unlocks the volume. The volume side makes challenges and reads responses; the
// administrator side needs the branded area of the library, which this system never
// brands, so its answer here is always 191.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/brand/dh_groups.h"
#include "engine/common/le.h"
#include "engine/common/result_codes.h"

constexpr size_t BRAND_DH_MARKER_SIZE = 16;
// How a branding tool finds the area in the library file. Chosen once.
constexpr uint8_t BRAND_DH_MARKER[BRAND_DH_MARKER_SIZE] = {'V', 'M', 'K', '-', 'B', 'R', 'A', 'N',
                                                           'D', '-', 'D', 'H', '-', 'A', 'R', 'E'};

struct S_BRAND_DH {
    uint8_t marker[BRAND_DH_MARKER_SIZE];
    vmk::le32 branded;
    uint8_t admin_public[CODED_VALUE_SIZE];
    uint8_t prime[CODED_VALUE_SIZE];
    vmk::le16 generator;
};
static_assert(sizeof(S_BRAND_DH) == 54);

// The library's area (an export of the library): unbranded.
extern "C" const S_BRAND_DH* brand_dh();

constexpr size_t CODED_CHALLENGE_TEXT_SIZE = 12 * 5;  // twelve "%04x " groups, the last blank a zero
constexpr size_t CODED_RESPONSE_TEXT_SIZE = 8 * 5;

// The volume side's state of one remote recovery: the DES key k of the challenge.
struct S_CODED_CHALLENGE {
    uint8_t k[8];
    char text[CODED_CHALLENGE_TEXT_SIZE];
    ~S_CODED_CHALLENGE();
};

// A challenge for the volume's public value V (16 bytes). 5 when no random bytes come.
VOLUME_ERROR make_coded_challenge(const uint8_t volume_public[CODED_VALUE_SIZE], S_CODED_CHALLENGE* challenge);
// The session key K from a typed response: "0x" and up to 32 of its characters without
// blanks and dashes as a hexadecimal number, DES-CBC-decrypted under k.
void read_coded_response(const S_CODED_CHALLENGE& challenge, const char* response, uint8_t key[CODED_VALUE_SIZE]);

// The administrator's side: the response text to a challenge, with the passphrase of the
// branded area. 191 unbranded, 142 for a passphrase that is not the area's, 7 for a
// challenge that is malformed or fails its sum (or an out text under 40 bytes).
VOLUME_ERROR coded_unlock_compute_response(char* out, size_t size, const char* challenge, const char* passphrase);
// The same against a given area.
VOLUME_ERROR coded_unlock_response_for(const S_BRAND_DH& area, char* out, size_t size, const char* challenge,
                                       const char* passphrase);
