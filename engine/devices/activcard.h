// Challenge and response of the ActivCard hardware token: the token answers a numeric
// challenge with DES under a key it shares with the system.
#pragma once

#include <cstddef>
#include <cstdint>

// The DES key of one token (two 32-bit words as stored; parity bits are ignored).
struct S_ACTIV_KEY {
    uint8_t bytes[8];
};
static_assert(sizeof(S_ACTIV_KEY) == 8);

constexpr size_t ACTIVCARD_CHALLENGE_DIGITS = 8;
constexpr size_t ACTIVCARD_RESPONSE_BYTES = 4;
// Room for the display text of count digits: the digits last first with a blank after
// every fourth (none at the end), and a zero.
constexpr size_t activcard_display_size(size_t count) { return count + (count + 3) / 4; }
constexpr size_t ACTIVCARD_DISPLAY_SIZE = activcard_display_size(ACTIVCARD_CHALLENGE_DIGITS);
static_assert(ACTIVCARD_DISPLAY_SIZE == 10);

// Draws count random decimal digit characters from the cryptographic generator and their
// display text (display holds activcard_display_size(count)). False, with nothing usable,
// when the generator fails.
bool activcard_make_challenge(char* digits, char* display, size_t count = ACTIVCARD_CHALLENGE_DIGITS);

// Packs the first 2 * count decimal digits of a typed response two to a byte, the last
// pair first; every other character is skipped. False when the text has too few digits.
bool activcard_digits_to_bytes(uint8_t* out, const char* typed, size_t count = ACTIVCARD_RESPONSE_BYTES);

// The token's answer to an 8-character challenge under a key: DES of the challenge with
// every half-byte above 9 reduced by 10.
void activcard_expected_answer(const S_ACTIV_KEY& key, const char* challenge, uint8_t answer[8]);

// True when the response bytes equal the last four bytes of the key's answer.
bool activcard_check_response(const S_ACTIV_KEY& key, const char* challenge, size_t challenge_length,
                              const uint8_t* response, size_t response_length);

// One DES block in ECB mode, the check's own implementation.
void activcard_des_encrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]);
