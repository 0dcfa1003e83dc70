// C_HEADER: the object through which every program works on a volume file. It opens the
// file and parses its header, unlocks the volume key with a password or administrator
// recovery data, reads the disk geometry, exposes and changes the header's settings and
// password policy, and writes changes back.
#pragma once

#include <cstdint>
#include <string>

#include "engine/header/chunks.h"
#include "engine/keys/encryption_types.h"
#include "engine/header/header_image.h"
#include "engine/driver/mount_records.h"
#include "engine/header/password_chunks.h"
#include "engine/common/result_codes.h"
#include "engine/volume/format_progress.h"
#include "platform/files/host_file.h"

// Unlocks a recovery chunk with administrator data, giving the volume key in key (at most
// 128 bytes) and its length. The recovery module installs it; without one every recovery
// answers 118.
using RECOVERY_UNLOCK = VOLUME_ERROR (*)(const C_CHUNK& chunk, const void* admin_data, uint8_t* key,
                                         uint32_t* key_length);
void set_recovery_unlock(RECOVERY_UNLOCK unlock);

constexpr size_t HEADER_KEY_MAX = 128;
constexpr size_t BOOT_PARAMETERS_SIZE = 53;  // bytes 11..63 of a FAT boot sector

// The automatic-resize percents a header takes: growth at 50 to 99 percent full, shrinking
// at 5 to 40 percent, in steps of 5; anything else switches it off (0).
uint8_t auto_expand_percent_rule(uint8_t percent);
uint8_t auto_shrink_percent_rule(uint8_t percent);

class C_HEADER {
public:
    C_HEADER();
    ~C_HEADER();
    C_HEADER(const C_HEADER&) = delete;
    C_HEADER& operator=(const C_HEADER&) = delete;

    VOLUME_ERROR open(const char* file_name, int read_only);
    // Binds a header that a new volume is writing: takes the open file and the fixed part.
    // 5 when the key is longer than 128 bytes.
    VOLUME_ERROR create(HostFile file, const char* file_name, const S_HDR_200& fixed, const uint8_t* key,
                        uint32_t key_length);
    // Forgets the image and closes nothing: the creator keeps the file.
    void cleanup_after_create();

    VOLUME_ERROR decrypt_by_password(C_CHUNK_PASS** out, const char* password);
    int has_backdoor() const;
    int GetBackdoorPublic(uint8_t* out, size_t size) const;
    VOLUME_ERROR decrypt_by_backdoor(uint8_t* out_key, uint32_t* length, const void* admin_data);
    std::string backdoor_contact() const;
    const uint8_t* backdoor_groupserial() const;
    const uint8_t* backdoor_branddata() const;
    std::string backdoor_groupname() const;
    int GetSerialNumberString(char* out, size_t size) const;
    C_CHUNK_SALT* GetSaltChunk() const;

    std::string description() const;
    void description(const char* text);
    uint16_t header_version() const;
    uint16_t header_size() const;
    uint16_t encryption_type() const;
    uint32_t creator_version() const;
    uint32_t creator_stamp() const;
    std::string creator_title() const;
    uint8_t auto_expand_percent() const;
    void auto_expand_percent(uint8_t percent);
    uint8_t auto_shrink_percent() const;
    void auto_shrink_percent(uint8_t percent);
    int auto_size_notify() const;
    void auto_size_notify(int notify);
    int is_changed() const;
    int is_decrypted() const { return decrypted_ ? 1 : 0; }

    uint16_t password_change_days() const;
    void password_change_days(uint16_t days);
    uint16_t password_grace_days() const;
    void password_grace_days(uint16_t days);
    uint8_t min_password_length() const;
    void min_password_length(uint8_t length);
    uint8_t max_password_length() const;
    void max_password_length(uint8_t length);
    void clear_activ_keys();
    VOLUME_ERROR add_activ_key(const void* key);
    int activ_key_count() const;
    int max_activ_key_count() const;
    const void* activ_key(int index) const;

    VOLUME_ERROR change_password(const char* new_password);
    VOLUME_ERROR change_password(const char* new_password, const uint8_t* key, uint32_t key_length);

    VOLUME_ERROR write_changes();

    // The volume's part of a zero-filled mount record, from an unlocked header: 119 when
    // not unlocked, 143 when the password expired without a day of grace left, else as the
    // record fills. Pending header changes are written afterwards.
    VOLUME_ERROR fill_mount_nt(S_MOUNT_NT* record);
    VOLUME_ERROR fill_mount_95(S_MOUNT_95* record);

    // The image's size in bytes, and (when asked) the smallest and largest it can be
    // resized to: whole cylinders, the smallest holding every used cluster, the largest
    // what the FAT can index and the host drive can hold. The current size alone works
    // for every volume; the limits need an unlocked header (5) with a FAT (192).
    VOLUME_ERROR get_resize_specs(uint64_t* current, uint64_t* minimum, uint64_t* maximum);
    // Resizes the image to new_size, rounded down to whole cylinders: 175 below the
    // smallest, 173 beyond the largest. Growth is random bytes, or only reserved when
    // quick; the callback may cancel it (2). An interruption at any moment leaves a
    // volume that opens with every file: the host file has its new length before the
    // file system is told of a growth, and the file system is told before a shrink.
    VOLUME_ERROR attempt_resize(uint64_t new_size, int quick, int update_size_kb, PROGRESS_ROUTINE callback,
                                uintptr_t context);

    int IsKnownGoodHeaderBackupAvailable();
    void DeleteHeaderBackupStream();
    int RestoreLastKnownGoodHeaderBackup();

    // What the mount records and the resize need.
    const std::string& file_name() const { return file_name_; }
    int read_only() const { return read_only_ ? 1 : 0; }
    const uint8_t* key() const { return key_; }
    uint32_t key_length() const { return key_length_; }
    CIPHER_ROUTINE cipher() const { return cipher_; }
    uint32_t bytes_per_sector() const { return bytes_per_sector_; }
    uint32_t sectors_per_track() const { return sectors_per_track_; }
    uint32_t tracks_per_cylinder() const { return tracks_per_cylinder_; }
    uint32_t cylinders() const { return cylinders_; }
    uint32_t signature() const { return signature_; }
    uint8_t partition_type() const { return partition_type_; }
    const uint8_t* boot_parameters() const { return has_boot_parameters_ ? boot_parameters_ : nullptr; }
    const uint32_t* check_words() const { return check_words_; }
    int password_expired() const { return password_expired_ ? 1 : 0; }
    uint16_t grace_days_left() const { return grace_days_left_; }
    C_CHUNK_PASS* unlocked_chunk() const { return unlocked_chunk_; }
    C_HEADER_IMAGE& image() { return image_; }
    const C_HEADER_IMAGE& image() const { return image_; }
    HostFile& file() { return file_; }

private:
    VOLUME_ERROR check_type_against_chunks() const;
    VOLUME_ERROR unlock_with(C_CHUNK& chunk, bool recovery);
    VOLUME_ERROR read_geometry();
    // Whether the stored first sector decrypts, under a type the header cannot tell from
    // its own, to a sector that shows how it was written.
    bool reads_as_sibling_type(const uint8_t* stored) const;
    VOLUME_ERROR mount_source(S_MOUNT_SOURCE* source) const;
    VOLUME_ERROR offer_auto_resize();
    VOLUME_ERROR write_boot_sectors(uint64_t total_sectors, uint64_t used_clusters);
    void key_check();
    C_CHUNK* first_of_role(CHUNK_ROLE role) const;
    C_CHUNK_PASS* first_password_chunk() const;
    void wipe_key();

    std::string file_name_;
    bool read_only_ = false;
    HostFile file_;
    C_HEADER_IMAGE image_;
    bool decrypted_ = false;
    bool password_changed_ = false;
    bool created_ = false;
    uint8_t boot_parameters_[BOOT_PARAMETERS_SIZE] = {};
    bool has_boot_parameters_ = false;
    uint32_t bytes_per_sector_ = 0;
    uint32_t sectors_per_track_ = 0;
    uint32_t tracks_per_cylinder_ = 0;
    uint32_t cylinders_ = 0;
    uint32_t signature_ = 0;
    uint8_t partition_type_ = 0;
    uint32_t check_words_[3] = {};
    CIPHER_ROUTINE cipher_ = nullptr;
    uint8_t key_[HEADER_KEY_MAX] = {};
    uint32_t key_length_ = 0;
    bool password_expired_ = false;
    uint16_t grace_days_left_ = 0;
    C_CHUNK_PASS* unlocked_chunk_ = nullptr;
};
