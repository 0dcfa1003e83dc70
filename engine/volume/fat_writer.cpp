/*
 * Writes an empty FAT file system into a volume image, sector by encrypted sector. The compose
 * functions each fill one plain sector in memory; write_image_sectors encrypts sectors in place
 * and writes them. write_fat_file_system drives both in disk order: reserved area, the single FAT,
 * then the root directory with its label entry. One buffer serves all three, so its content has to
 * be rebuilt after every write. The data clusters beyond the root directory are not touched here.
 */
#include "engine/volume/fat_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/volume/aligned_buffer.h"
#include "engine/volume/host_fill.h"
#include "engine/common/le.h"
#include "engine/volume/sector_encryptor.h"
#include "platform/files/host_file.h"

using vmk::store_le16;
using vmk::store_le32;

namespace {

constexpr char k_oem_name[] = "MSDOS5.0";
constexpr uint8_t k_media_fixed = 0xF8;
// The FAT attributes archive (0x20) and volume label (0x08) together.
constexpr uint8_t k_attr_archive_label = 0x28;
constexpr uint32_t k_fat32_boot_backup = 6;
constexpr uint32_t k_fat32_fs_info = 1;
constexpr uint32_t k_fat32_root_cluster = 2;

// Batches of FAT sectors, largest first while memory allows.
constexpr size_t k_fat_batches[] = {256 * SECTOR_SIZE, 64 * SECTOR_SIZE};

// The directory is cut off first, so a dot in a folder name does no harm. Only the last extension
// goes: /a/b.c.vmk gives b.c, and a name whose only dot comes first gives an empty text.
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// File names may hold characters a FAT label must not (checkers remove such a label):
// each becomes '_', a multi-byte character as one.
std::string fat_label_characters(const std::string& name) {
    static constexpr char k_forbidden[] = "\"*+,./:;<=>?[\\]|";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // The continuation bytes (10xxxxxx) are skipped along with their lead byte, so añb becomes
        // A_B and not A__B.
        if (c >= 0x80) {
            while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
            // A zero byte must be caught by the c < 0x20 test, as strchr would find it at the end
            // of the list.
            out += '_';
        } else if (c < 0x20 || c == 0x7F || std::strchr(k_forbidden, c)) {
            out += '_';
        } else {
            out += ascii_upper(static_cast<char>(c));
        }
    }
    return out;
}

void put_text(uint8_t* at, const char* text, size_t length) { std::memcpy(at, text, length); }

}  // namespace

std::string fat_volume_label(const std::string& volume_file) {
    std::string label = fat_label_characters(base_name(volume_file));
    // Pads with spaces or cuts to the fixed field width, which the boot sector and the label entry
    // copy without a terminator. An empty base name gives a label of spaces.
    label.resize(FAT_LABEL_LENGTH, ' ');
    return label;
}

// Unlike the FAT label this one keeps its length, its case after the first letter and all its
// characters; only an ASCII first letter is raised.
std::string ntfs_volume_label(const std::string& volume_file) {
    std::string label = base_name(volume_file);
    if (!label.empty()) label[0] = ascii_upper(label[0]);
    return label;
}

uint64_t fat_system_sectors(const S_FAT_LAYOUT& l) {
    // The FAT 32 root directory is one ordinary cluster; the other types have a fixed area for it.
    const uint64_t root = l.fat_bits == 32 ? l.sectors_per_cluster : l.root_sectors();
    return uint64_t{l.reserved_sectors} + l.fat_sectors + root;
}

void compose_fat_boot_sector(uint8_t* s, const S_FAT_LAYOUT& l, const S_FORMAT_GEOMETRY& g,
                             const std::string& label) {
    std::memset(s, 0, SECTOR_SIZE);
    s[0] = 0xE9;
    put_text(s + 3, k_oem_name, 8);
    const uint64_t total = g.sectors();
    // A FAT 16 table has at most 65536 entries of two bytes, which is 256 sectors, so a longer one
    // means FAT 32.
    const bool fat32 = l.fat_sectors > 256;
    store_le16(s + 11, SECTOR_SIZE);
    s[13] = static_cast<uint8_t>(l.sectors_per_cluster);
    store_le16(s + 14, static_cast<uint16_t>(l.reserved_sectors));
    s[16] = 1;  // one FAT
    store_le16(s + 17, static_cast<uint16_t>(l.root_entries));
    // The total goes into exactly one of two fields: 70000 sectors leave 0 here and are stored in
    // the 32-bit field at byte 32.
    store_le16(s + 19, total > 0xFFFF ? 0 : static_cast<uint16_t>(total));
    s[21] = k_media_fixed;
    // The 0 is what marks FAT 32 for readers such as read_boot_layout, which then take the size
    // from byte 36.
    store_le16(s + 22, fat32 ? 0 : static_cast<uint16_t>(l.fat_sectors));
    store_le16(s + 24, static_cast<uint16_t>(g.sectors_per_track));
    store_le16(s + 26, static_cast<uint16_t>(g.tracks_per_cylinder));
    store_le32(s + 28, 0);  // hidden sectors
    store_le32(s + 32, total > 0xFFFF ? static_cast<uint32_t>(total) : 0);
    // The closing fields are the same for all types but start at byte 36, or at byte 64 after the
    // additional FAT 32 fields.
    uint8_t* ext = s + 36;
    if (fat32) {
        store_le32(s + 36, l.fat_sectors);
        store_le16(s + 40, 0);  // flags: the one FAT is active
        store_le16(s + 42, 0);  // version 0.0
        store_le32(s + 44, k_fat32_root_cluster);
        store_le16(s + 48, k_fat32_fs_info);
        store_le16(s + 50, k_fat32_boot_backup);
        ext = s + 64;
    }
    ext[0] = 0x80;  // drive number
    ext[1] = 0;     // clean
    ext[2] = 0x29;  // extended boot signature: serial, label and type follow
    store_le32(ext + 3, g.signature);
    put_text(ext + 7, label.data(), FAT_LABEL_LENGTH);
    put_text(ext + 18, fat32 ? "FAT32   " : l.fat_bits == 12 ? "FAT12   " : "FAT16   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
}

uint64_t fat_data_clusters(const S_FAT_LAYOUT& l, uint64_t sectors) {
    const uint64_t data_start = uint64_t{l.reserved_sectors} + l.fat_sectors + l.root_sectors();
    // The comparison keeps the unsigned subtraction from wrapping when the volume has no room for
    // data; a remainder smaller than a cluster is dropped.
    return sectors > data_start ? (sectors - data_start) / l.sectors_per_cluster : 0;
}

void compose_fs_info_sector(uint8_t* s, const S_FAT_LAYOUT& l, uint64_t sectors) {
    std::memset(s, 0, SECTOR_SIZE);
    store_le32(s + 0, 0x41615252);
    store_le32(s + 484, 0x61417272);
    // The true free count (every cluster but the root directory's): left "unknown", file
    // system checkers flag the summary as needing repair on a brand-new volume.
    const uint64_t clusters = fat_data_clusters(l, sectors);
    store_le32(s + 488, static_cast<uint32_t>(clusters > 0 ? clusters - 1 : 0));
    store_le32(s + 492, 2);           // next free cluster hint
    s[510] = 0x55;
    s[511] = 0xAA;
}

void compose_fat_start(uint8_t* s, uint32_t fat_bits) {
    std::memset(s, 0, SECTOR_SIZE);
    switch (fat_bits) {
    case 12:
        // Two 12-bit entries packed in three bytes: F8 FF FF reads as 0xFF8, whose low byte
        // repeats the media byte of the boot sector, and 0xFFF.
        s[0] = 0xF8;
        s[1] = 0xFF;
        s[2] = 0xFF;
        break;
    case 16:
        store_le16(s + 0, 0xFFF8);
        store_le16(s + 2, 0xFFFF);
        break;
    default:
        store_le32(s + 0, 0x0FFFFFF8);
        // Both flag bits set: cleanly shut down, no disk error. A new volume with the
        // clean-shutdown bit clear is taken for one a crash left behind, and checked and
        // repaired before its first use.
        store_le32(s + 4, 0x0FFFFFFF);
        store_le32(s + 8, 0x0FFFFFFF);  // the root directory's only cluster
        break;
    }
}

void compose_label_entry(uint8_t* s, const std::string& label, std::time_t now) {
    std::memset(s, 0, SECTOR_SIZE);
    put_text(s, label.data(), FAT_LABEL_LENGTH);
    s[11] = k_attr_archive_label;
    std::tm t{};
    localtime_r(&now, &t);
    // The date has seven bits for the year, 1980 to 2107; without the clamp a clock outside that
    // span would corrupt the field.
    const int year = std::clamp(t.tm_year + 1900 - 1980, 0, 127);
    // Seconds are stored in steps of two: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF.
    store_le16(s + 22, static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2)));
    store_le16(s + 24, static_cast<uint16_t>((year << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday));
}

// Encrypts the caller's buffer in place, so afterwards it holds ciphertext and cannot be reused as
// plain content. first counts from the start of the image, and the cipher depends on that number;
// data_offset only shifts the position in the file. Nothing is written when encryption fails.
VOLUME_ERROR write_image_sectors(HostFile& file, uint64_t data_offset, const C_SECTOR_ENCRYPTOR& cipher,
                                 uint8_t* buffer, uint64_t first, size_t count) {
    if (!cipher.encrypt(buffer, count, static_cast<uint32_t>(first))) return VE_UNSUPPORTED_ENCRYPTION;
    const uint64_t position = data_offset + first * SECTOR_SIZE;
    if (const int e = file.write_at(position, buffer, count * SECTOR_SIZE)) return host_write_error(e, position);
    return VE_SUCCESS;
}

namespace {

// Writes count sectors from first: the first composed by compose_first, the rest zero,
// in batches of the buffer's size, with a throttled busy report after each batch.
template <typename Compose>
VOLUME_ERROR write_run(HostFile& file, uint64_t data_offset, const C_SECTOR_ENCRYPTOR& cipher,
                       C_ALIGNED_BUFFER& buffer, uint64_t first, uint64_t count, const Compose& compose_first,
                       C_PROGRESS* progress) {
    const uint64_t batch = buffer.size() / SECTOR_SIZE;
    // With a 256-sector buffer, 1000 sectors go out as 256, 256, 256 and 232. A count of 0 writes
    // nothing, not even the composed sector.
    for (uint64_t done = 0; done < count;) {
        const size_t n = static_cast<size_t>(std::min(count - done, batch));
        // Needed for each batch, because the previous one left its ciphertext in the buffer.
        std::memset(buffer.data(), 0, n * SECTOR_SIZE);
        if (done == 0) compose_first(buffer.data());
        if (const VOLUME_ERROR e = write_image_sectors(file, data_offset, cipher, buffer.data(), first + done, n))
            return e;
        done += n;
        if (progress && !progress->report_throttled(0, PROGRESS_BUSY)) return VE_CANCELLED;
    }
    return VE_SUCCESS;
}

}  // namespace

VOLUME_ERROR write_fat_file_system(HostFile& file, uint64_t data_offset, const C_SECTOR_ENCRYPTOR& cipher,
                                   const S_FAT_LAYOUT& l, const S_FORMAT_GEOMETRY& g, const std::string& label,
                                   C_PROGRESS& progress) {
    C_ALIGNED_BUFFER buffer;
    // The buffer arrives zeroed, which the reserved area relies on for the sectors that are not
    // composed. That area is written in one call, so reserved_sectors must fit even the smaller
    // buffer of 64 sectors.
    if (!buffer.allocate_first(k_fat_batches)) return VE_OUT_OF_MEMORY;
    uint8_t* b = buffer.data();
    const bool fat32 = l.fat_sectors > 256;
    uint64_t sector = 0;

    // Reserved area.
    compose_fat_boot_sector(b, l, g, label);
    if (fat32) {
        compose_fs_info_sector(b + SECTOR_SIZE, l, g.sectors());
        // The backup must be copied while the boot sector is still plain, as each sector is
        // encrypted under its own number.
        std::memcpy(b + k_fat32_boot_backup * SECTOR_SIZE, b, SECTOR_SIZE);
    }
    if (const VOLUME_ERROR e = write_image_sectors(file, data_offset, cipher, b, 0, l.reserved_sectors)) return e;
    sector = l.reserved_sectors;
    if (fat32 && progress.has_routine() && g.sectors() > 500000 && !progress.report(0, PROGRESS_BUSY))
        return VE_CANCELLED;

    // The FAT: reserved entries, then free clusters.
    const auto fat_start = [&](uint8_t* s) { compose_fat_start(s, l.fat_bits); };
    // Zero entries mean free clusters, so only the first FAT sector needs composing.
    if (const VOLUME_ERROR e = write_run(file, data_offset, cipher, buffer, sector, l.fat_sectors, fat_start, &progress))
        return e;
    sector += l.fat_sectors;

    // The root directory with the label entry.
    const std::time_t now = std::time(nullptr);
    const auto label_entry = [&](uint8_t* s) { compose_label_entry(s, label, now); };
    const uint64_t root = fat32 ? l.sectors_per_cluster : l.root_sectors();
    // No progress object is passed, so once the FAT is written the root directory can no longer be
    // cancelled.
    return write_run(file, data_offset, cipher, buffer, sector, root, label_entry, nullptr);
}
