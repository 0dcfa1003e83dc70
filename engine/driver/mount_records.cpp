/*
 * Turns an unlocked volume's description into the byte records the two drivers take. Both fills
 * check the file length first, then the path, then copy geometry, key, offset and access mode,
 * stopping at the first failure. They leave the drive letter and lock key to the caller;
 * set_mount_nt_drive adds the NT letter, and mount_request joins the finished record and the path.
 */
#include "engine/driver/mount_records.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/common/utf16.h"

namespace {

// Header plus image must lie inside the file; 64-bit so that large geometries cannot wrap.
VOLUME_ERROR check_file_length(const S_MOUNT_SOURCE& s) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(s.host_path, ec);
    if (ec) return VE_DAMAGED;
    // The cast on the first factor makes the whole product 128 bits wide, enough for four 32-bit
    // factors plus the offset. For example 512 * 63 * 255 * 2 is 16450560, so with data_offset 512
    // the file needs at least 16451072 bytes; a longer file passes.
    const unsigned __int128 image = static_cast<unsigned __int128>(s.bytes_per_sector) * s.sectors_per_track *
                                    s.tracks_per_cylinder * s.cylinders;
    if (static_cast<unsigned __int128>(size) < image + s.data_offset) return VE_DAMAGED;
    return VE_SUCCESS;
}

VOLUME_ERROR copy_key(const S_MOUNT_SOURCE& s, uint8_t* field) {
    if (s.key_length > MOUNT_KEY_BYTES || (s.key_length > 0 && s.key == nullptr)) return VE_INTERNAL;
    // The records carry no key length, so the rest of the field must be zero: a 32-byte key is
    // followed by 96 zero bytes.
    std::memset(field, 0, MOUNT_KEY_BYTES);
    if (s.key_length > 0) std::memcpy(field, s.key, s.key_length);
    return VE_SUCCESS;
}

bool path_can_travel(const std::string& path) {
    return !path.empty() && path.size() <= MOUNT_FULL_PATH_MAX && path.find('\0') == std::string::npos;
}

}  // namespace

std::string mount_request(const void* record, size_t record_size, const std::string& full_path) {
    // The explicit size keeps the record's zero bytes; the path then starts at byte 712 for NT,
    // 688 for 95.
    std::string request(static_cast<const char*>(record), record_size);
    request += full_path;
    return request;
}

VOLUME_ERROR fill_mount_nt(const S_MOUNT_SOURCE& source, S_MOUNT_NT* record) {
    if (VOLUME_ERROR e = check_file_length(source)) return e;
    if (!path_can_travel(source.host_path)) return VE_INTERNAL;
    if (!vmk::utf8_to_utf16le(source.host_path, record->host_path, sizeof record->host_path))
        std::memset(record->host_path, 0, sizeof record->host_path);
    // A zero factor makes the image size 0, which the length check lets through.
    if (source.bytes_per_sector == 0 || source.sectors_per_track == 0 || source.tracks_per_cylinder == 0 ||
        source.cylinders == 0)
        return VE_DAMAGED;
    record->bytes_per_sector = source.bytes_per_sector;
    record->sectors_per_track = source.sectors_per_track;
    record->tracks_per_cylinder = source.tracks_per_cylinder;
    record->cylinders = source.cylinders;
    record->signature = source.signature;
    record->partition_type = source.partition_type;
    if (VOLUME_ERROR e = copy_key(source, record->key)) return e;
    record->data_offset = source.data_offset;
    record->encryption_type = source.encryption_type;
    record->read_only = source.read_only ? 1u : 0u;
    return VE_SUCCESS;
}

// This record has no field for bytes_per_sector, which here counts only in the length check; drive
// and removable stay as the caller set them.
VOLUME_ERROR fill_mount_95(const S_MOUNT_SOURCE& source, S_MOUNT_95* record) {
    if (VOLUME_ERROR e = check_file_length(source)) return e;
    const std::string& path = source.host_path;
    if (!path_can_travel(path)) return VE_INTERNAL;
    // Strictly less, to leave room for the terminator: 259 bytes fit, 260 do not.
    if (path.size() < MOUNT_95_PATH_BYTES) {
        std::memcpy(record->host_path, path.c_str(), path.size() + 1);
        // Linux paths have no separate short form; the long one stands in for it.
        std::memcpy(record->short_path, path.c_str(), path.size() + 1);
    } else {
        std::memset(record->host_path, 0, sizeof record->host_path);
        std::memset(record->short_path, 0, sizeof record->short_path);
    }
    record->sectors_per_track = source.sectors_per_track;
    record->tracks_per_cylinder = source.tracks_per_cylinder;
    record->cylinders = source.cylinders;
    if (VOLUME_ERROR e = copy_key(source, record->key)) return e;
    record->data_offset = source.data_offset;
    record->encryption_type = source.encryption_type;
    record->read_only = source.read_only ? 1u : 0u;
    return VE_SUCCESS;
}

VOLUME_ERROR set_mount_nt_drive(S_MOUNT_NT* record, char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return VE_DRIVER_BAD_PARAMETER;
    // Each UTF-16LE character takes two bytes, so 'd' becomes 44 00 3A 00 and four more zeros.
    std::memset(record->drive, 0, sizeof record->drive);
    record->drive[0] = static_cast<uint8_t>(letter);
    record->drive[2] = ':';
    return VE_SUCCESS;
}
