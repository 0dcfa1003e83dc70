// Little-endian integer fields for records with a fixed byte layout.
//
// Each field is a byte array of alignment 1, so a record built from them has exactly the
// layout its declaration shows on every compiler, and reads and writes are explicit
// little-endian whatever the host order.
#pragma once

#include <cstdint>
#include <cstring>

namespace vmk {

template <typename T>
struct le_int {
    uint8_t b[sizeof(T)];

    constexpr T get() const {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
        return v;
    }
    constexpr void set(T v) {
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    constexpr operator T() const { return get(); }
    constexpr le_int& operator=(T v) {
        set(v);
        return *this;
    }
};

using le16 = le_int<uint16_t>;
using le32 = le_int<uint32_t>;
using le64 = le_int<uint64_t>;
static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void store_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Text of a fixed, zero-terminated field; never reads past the field, even when a
// damaged or hostile record left out the terminating zero.
inline size_t fixed_text_length(const void* field, size_t size) {
    const void* z = std::memchr(field, 0, size);
    return z ? static_cast<size_t>(static_cast<const char*>(z) - static_cast<const char*>(field)) : size;
}

}  // namespace vmk
