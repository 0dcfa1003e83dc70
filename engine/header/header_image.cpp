/*
 * Keeps a volume header as one byte buffer plus a list of chunk objects, either parsed from it or
 * added to it. An object is filled by load() or create(), which first drop what it held;
 * append_chunk() then places further chunks at the used end. Edits to chunks live in the chunk
 * objects until compose() merges them into a copy of the buffer and write() puts that copy on
 * disk. The buffer, the chunk offsets, the stored chunk count and the used end have to stay in
 * step.
 */
#include "engine/header/header_image.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "platform/files/host_file.h"

namespace {
void wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}
}  // namespace

C_HEADER_IMAGE::~C_HEADER_IMAGE() { reset(); }

void C_HEADER_IMAGE::reset() {
    // Wiping comes before clear(): wipe() goes by size(), so after clear() it would find nothing
    // to do and the old bytes would stay in memory.
    wipe(image_);
    image_.clear();
    chunks_.clear();
    used_end_ = 0;
    fixed_changed_ = false;
}

VOLUME_ERROR C_HEADER_IMAGE::load(std::vector<uint8_t> image) {
    reset();
    if (image.size() < HEADER_FIXED_SIZE) {
        wipe(image);
        return VE_NOT_A_VOLUME;
    }
    const S_HDR_200& hdr = *reinterpret_cast<const S_HDR_200*>(image.data());
    VOLUME_ERROR result = check_fixed_header(hdr);
    if (result == VE_SUCCESS && image.size() != hdr.header_size.get()) result = VE_NOT_A_VOLUME;
    if (result != VE_SUCCESS) {
        wipe(image);
        return result;
    }

    const uint16_t header_size = hdr.header_size;
    const uint16_t expected = hdr.chunk_count;
    std::vector<std::unique_ptr<C_CHUNK>> chunks;
    size_t offset = HEADER_FIXED_SIZE;
    size_t used_end = HEADER_FIXED_SIZE;
    result = expected > HEADER_CHUNKS_MAX ? VE_DAMAGED : VE_SUCCESS;
    while (result == VE_SUCCESS && offset + CHUNK_HEAD_SIZE <= header_size) {
        const uint8_t* p = image.data() + offset;
        const uint16_t size = vmk::load_le16(p);
        if (size == 0) break;
        // A chunk states its own position in bytes 4 and 5, so one that was copied or shifted
        // elsewhere is refused. The sum offset + size is formed in size_t and cannot wrap at 16
        // bits.
        if (chunks.size() == HEADER_CHUNKS_MAX || size % 8 != 0 || size < CHUNK_MIN_SIZE ||
            offset + size > header_size || vmk::load_le16(p + 4) != offset) {
            result = VE_DAMAGED;
            break;
        }
        std::unique_ptr<C_CHUNK> chunk = make_chunk(p, size);
        if (!chunk || !chunk->checksum_matches() || chunk->check_content() != VE_SUCCESS) {
            result = VE_DAMAGED;
            break;
        }
        chunks.push_back(std::move(chunk));
        offset += size;
        used_end = offset;
    }
    if (result == VE_SUCCESS && chunks.size() != expected) result = VE_DAMAGED;
    // Behind its chunks a writer leaves zeros, or at most the stale end of a longer list,
    // never reaching into the header's last sector unless the list itself does. Anything
    // there is a disk sector, taken in by a fixed part that claims a longer header than
    // the one written.
    const size_t last_sector = std::max(used_end, size_t{header_size} - HEADER_SIZE_UNIT);
    if (result == VE_SUCCESS && std::any_of(image.begin() + static_cast<std::ptrdiff_t>(last_sector), image.end(),
                                            [](uint8_t b) { return b != 0; }))
        result = VE_DAMAGED;
    if (result != VE_SUCCESS) {
        wipe(image);
        return result;
    }
    image_ = std::move(image);
    chunks_ = std::move(chunks);
    // Chunks reach the fixed part and the salt chunk through this pointer, so the header object
    // must stay at its address for as long as they use it.
    for (auto& c : chunks_) c->set_owner(this);
    used_end_ = static_cast<uint16_t>(used_end);
    return VE_SUCCESS;
}

// The argument must not refer into this object's own image, because reset() wipes that before the
// copy is taken. The copied chunk count is zeroed since append_chunk() counts up from it.
VOLUME_ERROR C_HEADER_IMAGE::create(const S_HDR_200& fixed) {
    reset();
    const uint16_t size = fixed.header_size;
    if (size < HEADER_SIZE_MIN || size % HEADER_SIZE_UNIT != 0) return VE_NOT_A_VOLUME;
    image_.assign(size, 0);
    std::memcpy(image_.data(), &fixed, sizeof fixed);
    this->fixed().chunk_count = 0;
    used_end_ = HEADER_FIXED_SIZE;
    fixed_changed_ = true;
    return VE_SUCCESS;
}

bool C_HEADER_IMAGE::is_changed() const {
    if (fixed_changed_) return true;
    for (const auto& c : chunks_)
        if (c->is_changed()) return true;
    return false;
}

C_CHUNK* C_HEADER_IMAGE::newest_of_type(uint16_t type) const {
    for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it)
        if ((*it)->type() == type) return it->get();
    return nullptr;
}

VOLUME_ERROR C_HEADER_IMAGE::append_chunk(std::unique_ptr<C_CHUNK> chunk) {
    if (!chunk || image_.empty()) return VE_INTERNAL;
    // The sum is widened first so that it cannot wrap. With 1000 bytes used, a chunk of 136 needs
    // 1136 and is refused by a header of 1024.
    if (static_cast<size_t>(used_end_) + chunk->size() > header_size() || chunks_.size() >= HEADER_CHUNKS_MAX)
        return VE_HEADER_FULL;
    chunk->set_offset(used_end_);
    chunk->set_owner(this);
    chunk->mark_changed();
    used_end_ = static_cast<uint16_t>(used_end_ + chunk->size());
    chunks_.push_back(std::move(chunk));
    fixed().chunk_count = static_cast<uint16_t>(fixed().chunk_count.get() + 1);
    fixed_changed_ = true;
    return VE_SUCCESS;
}

std::vector<uint8_t> C_HEADER_IMAGE::compose() const {
    std::vector<uint8_t> out(image_);
    for (const auto& c : chunks_)
        if (c->is_changed()) c->serialize(out.data() + c->offset());
    std::memset(out.data() + used_end_, 0, out.size() - used_end_);
    return out;
}

VOLUME_ERROR C_HEADER_IMAGE::write(HostFile& file) {
    if (image_.empty()) return VE_INTERNAL;
    std::vector<uint8_t> out = compose();
    // On failure image_ and the change marks stay as they were, so a later write() sends the same
    // changes again.
    if (file.write_at(0, out.data(), out.size()) != 0 || file.sync_data() != 0) {
        wipe(out);
        return VE_DISK_ERROR;
    }
    wipe(image_);
    image_ = std::move(out);
    fixed_changed_ = false;
    for (auto& c : chunks_) c->mark_clean();
    return VE_SUCCESS;
}
