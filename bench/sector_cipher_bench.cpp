// Sector ciphers against reference libraries on the same sectors: 16 MiB of 512-byte
// sectors, each its own CBC chain, with the IVs a mounted volume uses (zero, or the sector
// number in the first four bytes for AES and Twofish).
//
// The references are used at their best for this work: OpenSSL with one EVP context made
// once and only the IV set again per sector, libgcrypt with one handle and setiv per sector.
// OpenSSL 3 spends more on a new IV through EVP_CipherInit_ex (its parameter lookups) than
// on the 512 bytes themselves, so the reference keeps its one CBC chain running and sets
// each sector's IV by folding it into the chain (in CBC the IV only meets the first block:
// the first block is XORed with the chain's last block and the sector's IV, before
// encryption or after decryption). That gives the same sectors as a fresh IV, which is
// checked once, and runs as fast as `openssl speed -evp` on one chain of 512-byte calls,
// which is printed at the end for comparison.
// Ours is measured twice: one call per sector (the references' unit of work, so the ratios
// compare it), and runs of 128 sectors (64 KiB, a typical request to the driver daemon),
// where sectors can be run side by side. All of one cipher's candidates take turns, each
// timed on one 1 MiB slice of the buffer at a time, the slices taken in rotation, and each
// keeps its best slice: a slice is short enough to run within one time slice of a busy
// processor, and a burst of other work falls on all candidates alike.
#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ciphers/aes.h"
#include "ciphers/sector_cipher.h"
#include "ciphers/twofish.h"

namespace {

constexpr size_t k_buffer_bytes = 16u << 20;
constexpr size_t k_slice_bytes = 1u << 20;
constexpr size_t k_slices = k_buffer_bytes / k_slice_bytes;
constexpr size_t k_slice_sectors = k_slice_bytes / SECTOR_BYTES;
constexpr size_t k_run_sectors = 128;
constexpr size_t k_rounds = 8 * k_slices;  // every candidate over the whole buffer eight times

constexpr const char* k_usage =
    "Usage: bench_sector_ciphers [--help]\n"
    "\n"
    "Measures every sector cipher of mounted volumes on 16 MiB of 512-byte sectors, each\n"
    "its own CBC chain, in both directions, beside OpenSSL (one EVP context, each sector's\n"
    "IV folded into its running chain) and libgcrypt (one handle, setiv per sector) where\n"
    "they have the cipher. The candidates take turns on 1 MiB slices, and each figure is\n"
    "the best slice, so that other work on a busy processor weighs on all of them alike.\n"
    "Prints MB/s for one call per sector and for runs of 128 sectors, and the ratio of the\n"
    "former to each reference (above 1: ours is faster). Then the other AES and Twofish\n"
    "code paths this processor has, for comparison, and the OpenSSL reference against one\n"
    "chain of 512-byte calls with no IV set (what openssl speed -evp aes-256-cbc -bytes 512\n"
    "measures). Pin it to one processor for steady figures, for instance:\n"
    "taskset -c 2 bench_sector_ciphers\n"
    "\n"
    "Ends with 0 when it measured, 1 when it measured nothing, 2 on a bad argument.\n";

void sector_iv(uint8_t* iv, size_t iv_bytes, uint32_t sector, bool numbered) {
    std::memset(iv, 0, iv_bytes);
    if (numbered)
        for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(sector >> (8 * i));
}

// One way of running count sectors, numbered from first, in one direction.
using Pass = std::function<void(int encrypt, uint8_t* data, size_t first, size_t count)>;

struct Reference {
    std::string name;
    Pass run;  // empty when the library lacks the cipher or refused the key
};

// A CBC context whose chain runs on from call to call; each sector gets its own IV folded
// into the chain. Made and keyed once, as a volume would be.
struct EVP_CHAIN {
    std::shared_ptr<EVP_CIPHER_CTX> ctx;
    uint8_t chain[16] = {};  // the context's running IV: the last ciphertext block it saw
    size_t block = 0;
};

std::shared_ptr<EVP_CHAIN> evp_chain(EVP_CIPHER* cipher, const uint8_t* key, int key_bytes, int encrypt) {
    auto c = std::make_shared<EVP_CHAIN>();
    c->ctx.reset(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_CIPHER_CTX* x = c->ctx.get();
    const uint8_t zero_iv[16] = {};
    if (!x || EVP_CipherInit_ex(x, cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_key_length(x, key_bytes) != 1 ||
        EVP_CipherInit_ex(x, nullptr, nullptr, key, zero_iv, encrypt) != 1 || EVP_CIPHER_CTX_set_padding(x, 0) != 1)
        return nullptr;
    c->block = static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(x));
    if (c->block == 0 || c->block > sizeof c->chain) return nullptr;
    return c;
}

// XORs the block at p with a and b (8 or 16 bytes), word by word.
void xor_block(uint8_t* p, const uint8_t* a, const uint8_t* b, size_t block) {
    for (size_t i = 0; i < block; i += 8) {
        uint64_t x, y, z;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, a + i, 8);
        std::memcpy(&z, b + i, 8);
        x ^= y ^ z;
        std::memcpy(p + i, &x, 8);
    }
}

// One sector in place under its own IV, the chain carried on.
void evp_sector(EVP_CHAIN& c, int encrypt, uint8_t* p, const uint8_t* iv) {
    if (encrypt) {
        xor_block(p, iv, c.chain, c.block);
        EVP_Cipher(c.ctx.get(), p, p, static_cast<unsigned>(SECTOR_BYTES));
        std::memcpy(c.chain, p + SECTOR_BYTES - c.block, c.block);
    } else {
        uint8_t last[16];
        std::memcpy(last, p + SECTOR_BYTES - c.block, c.block);
        EVP_Cipher(c.ctx.get(), p, p, static_cast<unsigned>(SECTOR_BYTES));
        xor_block(p, iv, c.chain, c.block);
        std::memcpy(c.chain, last, c.block);
    }
}

// Whether the folded chain gives what a fresh IV per sector gives, on a few sectors.
bool evp_fold_holds(EVP_CIPHER* cipher, const uint8_t* key, int key_bytes, bool numbered) {
    for (int encrypt : {0, 1}) {
        auto folded = evp_chain(cipher, key, key_bytes, encrypt);
        std::shared_ptr<EVP_CIPHER_CTX> fresh(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        if (!folded || !fresh || EVP_CipherInit_ex(fresh.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
            EVP_CIPHER_CTX_set_key_length(fresh.get(), key_bytes) != 1 ||
            EVP_CipherInit_ex(fresh.get(), nullptr, nullptr, key, nullptr, encrypt) != 1 ||
            EVP_CIPHER_CTX_set_padding(fresh.get(), 0) != 1)
            return false;
        std::vector<uint8_t> a(4 * SECTOR_BYTES), b;
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 131 + 7);
        b = a;
        uint8_t iv[16];
        for (uint32_t s = 0; s < 4; ++s) {
            sector_iv(iv, folded->block, s + 1000, numbered);
            evp_sector(*folded, encrypt, a.data() + s * SECTOR_BYTES, iv);
            int n = 0;
            if (EVP_CipherInit_ex(fresh.get(), nullptr, nullptr, nullptr, iv, encrypt) != 1 ||
                EVP_CipherUpdate(fresh.get(), b.data() + s * SECTOR_BYTES, &n, b.data() + s * SECTOR_BYTES,
                                 static_cast<int>(SECTOR_BYTES)) != 1)
                return false;
        }
        if (a != b) return false;
    }
    return true;
}

Reference evp_reference(const char* name, const uint8_t* key, int key_bytes, bool numbered) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) return {};
    std::shared_ptr<EVP_CHAIN> chains[2] = {evp_chain(cipher, key, key_bytes, 0), evp_chain(cipher, key, key_bytes, 1)};
    const bool holds = chains[0] && chains[1] && evp_fold_holds(cipher, key, key_bytes, numbered);
    EVP_CIPHER_free(cipher);
    if (!holds) {
        std::fprintf(stderr, "bench_sector_ciphers: %s: the chained IVs do not match OpenSSL's own; no reference\n",
                     name);
        return {};
    }
    auto run = [chains, numbered](int encrypt, uint8_t* data, size_t first, size_t count) {
        EVP_CHAIN& c = *chains[encrypt];
        uint8_t iv[16];
        for (size_t s = 0; s < count; ++s) {
            sector_iv(iv, c.block, static_cast<uint32_t>(first + s), numbered);
            evp_sector(c, encrypt, data + s * SECTOR_BYTES, iv);
        }
    };
    return {name, run};
}

// What `openssl speed -evp <name> -bytes 512` measures: one chain in 512-byte calls, no IV
// set at all. The reference above should come close to it.
Reference evp_speed_check(const char* name, const uint8_t* key, int key_bytes) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) return {};
    std::shared_ptr<EVP_CHAIN> chains[2] = {evp_chain(cipher, key, key_bytes, 0), evp_chain(cipher, key, key_bytes, 1)};
    EVP_CIPHER_free(cipher);
    if (!chains[0] || !chains[1]) return {};
    auto run = [chains](int encrypt, uint8_t* data, size_t, size_t count) {
        for (size_t s = 0; s < count; ++s)
            EVP_Cipher(chains[encrypt]->ctx.get(), data + s * SECTOR_BYTES, data + s * SECTOR_BYTES,
                       static_cast<unsigned>(SECTOR_BYTES));
    };
    return {std::string(name) + " chained", run};
}

Reference gcrypt_reference(const char* name, int algorithm, const uint8_t* key, size_t key_bytes, bool numbered) {
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, algorithm, GCRY_CIPHER_MODE_CBC, 0)) return {};
    std::shared_ptr<std::remove_pointer_t<gcry_cipher_hd_t>> handle(h, gcry_cipher_close);
    if (gcry_cipher_setkey(h, key, key_bytes)) return {};
    const size_t iv_bytes = gcry_cipher_get_algo_blklen(algorithm);
    auto run = [handle, iv_bytes, numbered](int encrypt, uint8_t* data, size_t first, size_t count) {
        uint8_t iv[16];
        for (size_t s = 0; s < count; ++s) {
            sector_iv(iv, iv_bytes, static_cast<uint32_t>(first + s), numbered);
            uint8_t* p = data + s * SECTOR_BYTES;
            gcry_cipher_setiv(handle.get(), iv, iv_bytes);
            encrypt ? gcry_cipher_encrypt(handle.get(), p, SECTOR_BYTES, nullptr, 0)
                    : gcry_cipher_decrypt(handle.get(), p, SECTOR_BYTES, nullptr, 0);
        }
    };
    return {name, run};
}

struct Cipher {
    const char* label;
    uint32_t type;
    Reference openssl;
    Reference gcrypt;
};

void print_header() {
    std::printf("%-22s %-7s %9s %9s | %-16s %9s %6s | %-16s %9s %6s\n", "cipher", "", "ours", "runs", "OpenSSL",
                "MB/s", "ratio", "libgcrypt", "MB/s", "ratio");
}

void print_reference(const Reference& ref, double rate, double ours) {
    if (ref.run)
        std::printf(" | %-16s %9.1f %5.2fx", ref.name.c_str(), rate, ours / rate);
    else
        std::printf(" | %-16s %9s %6s", "-", "-", "-");
}

// Best MB/s of each candidate over one slice, the candidates taking turns. In a round each
// works on a slice of its own, so none finds its slice just left in the cache by another.
std::vector<double> best_rates(const std::vector<Pass>& candidates, int encrypt, std::vector<uint8_t>& buffer) {
    std::vector<double> best(candidates.size(), 0);
    for (size_t round = 0; round < k_rounds; ++round)
        for (size_t i = 0; i < candidates.size(); ++i) {
            const size_t slice = (round + i * k_slices / candidates.size()) % k_slices;
            uint8_t* data = buffer.data() + slice * k_slice_bytes;
            const auto start = std::chrono::steady_clock::now();
            candidates[i](encrypt, data, slice * k_slice_sectors, k_slice_sectors);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best[i] = std::max(best[i], static_cast<double>(k_slice_bytes) / 1e6 / took.count());
        }
    return best;
}

// One line per direction; false when the cipher could not be keyed.
bool measure(const Cipher& cipher, const uint8_t* key, std::vector<uint8_t>& buffer) {
    auto ctx = std::make_unique<VOLUME_KEY_CONTEXT>();
    uint8_t material[KEY_MATERIAL_BYTES] = {};
    std::memcpy(material, key, 56);
    if (volume_key_set(ctx.get(), cipher.type, material) != SECTOR_KEY_OK) {
        std::fprintf(stderr, "bench_sector_ciphers: %s: could not key the cipher\n", cipher.label);
        return false;
    }
    VOLUME_KEY_CONTEXT* keyed = ctx.get();
    std::vector<Pass> candidates = {
        [keyed](int encrypt, uint8_t* data, size_t first, size_t count) {
            for (size_t s = 0; s < count; ++s)
                sector_crypt(keyed, encrypt, data + s * SECTOR_BYTES, static_cast<uint32_t>(first + s));
        },
        [keyed](int encrypt, uint8_t* data, size_t first, size_t count) {
            for (size_t s = 0; s < count; s += k_run_sectors)
                sectors_crypt(keyed, encrypt, data + s * SECTOR_BYTES, std::min(k_run_sectors, count - s),
                              static_cast<uint32_t>(first + s));
        },
    };
    for (const Reference* ref : {&cipher.openssl, &cipher.gcrypt})
        if (ref->run) candidates.push_back(ref->run);
    for (int encrypt : {1, 0}) {
        const std::vector<double> rates = best_rates(candidates, encrypt, buffer);
        std::printf("%-22s %-7s %9.1f %9.1f", cipher.label, encrypt ? "encrypt" : "decrypt", rates[0], rates[1]);
        size_t next = 2;
        for (const Reference* ref : {&cipher.openssl, &cipher.gcrypt})
            print_reference(*ref, ref->run ? rates[next++] : 0, rates[0]);
        std::printf("\n");
        std::fflush(stdout);
    }
    volume_key_wipe(ctx.get());
    return true;
}

const char* vector_name(AES_VECTOR v) {
    switch (v) {
        case AES_VECTOR_VAES256: return "VAES 256-bit";
        case AES_VECTOR_VAES512: return "VAES 512-bit";
        default: return "128-bit";
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(k_usage, stdout);
            return 0;
        }
        std::fprintf(stderr, "bench_sector_ciphers: unknown argument '%s' (try --help)\n", argv[i]);
        return 2;
    }
    // DES and Blowfish live in OpenSSL's legacy provider; without it those lines have no
    // OpenSSL reference, and the rest is measured as usual.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy) std::fprintf(stderr, "bench_sector_ciphers: OpenSSL legacy provider missing: no OpenSSL DES or Blowfish\n");
    if (!gcry_check_version(nullptr)) {
        std::fprintf(stderr, "bench_sector_ciphers: libgcrypt did not start\n");
        return 1;
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

    std::vector<uint8_t> buffer(k_buffer_bytes);
    uint8_t key[56];
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1 || RAND_bytes(key, sizeof key) != 1) {
        std::fprintf(stderr, "bench_sector_ciphers: no random bytes from OpenSSL\n");
        return 1;
    }

    std::printf("16 MiB of 512-byte sectors, one CBC chain per sector; MB/s, the best 1 MiB slice of %zu taken in turns\n",
                k_rounds);
    std::printf("AES path: %s, CBC decryption on %s registers; Twofish core set: %s\n",
                aes_active_path() == AES_PATH_AESNI ? "AES-NI" : "portable", vector_name(aes_active_vector()),
                twofish_active_core() == TWOFISH_CORE_A ? "A" : "B");
    std::printf("ratio: ours (one call per sector) / the reference; runs: ours on 128 sectors a call\n");
    print_header();

    // Triple-DES here runs three CBC passes, one per key; OpenSSL's and libgcrypt's run the
    // three keys inside one CBC chain: the same work per block, a different result.
    const Cipher ciphers[] = {
        {"AES-128", ET_AES128, evp_reference("AES-128-CBC", key, 16, true),
         gcrypt_reference("AES-128-CBC", GCRY_CIPHER_AES128, key, 16, true)},
        {"AES-256", ET_AES256, evp_reference("AES-256-CBC", key, 32, true),
         gcrypt_reference("AES-256-CBC", GCRY_CIPHER_AES256, key, 32, true)},
        {"Twofish-128", ET_TWOFISH128, {}, gcrypt_reference("Twofish-128-CBC", GCRY_CIPHER_TWOFISH128, key, 16, true)},
        {"Twofish-256", ET_TWOFISH256, {}, gcrypt_reference("Twofish-256-CBC", GCRY_CIPHER_TWOFISH, key, 32, true)},
        {"DES", ET_DES, evp_reference("DES-CBC", key, 8, false), gcrypt_reference("DES-CBC", GCRY_CIPHER_DES, key, 8, false)},
        {"Triple-DES 168", ET_TDES168, evp_reference("DES-EDE3-CBC", key, 24, false),
         gcrypt_reference("3DES-CBC", GCRY_CIPHER_3DES, key, 24, false)},
        {"Blowfish 128", ET_BLOWFISH128, evp_reference("BF-CBC", key, 16, false),
         gcrypt_reference("Blowfish-CBC", GCRY_CIPHER_BLOWFISH, key, 16, false)},
        {"Blowfish 448", ET_BLOWFISH448, evp_reference("BF-CBC", key, 56, false),
         gcrypt_reference("Blowfish-CBC", GCRY_CIPHER_BLOWFISH, key, 56, false)},
        {"Fast", ET_FAST, {}, {}},
    };
    int measured = 0;
    for (const Cipher& c : ciphers) measured += measure(c, key, buffer);

    // The other code paths, for comparison.
    std::printf("other code paths:\n");
    const Cipher& aes128 = ciphers[0];
    const Cipher& aes256 = ciphers[1];
    const Cipher& tf256 = ciphers[3];
    if (aes_force_path(AES_PATH_PORTABLE)) {
        measured += measure({"AES-128 portable", ET_AES128, aes128.openssl, aes128.gcrypt}, key, buffer);
        measured += measure({"AES-256 portable", ET_AES256, aes256.openssl, aes256.gcrypt}, key, buffer);
        aes_force_path(AES_PATH_AUTO);
    }
    const AES_VECTOR chosen = aes_active_vector();
    for (AES_VECTOR v : {AES_VECTOR_NONE, AES_VECTOR_VAES256, AES_VECTOR_VAES512}) {
        if (v == chosen || !aes_force_vector(v)) continue;
        const std::string label = std::string("AES-256 ") + vector_name(v);
        measured += measure({label.c_str(), ET_AES256, aes256.openssl, aes256.gcrypt}, key, buffer);
    }
    aes_force_vector(AES_VECTOR_AUTO);
    const TWOFISH_CORE other = twofish_active_core() == TWOFISH_CORE_A ? TWOFISH_CORE_B : TWOFISH_CORE_A;
    twofish_force_core(other);
    measured += measure({other == TWOFISH_CORE_A ? "Twofish-256 set A" : "Twofish-256 set B", ET_TWOFISH256, {}, tf256.gcrypt},
                        key, buffer);
    twofish_force_core(TWOFISH_CORE_UNCHOSEN);
    // Set B chooses between these two by a trial at first use; both for comparison.
    if (twofish_force_vector(TWOFISH_VECTOR_NONE)) {
        measured += measure({"Twofish-256 B/scalar", ET_TWOFISH256, {}, tf256.gcrypt}, key, buffer);
        twofish_force_vector(TWOFISH_VECTOR_AUTO);
    }
    if (twofish_force_vector(TWOFISH_VECTOR_AVX512)) {
        measured += measure({"Twofish-256 B/AVX-512", ET_TWOFISH256, {}, tf256.gcrypt}, key, buffer);
        twofish_force_vector(TWOFISH_VECTOR_AUTO);
    }

    // The OpenSSL reference against OpenSSL's own best on this processor.
    std::printf("OpenSSL reference (IV per sector) against one chain of 512-byte calls, as openssl speed -evp ... "
                "-bytes 512 measures:\n");
    for (const auto& [label, name, key_bytes] : {std::tuple{"AES-128", "AES-128-CBC", 16},
                                                std::tuple{"AES-256", "AES-256-CBC", 32}}) {
        const Reference per_sector = evp_reference(name, key, key_bytes, true);
        const Reference chained = evp_speed_check(name, key, key_bytes);
        if (!per_sector.run || !chained.run) continue;
        for (int encrypt : {1, 0}) {
            const std::vector<double> r = best_rates({per_sector.run, chained.run}, encrypt, buffer);
            std::printf("%-22s %-7s %9.1f MB/s with an IV per sector, %9.1f chained: %.2f of it\n", label,
                        encrypt ? "encrypt" : "decrypt", r[0], r[1], r[0] / r[1]);
            ++measured;
        }
    }

    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (deflt) OSSL_PROVIDER_unload(deflt);
    if (measured == 0) {
        std::fprintf(stderr, "bench_sector_ciphers: measured nothing\n");
        return 1;
    }
    return 0;
}
