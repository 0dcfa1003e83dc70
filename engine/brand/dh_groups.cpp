/*
 * Holds the primes of the Diffie-Hellman groups and does the arithmetic on public values and
 * secrets. The numbered groups sit in one table that dh_group_prime searches; the other dh_
 * functions rely on that search, so an unknown number gives null or false throughout. The
 * coded-unlock functions take their prime as bytes from the caller instead: a passphrase becomes a
 * secret, the secret a public value, and a secret with the other side's public value the session
 * key.
 */
#include "engine/brand/dh_groups.h"

#include <cstring>

#include <openssl/crypto.h>

#include "engine/keys/digest.h"

namespace {

// The MODP primes of RFC 2409 (group 2) and RFC 3526 (groups 5, 14, 16).
constexpr char k_modp_1024[] =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// The primes share their leading digits and part only towards the end, so cutting or extending one
// does not give another.
constexpr char k_modp_1536[] =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF";

constexpr char k_modp_2048[] =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

// 1,024 digits are 4,096 bits or 512 bytes: this prime fills DH_VALUE_SIZE completely, and a
// larger group would not fit.
constexpr char k_modp_4096[] =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";
constexpr char k_coded_prime[] = "0xFFFFFFFFFFFF000000000000000001BB";

struct GROUP {
    uint32_t number;
    C_BIGNUM prime;
};

// Built once, on first use, and never changed afterwards.
const GROUP* groups() {
    // A local static is initialised by the first call, once even with several threads, so the
    // table is also ready for static objects that use it during startup.
    static const GROUP table[] = {
        {2, C_BIGNUM(k_modp_1024)},
        {5, C_BIGNUM(k_modp_1536)},
        {14, C_BIGNUM(k_modp_2048)},
        {16, C_BIGNUM(k_modp_4096)},
    };
    return table;
}

const C_BIGNUM& coded_prime() {
    static const C_BIGNUM prime(k_coded_prime);
    return prime;
}

}  // namespace

bool dh_group_known(uint32_t group) { return dh_group_prime(group) != nullptr; }

const C_BIGNUM* dh_group_prime(uint32_t group) {
    // The 4 is the table's row count, which the pointer from groups() does not carry; change the
    // two together.
    for (size_t i = 0; i < 4; ++i) {
        if (groups()[i].number == group) return &groups()[i].prime;
    }
    return nullptr;
}

const C_BIGNUM* dh_group_generator(uint32_t group) {
    static const C_BIGNUM two(2u);
    // Null under the same condition as dh_group_prime, so testing one of the two pointers is
    // enough.
    return dh_group_known(group) ? &two : nullptr;
}

bool dh_public_in_range(uint32_t group, const C_BIGNUM& value) {
    const C_BIGNUM* p = dh_group_prime(group);
    if (p == nullptr) return false;
    // A copy, because sub_word changes its object and the table's prime is shared by all callers.
    // With p = 23, top would be 21 and 22 refused.
    C_BIGNUM top(*p);
    top.sub_word(2);
    return !value.less_than(C_BIGNUM(2u)) && !value.greater_than(top);
}

// All 512 bytes count for the smaller groups too: group 2 needs 128, and a nonzero byte above
// those makes the number too large.
bool dh_public_in_range(uint32_t group, const uint8_t value[DH_VALUE_SIZE]) {
    C_BIGNUM v;
    v.set_bytes_le(value, DH_VALUE_SIZE);
    return dh_public_in_range(group, v);
}

// Either pointer may be null when the caller wants just the other value.
void get_base_and_prime(uint16_t* generator, uint8_t prime[CODED_VALUE_SIZE]) {
    if (generator) *generator = CODED_GENERATOR;
    if (prime) coded_prime().get_bytes_le(prime, CODED_VALUE_SIZE);
}

void hash_passphrase_to_admin_secret(uint8_t out[CODED_VALUE_SIZE], const uint8_t prime[CODED_VALUE_SIZE],
                                     const char* passphrase) {
    uint8_t digest[vmk::MD5_DIGEST_BYTES] = {};
    hash_buffer(digest, sizeof digest, passphrase, passphrase ? std::strlen(passphrase) : 0);
    C_BIGNUM x;
    x.set_bytes_le(digest, sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    C_BIGNUM p;
    p.set_bytes_le(prime, CODED_VALUE_SIZE);
    // From here p holds the prime less 2. The remainder plus 1 lies between 1 and prime - 2, which
    // leaves out 0 and prime - 1, exponents whose public value would be 1. With prime 23, a digest
    // of 43 leaves 1 modulo 21 and gives the secret 2.
    p.sub_word(2);
    x.mod(p);
    x.add_word(1);
    x.get_bytes_le(out, CODED_VALUE_SIZE);
}

void compute_public_from_secret(uint8_t out[CODED_VALUE_SIZE], const uint8_t secret[CODED_VALUE_SIZE],
                                uint16_t generator, const uint8_t prime[CODED_VALUE_SIZE]) {
    // The generator widened to a 16-byte little-endian number, so that a public value is computed
    // like a session key with the generator in place of the other side's value.
    uint8_t base[CODED_VALUE_SIZE] = {static_cast<uint8_t>(generator), static_cast<uint8_t>(generator >> 8)};
    compute_session_key(out, base, secret, prime);
}

// Both sides reach the same key because the exponents can be swapped: with generator 3 and prime
// 23, secrets 2 and 3 have public values 9 and 4, and 4^2 and 9^3 both leave 16.
void compute_session_key(uint8_t out[CODED_VALUE_SIZE], const uint8_t other_public[CODED_VALUE_SIZE],
                         const uint8_t secret[CODED_VALUE_SIZE], const uint8_t prime[CODED_VALUE_SIZE]) {
    C_BIGNUM v, x, p, r;
    v.set_bytes_le(other_public, CODED_VALUE_SIZE);
    x.set_bytes_le(secret, CODED_VALUE_SIZE);
    p.set_bytes_le(prime, CODED_VALUE_SIZE);
    r.mod_exp(v, x, p);
    r.get_bytes_le(out, CODED_VALUE_SIZE);
}
