/*
 * Maps encryption type numbers to texts, key lengths, password chunk classes and cipher calls. The
 * k_types table, indexed by type number and reached through row_of, holds the facts about each
 * type, while cipher_routine_for_type decides which types have a routine. Those routines and
 * exp_header_native_crypt both end in native_crypt, which builds a key context for a single call
 * and wipes it. The DES, Blowfish and Triple-DES header calls bypass that path and drive their
 * ciphers directly, each with its own key length rules. No state is kept between calls.
 */
#include "engine/keys/encryption_types.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "ciphers/blowfish.h"
#include "ciphers/des.h"
#include "ciphers/sector_cipher.h"
#include "engine/header/chunks.h"

namespace {

// The row's position in k_types is its type number, so rows cannot be reordered or removed without
// changing what existing numbers mean. key_bytes also sets how much key native_crypt reads and how
// much key_length_for_type keeps.
struct TYPE_ROW {
    const char* tag;
    const char* name;
    uint32_t key_bytes;
    uint16_t chunk_type;
    const char* dialog;
};

// Fills the text columns that have no value. A row can lack just the tag: type 9 has the name
// "Blowfish 128" but the tag "[]", whereas type 7 has "[]" in all three texts.
constexpr const char* k_none = "[]";

// One row per type number 0..20.
constexpr TYPE_ROW k_types[ET_LAST + 1] = {
    {"UNKNOWN", "Unknown", 0, 0, ""},
    {k_none, "Fast", 8, CHUNK_PASS_DES,
     "This is a simple algorithm designed by Morvane to provide ultra-high-speed performance. Encryption is "
     "minimal, but still effective against commonly available tools and disk utilities.\n\n\nKey length: 64 bits "
     "(weak encryption)"},
    {"DES", "DES", 8, CHUNK_PASS_DES,
     "This 56-bit algorithm was once the workhorse of the industry, however, it is now considered to be insecure "
     "and obsolete.  The DES cipher is included here only for backwards compatibility and for environments where "
     "its use is still mandated by policy requirements."},
    {k_none, "DES/40", 8, CHUNK_PASS_DES,
     "This is an exportable version of the DES algorithm. Sixteen key bits are preset to zero to provide the "
     "maximum 40 bit key currently allowed for unrestricted export. Speed is identical to 56 bit DES.\n\nKey "
     "length: 40 bits"},
    {k_none, "Fake Fast", 8, CHUNK_PASS_DES,
     "No encryption is performed, however, the speed of the driver exactly simulates the performance of the FAST "
     "algorithm. Passwords are still enforced.\n\nKey length: 0 bits"},
    {k_none, "Fake DES", 8, CHUNK_PASS_DES,
     "No encryption is performed, however, the speed of the driver exactly simulates the performance of the 56 "
     "bit DES algorithm. Passwords are still enforced."},
    {"NONE", "None", 8, CHUNK_PASS_DES,
     "No encryption is performed. Password access controls are still enforced. This option is intended only for "
     "testing the speed of Vellumark without the overhead of the encryption algorithms.\n\nWARNING: No "
     "encryption performed."},
    {k_none, k_none, 0, 0, k_none},
    {k_none, k_none, 0, 0, k_none},
    {k_none, "Blowfish 128", 16, CHUNK_PASS_BF,
     "This is the general Blowfish algorithm using a 128 bit encryption key.\n\nKey length: 128 bits"},
    {"BF448", "Blowfish 448", 56, CHUNK_PASS_BF,
     "The Blowfish algorithm is very strong and uses a 448-bit encryption key. Although not as fast as newer "
     "ciphers such as Twofish, Blowfish is a solid cipher that has gained worldwide respect over the years.To "
     "benefit from the full strength of this cipher, you should use extra long passwords. Otherwise, your "
     "password becomes the weak link.\n\nKey length: 448 bits"},
    {k_none, k_none, 0, 0, k_none},
    {k_none, "Triple-DES 128", 16, CHUNK_PASS_TDES,
     "Triple-DES is three rounds of DES with distinct keys.  This implementation uses keys obtained from a 128 "
     "bit hash source, limiting the actual key strength to 128 bits.\n\nKey length: 128 bits"},
    {"TDES168", "Triple-DES 168", 24, CHUNK_PASS_TDES,
     "Triple-DES is three rounds of 56-bit DES; yielding an effective strength of 168 bits. Although 168 bits of "
     "encryption strength is still considered to be quite strong, this cipher is extremely slow compared to the "
     "newer modern-day ciphers. It is included here to support environments where its use is still mandated by "
     "policy."},
    {k_none, k_none, 0, 0, k_none},
    {k_none, "Blowfish 32", 4, CHUNK_PASS_BF,
     "This is a generally exportable version of the Blowfish algorithm.  The key used is restricted to 32 bits "
     "to meet U.S. export restrictions.\n\nKey length: 32 bits"},
    {k_none, "Blowfish 48", 6, CHUNK_PASS_BF,
     "This is a special exportable version of the Blowfish algorithm to meet certain U.S. export restrictions "
     "calling for a 48 bit maximum key size.\n\nKey length: 48 bits"},
    {"AES128", "AES 128", 16, CHUNK_PASS_NATIVE,
     "AES is the new Advanced Encryption Standard adopted by NIST and the United States Government to replace "
     "the aging DES cipher. It is a strong modern-day algorithm available in 128-bit and 256-bit versions. The "
     "latter offers greater strength, trading slightly on reduced speed.  AES was previously known as Rijndael. "
     "This is the 128-bit option."},
    {"AES256", "AES 256", 32, CHUNK_PASS_NATIVE,
     "AES is the new Advanced Encryption Standard adopted by NIST and the United States Government to replace "
     "the aging DES cipher. It is a strong modern-day algorithm available in 128-bit and 256-bit versions. The "
     "latter offers greater strength, trading slightly on reduced speed.  AES was previously known as Rijndael.  "
     "This is the 256-bit option."},
    {k_none, "Twofish 128", 16, CHUNK_PASS_NATIVE,
     "The Twofish cipher is extremely fast and has withstood the test of time. Administrative password resets "
     "are supported. This is our recommended cipher.\n\nKey length: 128 bits"},
    {"2F256", "Twofish 256", 32, CHUNK_PASS_NATIVE,
     "Twofish is an extremely fast 256-bit modern-day cipher that offers the best combination of strength and "
     "speed. This is our recommended choice when you don't have a policy requirement to use one of the other "
     "methods.\n\nRecommended choice."},
};

// The one bounds check in front of the table. A negative int from the text functions is rejected
// as well as a number above ET_LAST, and callers must handle the null.
const TYPE_ROW* row_of(long type) { return type >= 0 && type <= static_cast<long>(ET_LAST) ? &k_types[type] : nullptr; }

// The user-mode routine of every type with one: key a context on the stack for this call
// only, run the buffer as one chain from the IV word, wipe.
void native_crypt(uint32_t type, int encrypt, uint8_t* data, size_t length, const uint8_t* key, uint32_t iv_word) {
    // Zero-filled first, so a key shorter than the buffer is followed by zeros and not by stack
    // contents. For type 16, 6 bytes are copied and the rest stay zero.
    uint8_t material[KEY_MATERIAL_BYTES] = {};
    std::memcpy(material, key, key_bytes_for_type(type));
    VOLUME_KEY_CONTEXT ctx;
    if (volume_key_set(&ctx, type, material) == VE_SUCCESS) volume_key_crypt(&ctx, encrypt, data, length, iv_word);
    // Runs whether or not keying succeeded, since a partly built context may already hold key
    // bytes.
    volume_key_wipe(&ctx);
    OPENSSL_cleanse(material, sizeof material);
}

// Makes the type a template argument, so each instance fits the CIPHER_ROUTINE signature, which
// has no room for a type. The 16-bit length limits one call to 65535 bytes.
template <uint32_t Type>
void routine(int encrypt, uint8_t* data, uint16_t length, const uint8_t* key, uint32_t iv_word) {
    native_crypt(Type, encrypt, data, length, key, iv_word);
}

}  // namespace

const char* encryption_tag(int type) {
    const TYPE_ROW* row = row_of(type);
    // "UNKNOWN" stands for numbers outside the table and for type 0. A type inside the table
    // without a tag gives "[]", so a caller looking up a tag must expect both.
    return row ? row->tag : "UNKNOWN";
}

const char* encryption_descrip(int type) {
    const TYPE_ROW* row = row_of(type);
    return row ? row->name : "Unknown";
}

const char* encryption_descrip_for_dlg(int type) {
    const TYPE_ROW* row = row_of(type);
    return row ? row->dialog : "";
}

// The parameter is 16 bits wide, so a caller with a wider number must check its range first: 65554
// would arrive as 18 and select AES 256.
CIPHER_ROUTINE cipher_routine_for_type(uint16_t type) {
    switch (type) {
        case ET_FAST: return routine<ET_FAST>;
        case ET_DES: return routine<ET_DES>;
        case ET_DES40: return routine<ET_DES40>;
        case ET_NONE: return routine<ET_NONE>;
        case ET_BLOWFISH128: return routine<ET_BLOWFISH128>;
        case ET_BLOWFISH448: return routine<ET_BLOWFISH448>;
        case ET_TDES128: return routine<ET_TDES128>;
        case ET_TDES168: return routine<ET_TDES168>;
        case ET_BLOWFISH32: return routine<ET_BLOWFISH32>;
        case ET_BLOWFISH48: return routine<ET_BLOWFISH48>;
        case ET_AES128: return routine<ET_AES128>;
        case ET_AES256: return routine<ET_AES256>;
        case ET_TWOFISH128: return routine<ET_TWOFISH128>;
        case ET_TWOFISH256: return routine<ET_TWOFISH256>;
        default: return nullptr;
    }
}

uint32_t key_bytes_for_type(uint32_t type) {
    const TYPE_ROW* row = row_of(type);
    // Types 0, 7, 8, 11 and 14 do have rows, but their length is 0 too, so a result of 0 does not
    // mean the number is out of range.
    return row ? row->key_bytes : 0;
}

// Works on the caller's buffer in place. For types 3 to 6 it touches the first 8 bytes whatever
// *length says, so the buffer must be at least that big. With *length 56 and type 17, bytes 16 to
// 55 are wiped and *length becomes 16.
void key_length_for_type(uint8_t* key, uint32_t* length, uint16_t* chunk_type, uint32_t type) {
    const TYPE_ROW* row = row_of(type);
    const uint32_t type_length = row ? row->key_bytes : 0;
    *chunk_type = row ? row->chunk_type : 0;
    if (type == ET_DES40)
        for (int i = 1; i < 8; i += 2) key[i] &= 0x0F;
    // Replaces the key with a constant, so the result no longer depends on the password. The 8
    // bytes match these types' key length, and the wipe below starts just after them.
    if (type == ET_FAKE_FAST || type == ET_FAKE_DES || type == ET_NONE) std::memset(key, 0xA5, 8);
    // A type with key length 0 has its whole incoming key wiped here. An incoming length at or
    // below the type's wipes nothing.
    if (*length > type_length) OPENSSL_cleanse(key + type_length, *length - type_length);
    *length = type_length;
}

void exp_header_des_crypt(int encrypt, uint8_t* data, uint32_t length, const uint8_t* key, const uint8_t* iv) {
    const uint8_t zero[8] = {};
    DES_CONTEXT des;
    des_set_key(&des, DES_MODE_CBC, key, iv ? iv : zero);
    // The division drops a partial block: 20 bytes make 2 blocks, and the last 4 stay as they
    // were.
    encrypt ? des_encrypt_blocks(&des, data, length / 8) : des_decrypt_blocks(&des, data, length / 8);
    OPENSSL_cleanse(&des, sizeof des);
}

VOLUME_ERROR exp_header_bf_crypt(int encrypt, uint8_t* data, uint32_t length, const uint8_t* key,
                                 uint32_t key_length) {
    // Blowfish repeats the key bytes across its subkeys, so an empty key leaves nothing to repeat.
    if (key_length == 0) return VE_BAD_PARAMETER;
    BF_KEY bf;
    uint8_t iv[8] = {};
    // The subkey array is 18 words of 4 bytes, so key bytes past 72 would have no place in it.
    blowfish_set_key(&bf, static_cast<int>(std::min<uint32_t>(key_length, 72)), key);
    blowfish_cbc_crypt(encrypt, data, data, length, &bf, iv);
    OPENSSL_cleanse(&bf, sizeof bf);
    OPENSSL_cleanse(iv, sizeof iv);
    return VE_SUCCESS;
}

VOLUME_ERROR exp_header_tdes_crypt(int encrypt, uint8_t* data, uint32_t length, const uint8_t* key,
                                   uint32_t key_length) {
    // Accepts exactly 16 bytes, or 24 and more, of which the first 24 are used. Lengths such as 20
    // fit neither form and are refused before anything is read.
    if (key_length != 16 && key_length < 24) return VE_BAD_PARAMETER;
    uint8_t expanded[24];
    if (key_length == 16)
        tdes_expand_key16(expanded, key);
    else
        std::memcpy(expanded, key, 24);
    const uint8_t zero[8] = {};
    DES_CONTEXT keys[3];
    // One schedule for each 8-byte part, at offsets 0, 8 and 16, each starting from a zero IV.
    for (int i = 0; i < 3; ++i) des_set_key(&keys[i], DES_MODE_CBC, expanded + 8 * i, zero);
    tdes_cbc_crypt(encrypt, keys, data, length / 8);
    // Both copies must go: the schedules are derived from the key, and expanded holds the key
    // itself.
    OPENSSL_cleanse(keys, sizeof keys);
    OPENSSL_cleanse(expanded, sizeof expanded);
    return VE_SUCCESS;
}

VOLUME_ERROR exp_header_native_crypt(int encrypt, uint8_t* data, uint32_t length, const uint8_t* key,
                                     uint32_t key_length, uint32_t type) {
    // The range test comes before the cast, which would otherwise fold a large number onto a valid
    // type. A type without a routine, such as 4, counts as success and leaves the data unchanged.
    if (type > ET_LAST || cipher_routine_for_type(static_cast<uint16_t>(type)) == nullptr) return VE_SUCCESS;
    // The routine keys the cipher from the type's whole key size.
    if (key_length < key_bytes_for_type(type)) return VE_BAD_PARAMETER;
    // Calls native_crypt and not the routine just looked up, because the routine's 16-bit length
    // would turn 65536 bytes into 0.
    native_crypt(type, encrypt, data, length, key, 0);
    return VE_SUCCESS;
}
