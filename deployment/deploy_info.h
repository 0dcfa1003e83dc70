// The two binary records a customised setup package carries: S_DEPLOYINFO (resource
// DEPLOYINFO, 222 bytes, little-endian, no padding) and the S_FILE_STAMP of each file it
// embeds. Both are written and read field by field, never through the compiler's layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t k_file_stamp_size = 24;
constexpr size_t k_deploy_info_size = 222;

// File version (least, then most significant word), size (low, high), last write as a
// FILETIME (100 ns steps since 1601, low, high).
struct S_FILE_STAMP {
    uint32_t version_ls = 0;
    uint32_t version_ms = 0;
    uint32_t size_low = 0;
    uint32_t size_high = 0;
    uint32_t time_low = 0;
    uint32_t time_high = 0;

    bool operator==(const S_FILE_STAMP&) const = default;
};

struct S_DEPLOYINFO {
    uint32_t install_group_admin = 0;         // 0
    uint32_t install_group_activcard = 0;     // 4
    uint32_t install_group_manual = 1;        // 8
    uint32_t install_group_desktop_icons = 1; // 12
    uint32_t allow_edit_menu = 1;             // 16
    uint32_t allow_edit_dir = 1;              // 20
    uint32_t custom_password_dll = 0;         // 24
    uint32_t custom_welcome = 0;              // 28
    uint32_t custom_config_ini = 0;           // 32
    uint32_t custom_vmkcore_lib = 0;          // 36
    uint32_t activate_monitor = 1;            // 40
    uint32_t activate_vmkagent = 1;           // 44
    uint32_t enable_smartcard = 1;            // 48
    uint32_t force_unmap_close = 0;           // 52
    uint32_t launch_explorer = 1;             // 56
    uint32_t open_as_removable = 0;           // 60
    uint32_t play_sounds = 1;                 // 64
    uint32_t map_primary_drive = 0;           // 68
    S_FILE_STAMP password_dll_stamp;          // 72
    S_FILE_STAMP config_ini_stamp;            // 96
    S_FILE_STAMP vmkcore_stamp;               // 120
    std::array<uint8_t, 50> reserved{};       // 144
    S_FILE_STAMP navigator_stamp;             // 194
    uint32_t navigator_included = 0;          // 218

    bool operator==(const S_DEPLOYINFO&) const = default;
};

std::array<uint8_t, k_file_stamp_size> write_file_stamp(const S_FILE_STAMP& stamp);
S_FILE_STAMP read_file_stamp(const uint8_t* data);

std::array<uint8_t, k_deploy_info_size> write_deploy_info(const S_DEPLOYINFO& info);
// False for fewer than 222 bytes.
bool read_deploy_info(const uint8_t* data, size_t size, S_DEPLOYINFO* info);

// The stamp of a file: size and last write from its directory entry, the versions from its
// version resource (0 without one); with internal_name, the name the version resource
// gives (at most 259 bytes; empty without one). False when the file is not found.
bool get_file_stamp(const std::string& path, S_FILE_STAMP* stamp, std::string* internal_name = nullptr);

// A time as a FILETIME (0 for times before 1601).
uint64_t filetime_from_unix(int64_t seconds, long nanoseconds);

// "a.b.c.d", four dot-separated decimal numbers and nothing else, gives
// high = a * 65536 + b and low = c * 65536 + d, each number taken modulo 65536. Anything
// else gives false and leaves both alone.
bool parse_dotted_version(const char* text, uint32_t* high, uint32_t* low);
