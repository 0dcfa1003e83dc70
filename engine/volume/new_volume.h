// C_NEWVOL_200: makes a new volume file. It holds the creation choices (size limits, file
// system, expansion, encryption type, automatic resizing, password policy), checks a size
// against them and the host drive, makes the volume key, writes the header and formats
// the image, reporting progress through a callback.
//
// Programs allocate the object and set several members directly (progress, context,
// header_kb, expandable, hidden, quick, the policy fields), so those keep their names.
#pragma once

#include <cstdint>
#include <string>

#include "engine/keys/encryption_types.h"
#include "engine/volume/format_geometry.h"
#include "engine/volume/format_progress.h"
#include "engine/common/result_codes.h"

class C_FORMAT_MOUNT;
class HostFile;

constexpr uint64_t NEWVOL_MAX_SIZE_KB = 0x7FFFFFFC;
constexpr uint64_t NEWVOL_MIN_SIZE_KB = 12;
// NTFS needs 5 MB: below that the wizard refuses the size with 177, and so does a create
// without the wizard.
constexpr uint64_t NEWVOL_NTFS_MIN_SIZE_KB = 5120;
constexpr VOLUME_ERROR NEWVOL_NTFS_TOO_SMALL = 177;
constexpr size_t NEWVOL_DESCRIPTION_MAX = 63;
constexpr size_t NEWVOL_PASSWORD_BUFFER = 256;  // 255 characters and a zero
constexpr uint32_t EXPAND_LIMIT_NONE = 0xFFFF;

class C_NEWVOL_200 {
public:
    C_NEWVOL_200();
    ~C_NEWVOL_200();  // wipes key, volume_public and volume_shared
    C_NEWVOL_200(const C_NEWVOL_200&) = delete;
    C_NEWVOL_200& operator=(const C_NEWVOL_200&) = delete;

    static std::string filesystem_name(int id);
    static std::string filesystem_tag(int id);
    static int expand_supported(int id);
    // The host has FAT 32: every host this system runs on does.
    static int fat32_available(const char* host_path);

    static uint32_t min_expand_limit(int id);
    uint32_t min_expand_limit() const { return min_expand_limit(filesystem_); }
    static uint32_t max_expand_limit(int id, const char* host_path);
    uint32_t max_expand_limit(const char* host_path) const { return max_expand_limit(filesystem_, host_path); }

    void description(const char* text);
    const std::string& description() const { return description_; }
    // Takes only types with a cipher routine.
    void encryption_type(uint16_t type);
    uint16_t encryption_type() const { return encryption_type_; }
    void expand_limit(uint32_t limit) { expand_limit_ = limit; }
    uint32_t expand_limit() const { return expand_limit_; }
    // Takes ids 0 to 5 and clamps the expand limit to the file system's range; clears
    // expandable when the range is empty.
    void filesystem(int id, const char* host_path);
    int filesystem() const { return filesystem_; }
    // The file system a volume of that size gets: the chosen one, or the one "Automatic"
    // picks for the size and the growth range.
    int chosen_filesystem(uint64_t size_kb, const char* host_path) const;
    void auto_expand_percent(uint8_t percent);
    uint8_t auto_expand_percent() const { return auto_expand_percent_; }
    void auto_shrink_percent(uint8_t percent);
    uint8_t auto_shrink_percent() const { return auto_shrink_percent_; }

    uint32_t minimum_size_kb(const char* host_path) const;
    uint32_t maximum_size_kb(const char* host_path) const;
    // 0 when a volume of size_kb fits the choices and the host drive; 172 no size, 173 no
    // room on the host, 174 a size no file system here takes, 175 below the minimum, 176
    // beyond the expand limit.
    VOLUME_ERROR verify_size(uint64_t size_kb, const char* host_path) const;
    // Makes the volume file, asking for the password when none is given. Any failure or
    // cancel (2) leaves no file behind; an existing file (171) is never touched.
    VOLUME_ERROR attempt_create_volume(const char* file, uint64_t size_kb, const char* password);

    void add_activ_key(const void*) {}
    const void* activ_key(int) const { return nullptr; }

    // How an NTFS volume is mounted for its formatter: the driver's unless replaced.
    void format_mount(C_FORMAT_MOUNT* mount) { format_mount_ = mount; }

    PROGRESS_ROUTINE progress = nullptr;
    uintptr_t context = 0;
    uint32_t header_kb = 4;

private:
    std::string description_;
    uint16_t encryption_type_ = 20;

public:
    CIPHER_ROUTINE cipher = nullptr;
    int expandable = 1;

private:
    uint32_t expand_limit_ = 0;
    int filesystem_ = FS_AUTOMATIC;

public:
    int hidden = 0;  // no hidden attribute on this host: kept for the interface
    int quick = 0;

private:
    uint8_t auto_expand_percent_ = 0;
    uint8_t auto_shrink_percent_ = 0;

public:
    int auto_size_notify = 0;
    int expires = 0;
    uint16_t change_days = 60;
    uint16_t grace_days = 5;
    uint16_t min_length = 1;
    uint16_t max_length = 255;
    uint8_t activ_keys[40] = {};
    uint16_t activ_key_count = 0;
    uint8_t key[128] = {};
    uint32_t key_length = 0;
    uint32_t pass_chunk_type = 0;
    uint8_t volume_public[512] = {};
    uint8_t volume_shared[512] = {};
    char serial[50] = {};

private:
    uint32_t minimum_size_kb_for(int id, const char* host_path) const;
    VOLUME_ERROR create_volume_file(const std::string& file, uint64_t size_kb, const char* password);
    VOLUME_ERROR make_volume_key();
    VOLUME_ERROR write_new_header(HostFile& file, const std::string& name, const S_FORMAT_GEOMETRY& g,
                                  const char* password);
    void wipe_secrets();

    C_FORMAT_MOUNT* format_mount_ = nullptr;
};
