// The image's first sector, read when a header is unlocked: the disk's geometry (from a FAT
// boot sector, else from the header), and what the sector tells about a fixed part that
// claims another data offset or cipher than the image was written with.
#include <cstring>

#include <openssl/crypto.h>

#include "engine/common/le.h"
#include "engine/header/header.h"
#include "engine/keys/encryption_types.h"

using vmk::load_le16;
using vmk::load_le32;

namespace {

constexpr size_t k_first_sector = 512;

bool sector_all_zero(const uint8_t* sector) {
    uint8_t any = 0;
    for (size_t i = 0; i < k_first_sector; ++i) any |= sector[i];
    return any == 0;
}

// A first sector as the volume's creation or a file system left it: a boot signature, or
// zeros (a wiped start, ext2/3/4's empty first sector).
bool shows_its_writing(const uint8_t* sector) {
    return (sector[510] == 0x55 && sector[511] == 0xAA) || sector_all_zero(sector);
}

}  // namespace

VOLUME_ERROR C_HEADER::read_geometry() {
    uint8_t sector[k_first_sector];
    size_t done = 0;
    if (file_.read_at(header_size(), sector, sizeof sector, &done) != 0 || done != sizeof sector)
        return VE_DAMAGED;
    uint8_t stored[k_first_sector];
    std::memcpy(stored, sector, sizeof stored);
    cipher_(0, sector, sizeof sector, key_, 0);
    // Every sector of an image is stored encrypted, sector 0 from the volume's creation on:
    // stored zeros that the cipher does not read as zeros are the filler behind a header's
    // chunks, so the fixed part claims a header shorter than the one written. (One claiming
    // a longer header takes a disk sector in as its last one, which must be filler: the
    // chunk list refuses it.) Beyond that, what the sector holds is the person's: another
    // file system, random bytes.
    const bool filler = sector_all_zero(stored) && !sector_all_zero(sector);
    const bool told_apart = !filler && (shows_its_writing(sector) || !reads_as_sibling_type(stored));
    OPENSSL_cleanse(stored, sizeof stored);
    if (!told_apart) {
        OPENSSL_cleanse(sector, sizeof sector);
        return VE_DAMAGED;
    }

    const bool jump = sector[0] == 0xE9 || sector[0] == 0xEB;
    const bool fat_text = std::memcmp(sector + 54, "FAT12", 5) == 0 || std::memcmp(sector + 54, "FAT16", 5) == 0 ||
                          std::memcmp(sector + 82, "FAT32", 5) == 0;
    const bool is_fat = jump && load_le16(sector + 11) == 512 && sector[510] == 0x55 && sector[511] == 0xAA && fat_text;

    S_HDR_200& hdr = image_.fixed();
    if (is_fat) {
        std::memcpy(boot_parameters_, sector + 11, BOOT_PARAMETERS_SIZE);
        has_boot_parameters_ = true;
        const uint32_t bps = load_le16(sector + 11);
        const uint32_t spt = load_le16(sector + 24);
        const uint32_t heads = load_le16(sector + 26);
        uint32_t total = load_le16(sector + 19);
        if (total == 0) total = load_le32(sector + 32);
        // A boot sector without a track size or head count is damaged, not a divisor.
        if (spt == 0 || heads == 0) {
            OPENSSL_cleanse(sector, sizeof sector);
            return VE_DAMAGED;
        }
        uint8_t partition;
        uint32_t signature;
        if (load_le16(sector + 22) != 0) {
            // FAT12 or FAT16: the boot sector's own file-system text tells which.
            partition = std::memcmp(sector + 54, "FAT16", 5) == 0 ? PARTITION_FAT16 : PARTITION_FAT12;
            signature = load_le32(sector + 39);
        } else {
            partition = PARTITION_FAT32;
            signature = load_le32(sector + 67);
        }
        const uint32_t cylinders = total / spt / heads;
        OPENSSL_cleanse(sector, sizeof sector);
        if (bps == 0 || cylinders == 0) return VE_DAMAGED;
        bytes_per_sector_ = bps;
        sectors_per_track_ = spt;
        tracks_per_cylinder_ = heads;
        cylinders_ = cylinders;
        signature_ = signature;
        partition_type_ = partition;
        if (hdr.bytes_per_sector.get() == 0) {
            hdr.bytes_per_sector = bps;
            hdr.sectors_per_track = spt;
            hdr.tracks_per_cylinder = heads;
            hdr.cylinders = cylinders;
            hdr.signature = signature;
            hdr.partition_type = partition;
            image_.mark_fixed_changed();
        }
        return VE_SUCCESS;
    }
    OPENSSL_cleanse(sector, sizeof sector);
    bytes_per_sector_ = hdr.bytes_per_sector;
    sectors_per_track_ = hdr.sectors_per_track;
    tracks_per_cylinder_ = hdr.tracks_per_cylinder;
    cylinders_ = hdr.cylinders;
    signature_ = hdr.signature;
    partition_type_ = hdr.partition_type;
    if (bytes_per_sector_ == 0 || sectors_per_track_ == 0 || tracks_per_cylinder_ == 0 || cylinders_ == 0)
        return VE_DAMAGED;
    return VE_SUCCESS;
}

bool C_HEADER::reads_as_sibling_type(const uint8_t* stored) const {
    // The encryption type of the fixed part is in the clear. The password chunks pin it
    // down (their kind, key length and, for the newer kinds, the type itself), except
    // among the oldest types, whose chunks and keys look alike: there a first sector that
    // shows how it was written under a sibling type, and not under the volume's own, says
    // which one the type field was changed from.
    const uint16_t own = encryption_type();
    const uint16_t kind = password_chunk_for_type(own);
    if (kind == CHUNK_PASS_NATIVE) return false;
    bool found = false;
    for (uint16_t other = 1; other <= ET_LAST && !found; ++other) {
        const CIPHER_ROUTINE routine = cipher_routine_for_type(other);
        if (other == own || routine == nullptr || password_chunk_for_type(other) != kind ||
            key_bytes_for_type(other) != key_length_)
            continue;
        // Only a type that would have made this very key.
        uint8_t key[HEADER_KEY_MAX];
        std::memcpy(key, key_, sizeof key);
        uint32_t length = key_length_;
        uint16_t chunk_type = 0;
        key_length_for_type(key, &length, &chunk_type, other);
        const bool same_key = length == key_length_ && CRYPTO_memcmp(key, key_, length) == 0;
        OPENSSL_cleanse(key, sizeof key);
        if (!same_key) continue;
        uint8_t sector[k_first_sector];
        std::memcpy(sector, stored, sizeof sector);
        routine(0, sector, sizeof sector, key_, 0);
        found = shows_its_writing(sector);
        OPENSSL_cleanse(sector, sizeof sector);
    }
    return found;
}
