// The Diffie-Hellman groups of administrator recovery: the MODP groups a brand names
// (2, 5, 14, 16; generator 2; values as 512-byte little-endian numbers) and the 128-bit
// group of the old coded-unlock scheme (generator 3; values as 16-byte little-endian
// numbers), with the arithmetic of the coded-unlock values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/brand/bignum.h"

constexpr size_t DH_VALUE_SIZE = 512;
constexpr size_t CODED_VALUE_SIZE = 16;
constexpr uint16_t CODED_GENERATOR = 3;

// 1 for the groups 2, 5, 14 and 16.
bool dh_group_known(uint32_t group);
// The group's prime and generator; null for any other group number.
const C_BIGNUM* dh_group_prime(uint32_t group);
const C_BIGNUM* dh_group_generator(uint32_t group);
// A public value the group accepts: 2 to p - 2. 0, 1 and p - 1 would make the shared
// secret one of three known numbers whatever the secret.
bool dh_public_in_range(uint32_t group, const C_BIGNUM& value);
bool dh_public_in_range(uint32_t group, const uint8_t value[DH_VALUE_SIZE]);

// The coded-unlock group: generator and the 16 little-endian bytes of the prime.
void get_base_and_prime(uint16_t* generator, uint8_t prime[CODED_VALUE_SIZE]);
// MD5 of the passphrase read as a little-endian number x; the secret is (x mod (p - 2)) + 1.
void hash_passphrase_to_admin_secret(uint8_t out[CODED_VALUE_SIZE], const uint8_t prime[CODED_VALUE_SIZE],
                                     const char* passphrase);
// generator^secret mod prime.
void compute_public_from_secret(uint8_t out[CODED_VALUE_SIZE], const uint8_t secret[CODED_VALUE_SIZE],
                                uint16_t generator, const uint8_t prime[CODED_VALUE_SIZE]);
// other^secret mod prime.
void compute_session_key(uint8_t out[CODED_VALUE_SIZE], const uint8_t other_public[CODED_VALUE_SIZE],
                         const uint8_t secret[CODED_VALUE_SIZE], const uint8_t prime[CODED_VALUE_SIZE]);
