// Byte layout of a volume file's header: the fixed 256-byte start and the chunk head.
//
// A volume file is the header (header_size bytes: S_HDR_200, then checksummed chunks,
// then zeros) followed at once by the encrypted disk image, sector n at
// header_size + 512 * n. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/le.h"
#include "engine/common/result_codes.h"

constexpr uint16_t HEADER_VERSION_200 = 0x200;
constexpr uint16_t HEADER_VERSION_300 = 0x300;
constexpr uint16_t HEADER_SIZE_MIN = 1024;
constexpr uint16_t HEADER_SIZE_NEW = 4096;
constexpr uint16_t HEADER_SIZE_UNIT = 512;
constexpr size_t HEADER_FIXED_SIZE = 256;

constexpr char HEADER_BANNER[] = "WARNING: This file is a Vellumark virtual disk volume.\r\nheader version: 2.00\x1a";
constexpr char HEADER_MAGIC[] = "Brennock";
constexpr char HEADER_MAGIC_OLD[] = "Halvernstrom";  // accepted when reading
constexpr char HEADER_VERSION_TEXT[] = "3.00";
constexpr char HEADER_CREATOR_TITLE[] = "Vellumark";
constexpr uint32_t HEADER_CREATOR_VERSION = 0x03030058;
constexpr uint32_t HEADER_CREATOR_STAMP = 0x0E85D805;  // 12:00 on 23 January 2009

// Partition type byte reported for the virtual disk.
enum : uint8_t {
    PARTITION_FAT12 = 1,
    PARTITION_FAT16 = 4,
    PARTITION_NTFS = 7,
    PARTITION_FAT32 = 11,
};

struct S_HDR_200 {
    char banner[96];
    char magic[20];
    char version_text[12];
    vmk::le16 header_version;
    vmk::le16 header_size;
    char description[64];
    vmk::le16 encryption_type;
    vmk::le32 creator_version;
    vmk::le32 creator_stamp;
    char creator_title[16];
    uint8_t auto_expand_percent;
    uint8_t auto_shrink_percent;
    uint8_t reserved_224[2];
    uint8_t auto_size_notify;
    uint8_t partition_type;
    vmk::le32 bytes_per_sector;
    vmk::le32 sectors_per_track;
    vmk::le32 tracks_per_cylinder;
    vmk::le32 cylinders;
    vmk::le32 signature;
    vmk::le32 size_kb;
    uint8_t reserved_252[2];
    vmk::le16 chunk_count;
};

static_assert(sizeof(S_HDR_200) == HEADER_FIXED_SIZE);
static_assert(offsetof(S_HDR_200, banner) == 0);
static_assert(offsetof(S_HDR_200, magic) == 96);
static_assert(offsetof(S_HDR_200, version_text) == 116);
static_assert(offsetof(S_HDR_200, header_version) == 128);
static_assert(offsetof(S_HDR_200, header_size) == 130);
static_assert(offsetof(S_HDR_200, description) == 132);
static_assert(offsetof(S_HDR_200, encryption_type) == 196);
static_assert(offsetof(S_HDR_200, creator_version) == 198);
static_assert(offsetof(S_HDR_200, creator_stamp) == 202);
static_assert(offsetof(S_HDR_200, creator_title) == 206);
static_assert(offsetof(S_HDR_200, auto_expand_percent) == 222);
static_assert(offsetof(S_HDR_200, auto_shrink_percent) == 223);
static_assert(offsetof(S_HDR_200, reserved_224) == 224);
static_assert(offsetof(S_HDR_200, auto_size_notify) == 226);
static_assert(offsetof(S_HDR_200, partition_type) == 227);
static_assert(offsetof(S_HDR_200, bytes_per_sector) == 228);
static_assert(offsetof(S_HDR_200, sectors_per_track) == 232);
static_assert(offsetof(S_HDR_200, tracks_per_cylinder) == 236);
static_assert(offsetof(S_HDR_200, cylinders) == 240);
static_assert(offsetof(S_HDR_200, signature) == 244);
static_assert(offsetof(S_HDR_200, size_kb) == 248);
static_assert(offsetof(S_HDR_200, reserved_252) == 252);
static_assert(offsetof(S_HDR_200, chunk_count) == 254);
static_assert(sizeof(HEADER_BANNER) == 78, "banner text, 0x1A and its zero");

struct S_CHUNK_HEAD {
    vmk::le16 size;      // whole chunk, multiple of 8, at least 16
    vmk::le16 type;      // CHUNK_TYPE
    vmk::le16 offset;    // from the start of the file
    uint8_t checksum[2]; // first two MD5 bytes over chunk bytes 8..size-1 as stored
};
static_assert(sizeof(S_CHUNK_HEAD) == 8);
static_assert(offsetof(S_CHUNK_HEAD, size) == 0);
static_assert(offsetof(S_CHUNK_HEAD, type) == 2);
static_assert(offsetof(S_CHUNK_HEAD, offset) == 4);
static_assert(offsetof(S_CHUNK_HEAD, checksum) == 6);

// Fills a fixed part for a new header: banner, magic, version 0x300 and its text, the
// creator fields, header size and encryption type; everything else zero.
void init_fixed_header(S_HDR_200* hdr, uint16_t header_size, uint16_t encryption_type);

// Checks a fixed part as read from a file: 118 for an unknown header version, 116 for a
// header size that is not a multiple of 512 of at least 1024 or for a wrong magic.
VOLUME_ERROR check_fixed_header(const S_HDR_200& hdr);

// The description text, never longer than its field allows (63 bytes, ending between two
// characters).
size_t header_description_length(const S_HDR_200& hdr);
