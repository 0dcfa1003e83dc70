/*
 * Builds the fixed start of a new header, and accepts or refuses one read from a file by its
 * version, size and magic alone.
 */
#include "engine/header/header_format.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/files/text_cut.h"

void init_fixed_header(S_HDR_200* hdr, uint16_t header_size, uint16_t encryption_type) {
    // The geometry stays 0, and a zero bytes_per_sector is what makes read_geometry copy the
    // values in from a FAT boot sector.
    std::memset(hdr, 0, sizeof *hdr);
    std::memcpy(hdr->banner, HEADER_BANNER, sizeof HEADER_BANNER);
    std::memcpy(hdr->magic, HEADER_MAGIC, sizeof HEADER_MAGIC);
    std::memcpy(hdr->version_text, HEADER_VERSION_TEXT, sizeof HEADER_VERSION_TEXT);
    hdr->header_version = HEADER_VERSION_300;
    hdr->header_size = header_size;
    hdr->encryption_type = encryption_type;
    hdr->creator_version = HEADER_CREATOR_VERSION;
    hdr->creator_stamp = HEADER_CREATOR_STAMP;
    std::memcpy(hdr->creator_title, HEADER_CREATOR_TITLE, sizeof HEADER_CREATOR_TITLE);
}

namespace {
bool magic_is(const S_HDR_200& hdr, const char* text, size_t length) {
    // The lengths must agree too, so a field that merely begins with the right word is refused.
    return vmk::fixed_text_length(hdr.magic, sizeof hdr.magic) == length && std::memcmp(hdr.magic, text, length) == 0;
}
}  // namespace

VOLUME_ERROR check_fixed_header(const S_HDR_200& hdr) {
    const uint16_t version = hdr.header_version;
    // Tested before size and magic, so a start of all zeros answers 118, not 116.
    if (version != HEADER_VERSION_200 && version != HEADER_VERSION_300) return VE_INCOMPATIBLE_VERSION;
    const uint16_t size = hdr.header_size;
    if (size < HEADER_SIZE_MIN || size % HEADER_SIZE_UNIT != 0) return VE_NOT_A_VOLUME;
    if (!magic_is(hdr, HEADER_MAGIC, sizeof HEADER_MAGIC - 1) &&
        !magic_is(hdr, HEADER_MAGIC_OLD, sizeof HEADER_MAGIC_OLD - 1))
        return VE_NOT_A_VOLUME;
    return VE_SUCCESS;
}

size_t header_description_length(const S_HDR_200& hdr) {
    const std::string_view text(hdr.description, vmk::fixed_text_length(hdr.description, sizeof hdr.description));
    // A description filling all 64 bytes is cut to at most 63.
    return utf8_cut_length(text, sizeof hdr.description - 1);
}
