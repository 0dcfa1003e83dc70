// The brand record: 1,516 bytes that bind an installation to an administrative group.
// The same bytes are a .brand file, the "VELLUMARKBRAND3" resource of libvmkcore.so and
// the copy inside every administrator chunk of a volume header; changing the layout or
// the checksum makes every existing brand and branded volume unreadable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/le.h"

constexpr size_t BRAND_RECORD_SIZE = 1516;
constexpr uint32_t BRAND_RECORD_VERSION = 1;
constexpr char BRAND_TAG[] = "Vellumark BrandFile";
constexpr char BRAND_RESOURCE_NAME[] = "VELLUMARKBRAND3";
constexpr size_t BRAND_SERIAL_SIZE = 16;
constexpr size_t BRAND_RANDOM_SIZE = 256;
constexpr size_t BRAND_CHECK_SIZE = 32;
constexpr size_t BRAND_PUBLIC_SIZE = 512;

struct S_BRAND_RECORD {
    char tag[32];
    vmk::le32 version;
    vmk::le32 size;
    uint8_t group_serial[BRAND_SERIAL_SIZE];
    char group_name[64];
    char contact[256];
    char notice[256];
    char online_account[64];
    vmk::le64 time_created;  // 100-ns ticks since 1601, UTC
    uint8_t random_data[BRAND_RANDOM_SIZE];
    vmk::le32 iterations;
    vmk::le32 dh_group;
    uint8_t password_check[BRAND_CHECK_SIZE];
    uint8_t admin_public[BRAND_PUBLIC_SIZE];
    vmk::le32 checksum;
};
static_assert(sizeof(S_BRAND_RECORD) == BRAND_RECORD_SIZE);
static_assert(offsetof(S_BRAND_RECORD, version) == 32);
static_assert(offsetof(S_BRAND_RECORD, group_serial) == 40);
static_assert(offsetof(S_BRAND_RECORD, group_name) == 56);
static_assert(offsetof(S_BRAND_RECORD, contact) == 120);
static_assert(offsetof(S_BRAND_RECORD, notice) == 376);
static_assert(offsetof(S_BRAND_RECORD, online_account) == 632);
static_assert(offsetof(S_BRAND_RECORD, time_created) == 696);
static_assert(offsetof(S_BRAND_RECORD, random_data) == 704);
static_assert(offsetof(S_BRAND_RECORD, iterations) == 960);
static_assert(offsetof(S_BRAND_RECORD, dh_group) == 964);
static_assert(offsetof(S_BRAND_RECORD, password_check) == 968);
static_assert(offsetof(S_BRAND_RECORD, admin_public) == 1000);
static_assert(offsetof(S_BRAND_RECORD, checksum) == 1512);

// First little-endian word of the SHA-1 of the record without its checksum.
uint32_t brand_checksum(const S_BRAND_RECORD& record);
