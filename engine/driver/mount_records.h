// The records that carry an unlocked volume to a driver: the host file, the disk
// geometry, the key material, the data offset, the encryption type and the access mode.
// Both are wire formats shared with the drivers; every byte is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/common/le.h"
#include "engine/common/result_codes.h"

constexpr size_t MOUNT_KEY_BYTES = 128;
constexpr size_t MOUNT_LOCK_KEY_BYTES = 8;
constexpr size_t MOUNT_NT_PATH_CHARS = 260;
constexpr size_t MOUNT_95_PATH_BYTES = 260;

// A mount request carries the volume file's full path after its record: the bytes the file
// system names it by (anything but zero, at most this many), without a terminator. The
// record's own path field holds the path too when it fits (UTF-16 for NT), else nothing.
constexpr size_t MOUNT_FULL_PATH_MAX = 4095;

// The request a driver is sent: the record's bytes, then the full path.
std::string mount_request(const void* record, size_t record_size, const std::string& full_path);

struct S_MOUNT_NT {
    uint8_t host_path[520];  // UTF-16LE, zero-terminated
    uint8_t drive[8];        // UTF-16LE "X:", then zeros
    vmk::le32 bytes_per_sector;
    vmk::le32 sectors_per_track;
    vmk::le32 tracks_per_cylinder;
    vmk::le32 cylinders;
    vmk::le32 signature;
    uint8_t partition_type;
    uint8_t reserved[3];
    uint8_t key[MOUNT_KEY_BYTES];
    vmk::le32 data_offset;
    vmk::le32 encryption_type;
    vmk::le32 read_only;
    uint8_t lock_key[MOUNT_LOCK_KEY_BYTES];
    // Carries nothing here: the driver daemon runs as the mounting user and checks its peer.
    vmk::le32 token;
    uint8_t logon_id[8];
};

static_assert(sizeof(S_MOUNT_NT) == 712);
static_assert(offsetof(S_MOUNT_NT, host_path) == 0);
static_assert(offsetof(S_MOUNT_NT, drive) == 520);
static_assert(offsetof(S_MOUNT_NT, bytes_per_sector) == 528);
static_assert(offsetof(S_MOUNT_NT, sectors_per_track) == 532);
static_assert(offsetof(S_MOUNT_NT, tracks_per_cylinder) == 536);
static_assert(offsetof(S_MOUNT_NT, cylinders) == 540);
static_assert(offsetof(S_MOUNT_NT, signature) == 544);
static_assert(offsetof(S_MOUNT_NT, partition_type) == 548);
static_assert(offsetof(S_MOUNT_NT, reserved) == 549);
static_assert(offsetof(S_MOUNT_NT, key) == 552);
static_assert(offsetof(S_MOUNT_NT, data_offset) == 680);
static_assert(offsetof(S_MOUNT_NT, encryption_type) == 684);
static_assert(offsetof(S_MOUNT_NT, read_only) == 688);
static_assert(offsetof(S_MOUNT_NT, lock_key) == 692);
static_assert(offsetof(S_MOUNT_NT, token) == 700);
static_assert(offsetof(S_MOUNT_NT, logon_id) == 704);

struct S_MOUNT_95 {
    char host_path[MOUNT_95_PATH_BYTES];
    char short_path[MOUNT_95_PATH_BYTES];
    uint8_t drive[4];  // upper-case letter, then zeros
    vmk::le32 sectors_per_track;
    vmk::le32 tracks_per_cylinder;
    vmk::le32 cylinders;
    uint8_t key[MOUNT_KEY_BYTES];
    vmk::le32 data_offset;
    vmk::le32 encryption_type;
    vmk::le32 read_only;
    vmk::le32 removable;
    uint8_t lock_key[MOUNT_LOCK_KEY_BYTES];
};

static_assert(sizeof(S_MOUNT_95) == 688);
static_assert(offsetof(S_MOUNT_95, host_path) == 0);
static_assert(offsetof(S_MOUNT_95, short_path) == 260);
static_assert(offsetof(S_MOUNT_95, drive) == 520);
static_assert(offsetof(S_MOUNT_95, sectors_per_track) == 524);
static_assert(offsetof(S_MOUNT_95, tracks_per_cylinder) == 528);
static_assert(offsetof(S_MOUNT_95, cylinders) == 532);
static_assert(offsetof(S_MOUNT_95, key) == 536);
static_assert(offsetof(S_MOUNT_95, data_offset) == 664);
static_assert(offsetof(S_MOUNT_95, encryption_type) == 668);
static_assert(offsetof(S_MOUNT_95, read_only) == 672);
static_assert(offsetof(S_MOUNT_95, removable) == 676);
static_assert(offsetof(S_MOUNT_95, lock_key) == 680);

// What an unlocked header hands to a fill: the volume's part of a mount record.
struct S_MOUNT_SOURCE {
    std::string host_path;  // as given to open
    uint32_t bytes_per_sector = 512;
    uint32_t sectors_per_track = 0;
    uint32_t tracks_per_cylinder = 0;
    uint32_t cylinders = 0;
    uint32_t signature = 0;
    uint8_t partition_type = 0;
    const uint8_t* key = nullptr;
    size_t key_length = 0;
    uint32_t data_offset = 0;  // header_size
    uint32_t encryption_type = 0;
    bool read_only = false;
};

// The volume's fields of a zero-filled record. 121 when the volume file is shorter than
// header plus image or its size cannot be read (checked before any field is written),
// 5 when the path holds a zero or is longer than MOUNT_FULL_PATH_MAX, 121 for a zero
// geometry value (NT). A path the field cannot hold (too long, or not UTF-8 for NT)
// leaves the field empty: it travels after the record. A failed fill may leave the record
// partly filled; the caller then sends nothing.
VOLUME_ERROR fill_mount_nt(const S_MOUNT_SOURCE& source, S_MOUNT_NT* record);
VOLUME_ERROR fill_mount_95(const S_MOUNT_SOURCE& source, S_MOUNT_95* record);

// The client's part of the NT record: the drive "X:" in UTF-16 (106 for a letter outside
// A-Z) and the 8-byte lock key.
VOLUME_ERROR set_mount_nt_drive(S_MOUNT_NT* record, char letter);
