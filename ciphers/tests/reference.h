// Reference ciphers for cross-checks: OpenSSL EVP (with the legacy provider for DES and
// Blowfish) and libgcrypt (Twofish), plus small helpers shared by the cipher tests.
#pragma once

#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vmk::test {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte and lets a space stand between whole bytes. An odd digit at the end is
// dropped.
inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // Stepping back one before the loop adds two moves on by one character. In "AB CD" the
            // space is at 2, so i becomes 1 and then 3, where CD starts.
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// An empty request skips RAND_bytes, and a failed one throws, so no test runs on a buffer that was
// not filled.
inline Bytes random_bytes(size_t n) {
    Bytes b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
    return b;
}

inline void load_legacy_provider() {
    // Function statics load each provider once per process. The default provider is named as well
    // because loading any provider explicitly stops OpenSSL from loading the default one by
    // itself.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !deflt) throw std::runtime_error("OpenSSL legacy provider missing");
}

// One EVP pass without padding; key_length overrides the cipher's own (Blowfish).
inline Bytes evp_crypt(const char* name, const Bytes& key, const uint8_t* iv, const Bytes& in, bool encrypt) {
    load_legacy_provider();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) throw std::runtime_error(std::string("no cipher ") + name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    // The first init call sets only the cipher, so that the key length can be changed before the
    // second call loads the key. With padding off the input must be whole blocks, or the final
    // step fails.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv, encrypt) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    // Both objects are released before the result is tested, so the throw below leaks nothing.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error(std::string("EVP failed for ") + name);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

inline void gcrypt_init() {
    // The static initialiser runs this once. libgcrypt wants the version check first, and secure
    // memory has to be settled before initialisation is declared finished.
    static const bool done = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)done;
}

// Twofish through libgcrypt (mode GCRY_CIPHER_MODE_ECB or _CBC).
inline Bytes gcrypt_twofish(const Bytes& key, int mode, const uint8_t* iv, const Bytes& in, bool encrypt) {
    gcrypt_init();
    gcry_cipher_hd_t h = nullptr;
    // Any length other than 16 selects the 256-bit variant, so callers pass 16 or 32 bytes.
    const int algo = key.size() == 16 ? GCRY_CIPHER_TWOFISH128 : GCRY_CIPHER_TWOFISH;
    if (gcry_cipher_open(&h, algo, mode, 0)) throw std::runtime_error("gcry_cipher_open");
    Bytes out(in.size());
    bool ok = gcry_cipher_setkey(h, key.data(), key.size()) == 0 && (!iv || gcry_cipher_setiv(h, iv, 16) == 0) &&
              (encrypt ? gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size())
                       : gcry_cipher_decrypt(h, out.data(), out.size(), in.data(), in.size())) == 0;
    gcry_cipher_close(h);
    if (!ok) throw std::runtime_error("libgcrypt Twofish failed");
    return out;
}

// CFB-1 built from a reference block encryption, for ciphers whose library has no CFB-1.
template <typename BlockEncrypt>
Bytes reference_cfb1(BlockEncrypt encrypt_block, const uint8_t iv[16], const Bytes& in, bool decrypt) {
    // The shift register starts as the IV. The output starts as zeros, which lets the loop set
    // bits with OR.
    Bytes reg(iv, iv + 16), out(in.size());
    for (size_t i = 0; i < in.size() * 8; ++i) {
        const Bytes e = encrypt_block(reg);
        // Bits are taken from the top of each byte down: bit 10 is in byte 1 at shift 5.
        const int shift = 7 - static_cast<int>(i % 8);
        const uint8_t in_bit = (in[i / 8] >> shift) & 1;
        const uint8_t out_bit = in_bit ^ (e[0] >> 7);
        out[i / 8] |= static_cast<uint8_t>(out_bit << shift);
        // The register takes in the ciphertext bit, which is the output when encrypting and the
        // input when decrypting. Both directions therefore see the same register and use only the
        // forward cipher.
        const uint8_t feed = decrypt ? in_bit : out_bit;
        // Going upwards reads the top bit of the next byte before that byte is shifted.
        for (int b = 0; b < 15; ++b) reg[b] = static_cast<uint8_t>((reg[b] << 1) | (reg[b + 1] >> 7));
        reg[15] = static_cast<uint8_t>((reg[15] << 1) | feed);
    }
    return out;
}

}  // namespace vmk::test
