// Sector ciphers against reference libraries on the same sectors: 16 MiB of 512-byte
// sectors, each its own CBC chain, with the IVs a mounted volume uses (zero, or the sector
// number in the first four bytes for AES and Twofish). Prints MB/s ours, MB/s reference
// and the ratio for every cipher and direction; each figure is the best of several passes.
// Ours is measured twice: one call per sector, and runs of 128 sectors (64 KiB, a typical
// request to the driver daemon), where sectors can be run side by side.
#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ciphers/aes.h"
#include "ciphers/sector_cipher.h"
#include "ciphers/twofish.h"

namespace {

constexpr size_t k_buffer_bytes = 16u << 20;
constexpr size_t k_sectors = k_buffer_bytes / SECTOR_BYTES;
constexpr int k_passes = 7;

void sector_iv(uint8_t iv[16], uint32_t sector, bool numbered) {
    std::memset(iv, 0, 16);
    if (numbered)
        for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(sector >> (8 * i));
}

// Best MB/s of several passes over the buffer.
double best_rate(const std::function<void(uint8_t*)>& pass, std::vector<uint8_t>& buffer) {
    double best = 0;
    for (int i = 0; i < k_passes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        pass(buffer.data());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(k_buffer_bytes) / 1e6 / took.count());
    }
    return best;
}

struct Reference {
    std::string name;
    std::function<void(int encrypt, uint8_t* data)> run;  // every sector of the buffer
};

Reference evp_reference(const char* name, const uint8_t* key, int key_bytes, bool numbered) {
    auto run = [name, key, key_bytes, numbered](int encrypt, uint8_t* data) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt);
        EVP_CIPHER_CTX_set_key_length(ctx, key_bytes);
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, encrypt);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        const int iv_bytes = EVP_CIPHER_CTX_get_iv_length(ctx);
        uint8_t iv[16];
        int n = 0;
        for (size_t s = 0; s < k_sectors; ++s) {
            sector_iv(iv, static_cast<uint32_t>(s), numbered && iv_bytes == 16);
            uint8_t* p = data + s * SECTOR_BYTES;
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt);
            EVP_CipherUpdate(ctx, p, &n, p, static_cast<int>(SECTOR_BYTES));
        }
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    };
    return {std::string("OpenSSL ") + name, run};
}

Reference gcrypt_twofish_reference(const uint8_t* key, int key_bytes) {
    auto run = [key, key_bytes](int encrypt, uint8_t* data) {
        gcry_cipher_hd_t h = nullptr;
        gcry_cipher_open(&h, key_bytes == 16 ? GCRY_CIPHER_TWOFISH128 : GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_CBC, 0);
        gcry_cipher_setkey(h, key, static_cast<size_t>(key_bytes));
        uint8_t iv[16];
        for (size_t s = 0; s < k_sectors; ++s) {
            sector_iv(iv, static_cast<uint32_t>(s), true);
            uint8_t* p = data + s * SECTOR_BYTES;
            gcry_cipher_setiv(h, iv, 16);
            encrypt ? gcry_cipher_encrypt(h, p, SECTOR_BYTES, nullptr, 0) : gcry_cipher_decrypt(h, p, SECTOR_BYTES, nullptr, 0);
        }
        gcry_cipher_close(h);
    };
    return {"libgcrypt Twofish-CBC", run};
}

constexpr size_t k_run_sectors = 128;

void line(const std::string& cipher, const char* direction, double ours, double runs, double reference,
          const std::string& ref_name) {
    if (reference > 0)
        std::printf("%-18s %-7s ours %8.1f MB/s  reference %8.1f MB/s  ratio %5.2fx  | runs %8.1f MB/s  ratio %5.2fx  (%s)\n",
                    cipher.c_str(), direction, ours, reference, ours / reference, runs, runs / reference,
                    ref_name.c_str());
    else
        std::printf("%-18s %-7s ours %8.1f MB/s  (no reference)                      | runs %8.1f MB/s\n", cipher.c_str(),
                    direction, ours, runs);
}

// Ciphers measured so far.
int g_measured = 0;

void measure(const std::string& label, uint32_t type, const uint8_t* key, const Reference* reference,
             std::vector<uint8_t>& buffer) {
    auto ctx = std::make_unique<VOLUME_KEY_CONTEXT>();
    uint8_t material[KEY_MATERIAL_BYTES] = {};
    std::memcpy(material, key, 56);
    if (volume_key_set(ctx.get(), type, material) != SECTOR_KEY_OK) {
        std::fprintf(stderr, "bench_sector_ciphers: %s cannot be keyed; not measured\n", label.c_str());
        return;
    }
    ++g_measured;
    for (int encrypt : {1, 0}) {
        const double ours = best_rate(
            [&](uint8_t* data) {
                for (size_t s = 0; s < k_sectors; ++s)
                    sector_crypt(ctx.get(), encrypt, data + s * SECTOR_BYTES, static_cast<uint32_t>(s));
            },
            buffer);
        const double runs = best_rate(
            [&](uint8_t* data) {
                for (size_t s = 0; s < k_sectors; s += k_run_sectors)
                    sectors_crypt(ctx.get(), encrypt, data + s * SECTOR_BYTES, k_run_sectors, static_cast<uint32_t>(s));
            },
            buffer);
        const double ref =
            reference ? best_rate([&](uint8_t* data) { reference->run(encrypt, data); }, buffer) : 0;
        line(label, encrypt ? "encrypt" : "decrypt", ours, runs, ref, reference ? reference->name : "");
    }
    volume_key_wipe(ctx.get());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h");
        std::fprintf(help ? stdout : stderr,
                     "usage: bench_sector_ciphers\n"
                     "Encrypts and decrypts 16 MiB of 512-byte sectors with every sector cipher, one sector\n"
                     "at a time and in runs of 128, against OpenSSL and libgcrypt on the same sectors; prints\n"
                     "MB/s of ours and of the reference and their ratio. Takes no arguments.\n");
        return help ? 0 : 2;
    }
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !deflt) {
        std::fprintf(stderr, "OpenSSL legacy provider missing\n");
        return 1;
    }
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

    std::vector<uint8_t> buffer(k_buffer_bytes);
    uint8_t key[56];
    RAND_bytes(buffer.data(), static_cast<int>(buffer.size()));
    RAND_bytes(key, sizeof key);

    std::printf("16 MiB of 512-byte sectors, one CBC chain per sector; best of %d passes\n", k_passes);
    std::printf("AES path: %s; Twofish core set: %s\n", aes_active_path() == AES_PATH_AESNI ? "AES-NI" : "portable",
                twofish_active_core() == TWOFISH_CORE_A ? "A" : "B");

    const Reference aes128 = evp_reference("AES-128-CBC", key, 16, true);
    const Reference aes256 = evp_reference("AES-256-CBC", key, 32, true);
    const Reference tf128 = gcrypt_twofish_reference(key, 16);
    const Reference tf256 = gcrypt_twofish_reference(key, 32);
    const Reference des = evp_reference("DES-CBC", key, 8, false);
    const Reference tdes = evp_reference("DES-EDE3-CBC", key, 24, false);
    const Reference bf128 = evp_reference("BF-CBC", key, 16, false);
    const Reference bf448 = evp_reference("BF-CBC", key, 56, false);

    measure("AES-128", ET_AES128, key, &aes128, buffer);
    measure("AES-256", ET_AES256, key, &aes256, buffer);
    measure("Twofish-128", ET_TWOFISH128, key, &tf128, buffer);
    measure("Twofish-256", ET_TWOFISH256, key, &tf256, buffer);
    measure("DES", ET_DES, key, &des, buffer);
    measure("Triple-DES 168", ET_TDES168, key, &tdes, buffer);
    measure("Blowfish 128", ET_BLOWFISH128, key, &bf128, buffer);
    measure("Blowfish 448", ET_BLOWFISH448, key, &bf448, buffer);
    measure("Fast", ET_FAST, key, nullptr, buffer);

    // The other code paths, for comparison.
    if (aes_force_path(AES_PATH_PORTABLE)) {
        measure("AES-128 portable", ET_AES128, key, &aes128, buffer);
        measure("AES-256 portable", ET_AES256, key, &aes256, buffer);
        aes_force_path(AES_PATH_AUTO);
    }
    const TWOFISH_CORE other = twofish_active_core() == TWOFISH_CORE_A ? TWOFISH_CORE_B : TWOFISH_CORE_A;
    twofish_force_core(other);
    measure(other == TWOFISH_CORE_A ? "Twofish-256 set A" : "Twofish-256 set B", ET_TWOFISH256, key, &tf256, buffer);
    twofish_force_core(TWOFISH_CORE_UNCHOSEN);
    // Set B chooses between these two by a trial at first use; both for comparison.
    if (twofish_force_vector(TWOFISH_VECTOR_NONE)) {
        measure("Twofish-256 B/scalar", ET_TWOFISH256, key, &tf256, buffer);
        twofish_force_vector(TWOFISH_VECTOR_AUTO);
    }
    if (twofish_force_vector(TWOFISH_VECTOR_AVX512)) {
        measure("Twofish-256 B/AVX-512", ET_TWOFISH256, key, &tf256, buffer);
        twofish_force_vector(TWOFISH_VECTOR_AUTO);
    }

    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
    if (g_measured == 0) {
        std::fprintf(stderr, "bench_sector_ciphers: no cipher could be measured (1)\n");
        return 1;
    }
    return 0;
}
