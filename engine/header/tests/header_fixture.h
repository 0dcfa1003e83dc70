// Builds header images for tests: a fixed part and any chunks, laid out and
// checksummed the way a volume file holds them.
#pragma once

#include <cstring>
#include <vector>

#include "engine/header/chunks.h"
#include "engine/header/header_format.h"
#include "engine/common/le.h"

namespace vmk_test {

struct RawChunk {
    uint16_t type;
    uint16_t size;
    std::vector<uint8_t> body;  // bytes from chunk offset 8; zero-filled to size
};

inline S_HDR_200& fixed_of(std::vector<uint8_t>& image) { return *reinterpret_cast<S_HDR_200*>(image.data()); }

// A header of header_size bytes holding the chunks in order, each with its offset and
// checksum set and chunk_count matching.
inline std::vector<uint8_t> build_header(const std::vector<RawChunk>& chunks, uint16_t header_size = 4096,
                                         uint16_t encryption_type = 20) {
    std::vector<uint8_t> image(header_size, 0);
    init_fixed_header(&fixed_of(image), header_size, encryption_type);
    size_t at = HEADER_FIXED_SIZE;
    for (const RawChunk& c : chunks) {
        uint8_t* p = image.data() + at;
        vmk::store_le16(p, c.size);
        vmk::store_le16(p + 2, c.type);
        vmk::store_le16(p + 4, static_cast<uint16_t>(at));
        if (!c.body.empty()) std::memcpy(p + 8, c.body.data(), std::min<size_t>(c.body.size(), c.size - 8u));
        set_chunk_checksum(p, c.size);
        at += c.size;
    }
    fixed_of(image).chunk_count = static_cast<uint16_t>(chunks.size());
    return image;
}

// Bytes of a body (from chunk offset 8) with little-endian words put at chunk offsets.
struct Body {
    std::vector<uint8_t> bytes;
    explicit Body(uint16_t chunk_size) : bytes(chunk_size - 8u, 0) {}
    Body& u16(uint16_t chunk_offset, uint16_t v) {
        vmk::store_le16(bytes.data() + chunk_offset - 8, v);
        return *this;
    }
    Body& u32(uint16_t chunk_offset, uint32_t v) {
        vmk::store_le32(bytes.data() + chunk_offset - 8, v);
        return *this;
    }
    Body& fill(uint16_t chunk_offset, uint16_t length, uint8_t v) {
        std::memset(bytes.data() + chunk_offset - 8, v, length);
        return *this;
    }
    operator std::vector<uint8_t>() const { return bytes; }
};

inline RawChunk salt_chunk(uint32_t iterations = 4000, uint32_t length = 128) {
    return {CHUNK_SALT, 144, Body(144).u32(8, iterations).u32(12, length).fill(16, 128, 0x5C)};
}

}  // namespace vmk_test
