// A volume header in memory: the image of header_size bytes, its chunk list and what is
// waiting to be written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/header/chunks.h"
#include "engine/header/header_format.h"
#include "engine/common/result_codes.h"

class HostFile;

class C_HEADER_IMAGE {
public:
    C_HEADER_IMAGE() = default;
    ~C_HEADER_IMAGE();
    C_HEADER_IMAGE(const C_HEADER_IMAGE&) = delete;
    C_HEADER_IMAGE& operator=(const C_HEADER_IMAGE&) = delete;

    // Takes a header image read from a volume file (header_size bytes from offset 0) and
    // checks the fixed part (118, 116) and the chunk list (121).
    VOLUME_ERROR load(std::vector<uint8_t> image);

    // Starts a new header from a fixed part: an image of its header_size with no chunks,
    // the fixed part marked changed. 116 when the fixed part's size is not usable.
    VOLUME_ERROR create(const S_HDR_200& fixed);

    bool has_image() const { return !image_.empty(); }
    S_HDR_200& fixed() { return *reinterpret_cast<S_HDR_200*>(image_.data()); }
    const S_HDR_200& fixed() const { return *reinterpret_cast<const S_HDR_200*>(image_.data()); }
    void mark_fixed_changed() { fixed_changed_ = true; }
    bool fixed_changed() const { return fixed_changed_; }
    // The fixed part or any chunk is waiting to be written.
    bool is_changed() const;

    uint16_t header_size() const { return image_.empty() ? 0 : fixed().header_size.get(); }
    uint16_t used_end() const { return used_end_; }

    // Chunks in file order; searches that must meet the newest first walk them backwards.
    size_t chunk_total() const { return chunks_.size(); }
    C_CHUNK* chunk(size_t index) const { return chunks_[index].get(); }
    // The newest chunk of a type (the last in the file), or none.
    C_CHUNK* newest_of_type(uint16_t type) const;

    // Puts a chunk at the used end: 127 (and nothing changes) when it does not fit.
    VOLUME_ERROR append_chunk(std::unique_ptr<C_CHUNK> chunk);

    // The header_size bytes that go to disk: the image with every changed chunk
    // serialised into place and zeros from the used end on.
    std::vector<uint8_t> compose() const;

    // Writes the composed header in one write at offset 0 followed by a data sync, so a
    // process that dies midway leaves either the old or the new header; then clears the
    // changed marks. 20 when the write or the sync fails.
    VOLUME_ERROR write(HostFile& file);

    // The raw image as last read or written.
    const std::vector<uint8_t>& image() const { return image_; }

private:
    void reset();

    std::vector<uint8_t> image_;
    std::vector<std::unique_ptr<C_CHUNK>> chunks_;
    uint16_t used_end_ = 0;
    bool fixed_changed_ = false;
};
