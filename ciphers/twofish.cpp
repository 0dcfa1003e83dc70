// Twofish calls: key set-up, cipher instances, modes, and the once-made core choice.
#include "ciphers/twofish.h"

#include <atomic>
#include <cstring>

#include "ciphers/material.h"
#include "ciphers/twofish_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

using namespace vmk::ciphers;

namespace {

// Turns key material into a key instance and a mode and IV into a cipher instance, then runs whole
// blocks through the core set the processor test picks. The two block calls share run_blocks,
// which puts the subkeys in the order the work needs before it enters a core. That reordering
// writes to the key instance, so threads sharing one must not overlap calls unless its direction
// already fits. Process-wide atomics hold the core choice, the vector setting and the trial's
// answer.
std::atomic<const TWOFISH_CORE_SET*> g_cores{nullptr};
std::atomic<int> g_vector{TWOFISH_VECTOR_AUTO};  // as forced; AUTO unless a test forces
std::atomic<int> g_lanes_trial{-1};               // the trial's answer, -1 before it ran

// The first call of any core makes the choice; a race between two first callers is
// harmless because both choose the same set.
const TWOFISH_CORE_SET& cores() {
    const TWOFISH_CORE_SET* set = g_cores.load(std::memory_order_acquire);
    if (!set) {
        // Null also stands for "choose again": twofish_force_core stores it for
        // TWOFISH_CORE_UNCHOSEN, and the next call then repeats the probe.
        set = twofish_core_for_class(twofish_processor_class(twofish_probe_processor())) == TWOFISH_CORE_A
                  ? &k_twofish_core_a
                  : &k_twofish_core_b;
        g_cores.store(set, std::memory_order_release);
    }
    return *set;
}

// Puts the subkeys in the order of the other direction: whitening halves swapped, round
// pairs reversed. Applying it twice restores the original order.
void reverse_round_subkeys(TWOFISH_KEY_INSTANCE* key, uint8_t new_direction) {
    uint32_t* k = key->subkeys;
    for (int i = 0; i < 4; ++i) std::swap(k[i], k[i + 4]);
    // r = 0 swaps words 8 and 38 (and 9 and 39), r = 7 swaps 22 and 24. The loop must stop at 8,
    // since running on to 16 would swap each pair back. The two words inside a pair keep their
    // order.
    for (int r = 0; r < 8; ++r) {
        std::swap(k[8 + 2 * r], k[8 + 2 * (15 - r)]);
        std::swap(k[9 + 2 * r], k[9 + 2 * (15 - r)]);
    }
    key->direction = new_direction;
}

void ensure_direction(TWOFISH_KEY_INSTANCE* key, uint8_t direction) {
    if (key->direction != direction) reverse_round_subkeys(key, direction);
}

void cfb1(TWOFISH_CIPHER_INSTANCE* cipher, TWOFISH_KEY_INSTANCE* key, const uint8_t* in, uint8_t* out, size_t bits,
          bool decrypt) {
    // CFB runs the block cipher forwards for decryption too, so a key made for decryption is
    // turned round here.
    ensure_direction(key, CIPHER_DIR_ENCRYPT);
    uint8_t reg[16], block[16];
    std::memcpy(reg, cipher->iv, 16);
    for (size_t i = 0; i < bits; ++i) {
        // One full block encryption yields one keystream bit, the top bit of block[0]; a 16-byte
        // block therefore costs 128 core calls.
        cores().encrypt(key, nullptr, reg, block, 1);
        const int shift = 7 - static_cast<int>(i % 8);
        const uint8_t in_bit = (in[i / 8] >> shift) & 1;
        const uint8_t out_bit = in_bit ^ (block[0] >> 7);
        // Replaces a single bit and keeps its neighbours. As in_bit was read first, in and out may
        // be the same buffer.
        out[i / 8] = static_cast<uint8_t>((out[i / 8] & ~(1u << shift)) | (out_bit << shift));
        // The register takes in the ciphertext bit in both directions: the input when decrypting,
        // the output when encrypting.
        const uint8_t feed = decrypt ? in_bit : out_bit;
        // Shifts the 128-bit register left by one. Going upwards matters, because reg[b + 1] must
        // still hold its old top bit when reg[b] takes it.
        for (int b = 0; b < 15; ++b) reg[b] = static_cast<uint8_t>((reg[b] << 1) | (reg[b + 1] >> 7));
        reg[15] = static_cast<uint8_t>((reg[15] << 1) | feed);
    }
    std::memcpy(cipher->iv, reg, 16);
    wipe(block, sizeof block);
}

int run_blocks(TWOFISH_CIPHER_INSTANCE* cipher, TWOFISH_KEY_INSTANCE* key, const uint8_t* in, int input_bits,
               uint8_t* out, bool decrypt) {
    if (!cipher || !key) return CIPHER_BAD_STATE;
    if (cipher->mode != CIPHER_MODE_ECB && cipher->mode != CIPHER_MODE_CBC && cipher->mode != CIPHER_MODE_CFB1)
        return CIPHER_BAD_MODE;
    // Comes after the mode test, so a bad mode is reported even when there is no input.
    if (!in || input_bits <= 0) return 0;
    // Bits past the last whole block are left alone: 300 bits give 2 blocks and a return value of
    // 256.
    const size_t blocks = static_cast<size_t>(input_bits) / 128;
    if (blocks == 0) return 0;
    if (cipher->mode == CIPHER_MODE_CFB1) {
        cfb1(cipher, key, in, out, blocks * 128, decrypt);
    } else {
        // A null chain tells the core to treat the blocks as independent, which is ECB.
        uint32_t* chain = cipher->mode == CIPHER_MODE_CBC ? cipher->chain : nullptr;
        if (decrypt) {
            ensure_direction(key, CIPHER_DIR_DECRYPT);
            cores().decrypt(key, chain, in, out, blocks);
        } else {
            ensure_direction(key, CIPHER_DIR_ENCRYPT);
            cores().encrypt(key, chain, in, out, blocks);
        }
    }
    return static_cast<int>(blocks * 128);
}

}  // namespace

int twofish_make_key(TWOFISH_KEY_INSTANCE* key, int direction, int key_bits, const void* material, int binary) {
    if (!key) return CIPHER_BAD_KEY_INSTANCE;
    // Longer keys would overrun the key words; a length of 0 or less has no key at all.
    if (key_bits <= 0 || key_bits > 256) return CIPHER_BAD_KEY_MAT;
    // From here the old key is gone; the two error returns above leave the instance as it was.
    std::memset(key, 0, sizeof *key);
    key->direction = static_cast<uint8_t>(direction ? CIPHER_DIR_DECRYPT : CIPHER_DIR_ENCRYPT);
    // Shorter keys are zero-padded to the next defined length; 16 rounds for every length.
    key->key_bits = key_bits <= 128 ? 128 : (key_bits + 63) / 64 * 64;
    key->rounds = 16;
    if (!material || (!binary && static_cast<const char*>(material)[0] == '\0')) return CIPHER_OK;

    uint8_t raw[32] = {};
    // A binary key whose length is not a multiple of 8 keeps the high bits of its last byte: 100
    // bits copy 13 bytes and mask the last with 0xF0. key_text keeps that byte unmasked.
    if (binary) {
        const size_t bytes = (static_cast<size_t>(key_bits) + 7) / 8;
        std::memcpy(raw, material, bytes);
        std::memcpy(key->key_text, material, bytes);
        if (key_bits % 8) raw[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - key_bits % 8));
    } else {
        const char* text = static_cast<const char*>(material);
        const size_t digits = (static_cast<size_t>(key_bits) + 3) / 4;
        for (size_t i = 0; i < digits; ++i) {
            const int v = hex_nibble(text[i]);
            if (v < 0) {
                wipe(raw, sizeof raw);
                std::memset(key, 0, sizeof *key);
                return CIPHER_BAD_KEY_MAT;
            }
            // The first digit of a pair is the high half, so "A7" gives 0xA0 and then 0xA7.
            raw[i / 2] |= static_cast<uint8_t>(i % 2 ? v : v << 4);
        }
        std::memcpy(key->key_text, text, digits);
    }
    for (int i = 0; i < 8; ++i) key->key_words[i] = load_le32(raw + 4 * i);
    wipe(raw, sizeof raw);
    cores().schedule(key);
    // The schedule writes encryption order, yet direction already says decryption.
    // ensure_direction would see a match and do nothing, hence the direct call.
    if (key->direction == CIPHER_DIR_DECRYPT) reverse_round_subkeys(key, CIPHER_DIR_DECRYPT);
    return CIPHER_OK;
}

int twofish_cipher_init(TWOFISH_CIPHER_INSTANCE* cipher, int mode, const void* iv, int binary) {
    if (!cipher) return CIPHER_BAD_STATE;
    uint8_t bytes[16] = {};
    // The IV is parsed before anything is stored, so a bad digit leaves the cipher instance
    // unchanged.
    if (iv && mode != CIPHER_MODE_ECB) {
        if (binary)
            std::memcpy(bytes, iv, 16);
        else if (!parse_hex(static_cast<const char*>(iv), 16, bytes))
            return CIPHER_BAD_TWOFISH_IV;
    }
    cipher->mode = static_cast<uint8_t>(mode);
    std::memcpy(cipher->iv, bytes, 16);
    // The IV is kept twice: CFB1 reads and updates the bytes in iv, CBC the little-endian words in
    // chain.
    for (int i = 0; i < 4; ++i) cipher->chain[i] = load_le32(bytes + 4 * i);
    return CIPHER_OK;
}

int twofish_block_encrypt(TWOFISH_CIPHER_INSTANCE* cipher, TWOFISH_KEY_INSTANCE* key, const uint8_t* input,
                          int input_bits, uint8_t* output) {
    return run_blocks(cipher, key, input, input_bits, output, false);
}

int twofish_block_decrypt(TWOFISH_CIPHER_INSTANCE* cipher, TWOFISH_KEY_INSTANCE* key, const uint8_t* input,
                          int input_bits, uint8_t* output) {
    return run_blocks(cipher, key, input, input_bits, output, true);
}

int twofish_cbc_encrypt_chains(TWOFISH_KEY_INSTANCE* key, uint8_t* data, size_t count, size_t chain_bytes,
                               const uint8_t* ivs) {
    if (!key) return CIPHER_BAD_STATE;
    const size_t blocks = chain_bytes / 16;
    // The bit count must fit the int result. With 512-byte chains (4096 bits each), 524287 chains
    // pass and 524288 return 0.
    if (!data || count == 0 || blocks == 0 || blocks * 128 * count > 0x7FFFFFFF) return 0;
    ensure_direction(key, CIPHER_DIR_ENCRYPT);
    size_t done = 0;
    // The vector code takes chains in multiples of 32 and reports how many it finished; the loop
    // below does the rest. It steps by 16 * blocks where the loop steps by chain_bytes, so
    // chain_bytes must be a multiple of 16 for the two to agree.
    if (&cores() == &k_twofish_core_b && twofish_use_avx512())
        done = twofish_avx512_encrypt_chains(key, data, count, blocks, ivs);
    for (; done < count; ++done) {
        uint32_t chain[4];
        for (int i = 0; i < 4; ++i) chain[i] = load_le32(ivs + 16 * done + 4 * i);
        uint8_t* p = data + done * chain_bytes;
        cores().encrypt(key, chain, p, p, blocks);
    }
    return static_cast<int>(blocks * 128 * count);
}

#if defined(__x86_64__)
namespace {
// Whether a flags-register bit can be toggled. The stack pointer steps over the red zone,
// which pushes would otherwise overwrite.
bool flag_toggles(uint64_t mask) {
    uint64_t before = 0, after = 0;
    // All operands are in registers because the stack pointer moves inside the block. The saved
    // flags are put back before the end, so the tested bit does not stay flipped.
    asm volatile(
        "sub $128, %%rsp\n\t"
        "pushfq\n\t"
        "pop %0\n\t"
        "mov %0, %1\n\t"
        "xor %2, %1\n\t"
        "push %1\n\t"
        "popfq\n\t"
        "pushfq\n\t"
        "pop %1\n\t"
        "push %0\n\t"
        "popfq\n\t"
        "add $128, %%rsp"
        : "=&r"(before), "=&r"(after)
        : "r"(mask)
        : "cc", "memory");
    return ((before ^ after) & mask) != 0;
}
}  // namespace
#endif

TWOFISH_PROBE twofish_probe_processor() {
    TWOFISH_PROBE p{};
#if defined(__x86_64__)
    p.alignment_check_toggles = flag_toggles(1u << 18);
    p.identification_toggles = flag_toggles(1u << 21);
    if (p.identification_toggles) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        __cpuid(0, a, b, c, d);
        p.max_leaf = a;
        // Leaf 0 spells the vendor name in the order EBX, EDX, ECX. The thirteenth byte stays zero
        // from the initialization and ends the string.
        std::memcpy(p.vendor, &b, 4);
        std::memcpy(p.vendor + 4, &d, 4);
        std::memcpy(p.vendor + 8, &c, 4);
        if (a >= 1) {
            __cpuid(1, a, b, c, d);
            p.leaf1_eax = a;
        }
    }
#endif
    return p;
}

int twofish_processor_class(const TWOFISH_PROBE& probe) {
    if (!probe.alignment_check_toggles) return 3;
    if (!probe.identification_toggles) return 4;
    // The class is the family field, bits 8 to 11: 0x52C gives 5 and so set A, 0x306A9 gives 6 and
    // so set B. Other vendors get 4 whatever their family.
    if (std::strncmp(probe.vendor, "GenuineIntel", 12) == 0 && probe.max_leaf >= 1)
        return static_cast<int>((probe.leaf1_eax >> 8) & 0xF);
    return 4;
}

TWOFISH_CORE twofish_core_for_class(int processor_class) {
    return processor_class == 5 ? TWOFISH_CORE_A : TWOFISH_CORE_B;
}

TWOFISH_CORE twofish_active_core() { return &cores() == &k_twofish_core_a ? TWOFISH_CORE_A : TWOFISH_CORE_B; }

void twofish_force_core(TWOFISH_CORE core) {
    const TWOFISH_CORE_SET* set = core == TWOFISH_CORE_A ? &k_twofish_core_a
                                  : core == TWOFISH_CORE_B ? &k_twofish_core_b
                                                           : nullptr;
    g_cores.store(set, std::memory_order_release);
}

bool twofish_force_vector(TWOFISH_VECTOR vector) {
    // A refused request leaves the earlier setting in force.
    if (vector == TWOFISH_VECTOR_AVX512 && !twofish_avx512_available()) return false;
    g_vector.store(vector, std::memory_order_relaxed);
    return true;
}

namespace vmk::ciphers {
bool twofish_use_avx512() {
    const int v = g_vector.load(std::memory_order_relaxed);
    // Unlike the lanes choice below, this one needs no trial: for CBC chains the alternative is
    // one block at a time, not four interleaved.
    if (v != TWOFISH_VECTOR_AUTO) return v == TWOFISH_VECTOR_AVX512;
    static const bool available = twofish_avx512_available();
    return available;
}

bool twofish_lanes_for_independent_blocks() {
    const int v = g_vector.load(std::memory_order_relaxed);
    if (v != TWOFISH_VECTOR_AUTO) return v == TWOFISH_VECTOR_AVX512;
    // Made once per process; concurrent first callers each run the trial, and either
    // answer gives the same results.
    int trial = g_lanes_trial.load(std::memory_order_relaxed);
    if (trial < 0) {
        // The availability test must come first, since the trial executes AVX-512 instructions.
        // The trial calls the block routines directly and so does not come back here.
        trial = twofish_avx512_available() && twofish_avx512_wins_trial() ? 1 : 0;
        g_lanes_trial.store(trial, std::memory_order_relaxed);
    }
    return trial == 1;
}
}  // namespace vmk::ciphers
