// Resizing a volume's image: the limits, the resize itself and the automatic offer made
// before every mount.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "engine/common/le.h"
#include "engine/common/stamp.h"
#include "engine/header/header.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/fat_usage.h"
#include "engine/volume/host_fill.h"
#include "engine/volume/volume_sectors.h"
#include "platform/files/host_fs.h"

namespace {

constexpr uint32_t k_resize_sector = 512;
// Growth from this size on bypasses the page cache.
constexpr uint64_t k_unbuffered_from = 1024000000;
constexpr uint64_t k_max_cylinders = 65535;
// These are the FAT 32 information sector's markers, read as little-endian numbers at bytes 0 and
// 484. Both must match before write_boot_sectors() touches such a sector.
constexpr uint32_t k_fsinfo_lead = 0x41615252;
constexpr uint32_t k_fsinfo_signature = 0x61417272;

// The percent limits of the automatic resize.
constexpr uint8_t k_shrink_most = 40;
// Applies only to a percentage that is not zero, since zero switches automatic growth off.
constexpr uint8_t k_expand_least = 50;

// The layout comes from the boot parameters held in memory, while the usage is read from the
// file's own allocation table. That read needs the volume key, so the header must already be
// decrypted.
VOLUME_ERROR read_usage(C_HEADER& h, S_BOOT_LAYOUT* layout, S_FAT_USAGE* usage) {
    if (VOLUME_ERROR e = read_boot_layout(h.boot_parameters(), layout)) return e;
    C_VOLUME_SECTORS sectors;
    if (VOLUME_ERROR e = sectors.set_key(h.encryption_type(), h.key())) return e;
    return read_fat_usage(h.file(), h.header_size(), sectors, h.partition_type(), *layout, usage);
}

// One sector of the image, decrypted; 20 when it cannot be read.
VOLUME_ERROR read_sector(C_HEADER& h, uint64_t number, uint8_t* sector) {
    size_t done = 0;
    // Sector 0 of the volume lies right behind the header: with a header of 2048 bytes, sector 6
    // starts at 2048 + 6 * 512 = 5120. A short read counts as an error, so a partly filled buffer
    // is never decrypted.
    if (h.file().read_at(h.header_size() + number * k_resize_sector, sector, k_resize_sector, &done) != 0 ||
        done != k_resize_sector)
        return VE_DISK_ERROR;
    h.cipher()(0, sector, k_resize_sector, h.key(), static_cast<uint32_t>(number));
    return VE_SUCCESS;
}

// Encrypts and writes one sector and makes it durable before the next step.
VOLUME_ERROR write_sector(C_HEADER& h, uint64_t number, uint8_t* sector) {
    // Encryption happens in the caller's buffer, which holds ciphertext afterwards. It has to be
    // read or filled anew before it is used again.
    h.cipher()(1, sector, k_resize_sector, h.key(), static_cast<uint32_t>(number));
    const uint64_t at = h.header_size() + number * k_resize_sector;
    if (h.file().write_at(at, sector, k_resize_sector) != 0 || h.file().sync_data() != 0) return VE_DISK_ERROR;
    return VE_SUCCESS;
}

std::string size_text(uint64_t bytes) {
    char text[64];
    // Sizes beyond what 32 bits of kilobytes can hold are shown as that largest value instead of
    // wrapping to a small one.
    display_size_kb(text, sizeof text, static_cast<uint32_t>(std::min<uint64_t>(bytes / 1024, UINT32_MAX)), 0);
    return text;
}

}  // namespace

VOLUME_ERROR C_HEADER::get_resize_specs(uint64_t* current, uint64_t* minimum, uint64_t* maximum) {
    uint64_t file_size = 0;
    if (!file_.is_open() || file_.size(&file_size) != 0 || file_size < header_size()) return VE_DISK_ERROR;
    const uint64_t now = file_size - header_size();
    // The current size needs only the open file. The two limits depend on the allocation table, so
    // they also need the decrypted header and the boot parameters; if those are lacking, *current
    // has still been set.
    if (current) *current = now;
    if (!minimum && !maximum) return VE_SUCCESS;
    if (!decrypted_ || cipher_ == nullptr) return VE_INTERNAL;
    if (!has_boot_parameters_) return VE_NTFS_NOT_RESIZABLE;

    S_BOOT_LAYOUT layout;
    S_FAT_USAGE usage;
    if (VOLUME_ERROR e = read_usage(*this, &layout, &usage)) return e == VE_OUT_OF_MEMORY ? e : VE_DISK_ERROR;
    const uint64_t cylinder = usage.cylinder_bytes;
    if (maximum) {
        uint64_t most = usage.bytes_for_clusters(usage.capacity);
        uint64_t free_bytes = 0;
        // When the host cannot report its free space, only the allocation table's capacity limits
        // the growth. Otherwise room for header_size() bytes is held back from the free space.
        if (host_free_bytes(file_name_, &free_bytes) == 0) {
            const uint64_t room = now + free_bytes > header_size() ? now + free_bytes - header_size() : 0;
            most = std::min(most, room);
        }
        *maximum = std::min(most / cylinder, k_max_cylinders) * cylinder;
    }
    if (minimum) {
        // The highest cluster in use decides, not the number in use, because a resize moves no
        // clusters: a single used cluster near the end keeps the volume large.
        const uint64_t least = usage.bytes_for_clusters(usage.highest_used + 1);
        *minimum = (least + cylinder - 1) / cylinder * cylinder;
    }
    return VE_SUCCESS;
}

VOLUME_ERROR C_HEADER::write_boot_sectors(uint64_t total_sectors, uint64_t used_clusters) {
    uint8_t* bp = boot_parameters_;
    // The parameters start at byte 11 of the boot sector, so bp + 8 is the 16-bit sector total at
    // byte 19 and bp + 21 the 32-bit one at byte 32. A volume that already uses the 32-bit field
    // keeps using it, even when it shrinks below 65536 sectors.
    if (total_sectors < 65536 && vmk::load_le32(bp + 21) == 0) {
        vmk::store_le16(bp + 8, static_cast<uint16_t>(total_sectors));
    } else {
        vmk::store_le16(bp + 8, 0);
        vmk::store_le32(bp + 21, static_cast<uint32_t>(total_sectors));
    }
    S_BOOT_LAYOUT layout;
    if (VOLUME_ERROR e = read_boot_layout(bp, &layout)) return e;

    // The boot sector, and on FAT 32 its backup; then the FAT 32 information sector and
    // its copy, with the free-cluster count of the new size (every used cluster lies
    // inside it), which checkers expect to be right rather than unknown.
    uint8_t sector[k_resize_sector];
    VOLUME_ERROR result = VE_SUCCESS;
    if ((result = read_sector(*this, 0, sector)) == VE_SUCCESS) {
        // A decrypted boot sector without its 55 AA ending is not what was expected, and writing
        // it back could destroy data, so the work stops here before the first write.
        if (sector[510] != 0x55 || sector[511] != 0xAA) result = VE_DAMAGED;
        else {
            // Only the parameter block is replaced; the jump in front of it and the boot code
            // behind it keep the bytes just read.
            std::memcpy(sector + 11, bp, BOOT_PARAMETERS_SIZE);
            result = write_sector(*this, 0, sector);
        }
    }
    // A backup without the 55 AA ending is passed over and the result stays a success, but a
    // failed read or write of it ends the work.
    if (result == VE_SUCCESS && layout.backup_boot_sector != 0 &&
        (result = read_sector(*this, layout.backup_boot_sector, sector)) == VE_SUCCESS && sector[510] == 0x55 &&
        sector[511] == 0xAA) {
        std::memcpy(sector + 11, bp, BOOT_PARAMETERS_SIZE);
        result = write_sector(*this, layout.backup_boot_sector, sector);
    }
    const uint64_t first_data = layout.reserved_sectors + uint64_t{layout.fat_count} * layout.fat_sectors;
    // No root directory area is subtracted, as the result serves only FAT 32, which has none. With
    // 1000000 sectors, 32 reserved, two tables of 976 and 8 sectors per cluster, the data starts
    // at 1984 and 124752 clusters remain; with 24752 in use, 100000 are free.
    const uint64_t data_clusters = std::min<uint64_t>(
        total_sectors > first_data ? (total_sectors - first_data) / layout.sectors_per_cluster : 0, 0xFFFFFEE);
    const uint64_t free_clusters = data_clusters > used_clusters ? data_clusters - used_clusters : 0;
    if (result == VE_SUCCESS && partition_type_ == PARTITION_FAT32) {
        // The copy sits as far behind the backup boot sector as the original does behind the boot
        // sector, for example at 6 + 1 = 7. Zero stands for a sector the volume does not have.
        const uint64_t infos[] = {layout.fsinfo_sector,
                                  layout.backup_boot_sector ? layout.backup_boot_sector + uint64_t{layout.fsinfo_sector} : 0};
        for (const uint64_t number : infos) {
            if (number == 0) continue;
            if ((result = read_sector(*this, number, sector)) != VE_SUCCESS) break;
            if (sector[510] != 0x55 || sector[511] != 0xAA || vmk::load_le32(sector + 484) != k_fsinfo_signature ||
                vmk::load_le32(sector) != k_fsinfo_lead)
                continue;
            vmk::store_le32(sector + 488, static_cast<uint32_t>(free_clusters));
            if ((result = write_sector(*this, number, sector)) != VE_SUCCESS) break;
        }
    }
    // The buffer has held decrypted volume data, so errors after its declaration also lead here
    // instead of returning directly.
    OPENSSL_cleanse(sector, sizeof sector);
    return result;
}

VOLUME_ERROR C_HEADER::attempt_resize(uint64_t new_size, int quick, int update_size_kb, PROGRESS_ROUTINE callback,
                                      uintptr_t context) {
    uint64_t current = 0, minimum = 0, maximum = 0;
    if (VOLUME_ERROR e = get_resize_specs(&current, &minimum, &maximum)) return e;
    if (read_only_ || !file_.writable()) return VE_CANNOT_OPEN_FILE;
    S_BOOT_LAYOUT layout;
    S_FAT_USAGE usage;
    if (VOLUME_ERROR e = read_usage(*this, &layout, &usage)) return e == VE_OUT_OF_MEMORY ? e : VE_DISK_ERROR;
    const uint64_t cylinder = uint64_t{k_resize_sector} * sectors_per_track_ * tracks_per_cylinder_;
    const uint64_t cylinders = new_size / cylinder;
    // The request is rounded down to whole cylinders before it is checked: 1000000 bytes with
    // cylinders of 16384 give 61 cylinders, or 999424 bytes. This rounded size, not the request,
    // decides whether the volume grows or shrinks.
    const uint64_t size = cylinders * cylinder;
    if (size < minimum) return VE_SIZE_TOO_SMALL;
    if (size > maximum) return VE_SIZE_TOO_LARGE;

    const uint64_t offset = header_size();
    if (size > current) {
        // The host file has its new length, durably, before the file system learns of it:
        // an interruption leaves the old volume with some unused bytes behind it.
        // A growth that is cancelled or fails gives the host file its old length back.
        uint64_t old_length = 0;
        if (file_.size(&old_length) != 0) return VE_DISK_ERROR;
        const bool unbuffered = size >= k_unbuffered_from;
        if (unbuffered) file_.set_unbuffered(true);
        const uint64_t sectors = (size - current) / k_resize_sector;
        VOLUME_ERROR grown = quick ? extend_host_file(file_, offset + current, sectors, callback, context)
                                   : fill_host_file(file_, offset + current, sectors, callback, context);
        // Normal buffering is restored whether or not the growth succeeded, and before the sync
        // and a possible return to the old length.
        if (unbuffered) file_.set_unbuffered(false);
        if (grown == VE_SUCCESS && file_.sync_data() != 0) grown = VE_DISK_ERROR;
        if (grown != VE_SUCCESS) {
            // The caller gets the reason the growth failed, even if restoring the old length fails
            // as well.
            if (file_.set_size(old_length) == 0) file_.sync_data();
            return grown;
        }
    }

    // A shrink tells the file system first and cuts the file last, so the file system never
    // reaches beyond the file.
    if (update_size_kb) image_.fixed().size_kb = static_cast<uint32_t>(std::min<uint64_t>(size / 1024, UINT32_MAX));
    image_.fixed().cylinders = static_cast<uint32_t>(cylinders);
    image_.mark_fixed_changed();
    if (VOLUME_ERROR e = write_boot_sectors(size / k_resize_sector, usage.used_clusters)) return e;
    cylinders_ = static_cast<uint32_t>(cylinders);
    if (VOLUME_ERROR e = write_changes()) return e;
    if (file_.sync_data() != 0) return VE_DISK_ERROR;
    // By now the boot sectors and the header with the smaller size are on disk. Cutting any
    // earlier would leave, after an interruption, a file system that expects sectors the file has
    // lost.
    if (size < current && (file_.set_size(offset + size) != 0 || file_.sync_data() != 0)) return VE_DISK_ERROR;
    return VE_SUCCESS;
}

VOLUME_ERROR C_HEADER::offer_auto_resize() {
    S_HDR_200& hdr = image_.fixed();
    // Percentages outside the limits are corrected in the header itself and marked for writing,
    // even if no resize follows.
    if (hdr.auto_shrink_percent > k_shrink_most) {
        hdr.auto_shrink_percent = k_shrink_most;
        image_.mark_fixed_changed();
    }
    if (hdr.auto_expand_percent >= 1 && hdr.auto_expand_percent < k_expand_least) {
        hdr.auto_expand_percent = k_expand_least;
        image_.mark_fixed_changed();
    }
    const int64_t expand = hdr.auto_expand_percent;
    const int64_t shrink = hdr.auto_shrink_percent;
    if (expand == 0 && shrink == 0) return VE_SUCCESS;
    if (!has_boot_parameters_) return VE_NTFS_NOT_RESIZABLE;
    if (read_only_) return VE_CANNOT_OPEN_FILE;

    S_BOOT_LAYOUT layout;
    S_FAT_USAGE usage;
    if (VOLUME_ERROR e = read_usage(*this, &layout, &usage)) return e;
    uint64_t current = 0, minimum = 0, maximum = 0;
    if (VOLUME_ERROR e = get_resize_specs(&current, &minimum, &maximum)) return e;
    const int64_t used = static_cast<int64_t>(usage.used_clusters);
    const int64_t data = static_cast<int64_t>(usage.data_clusters);
    const int64_t full = data > 0 ? used * 100 / data : 0;
    const int64_t cluster = static_cast<int64_t>(usage.cluster_bytes);
    const int64_t now = static_cast<int64_t>(current);

    // Signed throughout: a volume fuller or emptier than a rule expects gives a target on
    // the far side of the current size, which means nothing is done.
    int64_t target = now;
    uint8_t percent = 0;
    bool grow = false;
    if (expand != 0 && full > expand) {
        // Growth aims at a fill 5 points below the limit, so the next mount does not ask again at
        // once. With a limit of 80 and 900 of 1000 clusters used, 900 * 100 / 75 = 1200 clusters
        // are wanted, so 200 are added. The limit is at least 50 here, which keeps the divisor
        // positive.
        target = std::min(now + cluster * (used * 100 / (expand - 5) - data), static_cast<int64_t>(maximum));
        if (target <= now) return VE_SUCCESS;
        percent = static_cast<uint8_t>(expand);
        grow = true;
    } else if (shrink != 0 && full < shrink) {
        target = now - cluster * (data - used * 100 / (expand + 5));
        // Neither the highest used cluster nor the size kept in the header may be undercut: a
        // size_kb of 102400 holds the target at 104857600 bytes or more.
        target = std::max({target, static_cast<int64_t>(minimum), static_cast<int64_t>(hdr.size_kb.get()) * 1024});
        if (target >= now) return VE_SUCCESS;
        percent = static_cast<uint8_t>(shrink);
    } else {
        return VE_SUCCESS;
    }

    if (auto_size_notify()) {
        char question[256];
        std::snprintf(question, sizeof question,
                      grow ? "Volume is more than %u%% full.  Would you like to expand it from %s to %s?"
                           : "Volume is less than %u%% used.  Would you like to shrink it from %s to %s?",
                      unsigned{percent}, size_text(current).c_str(), size_text(static_cast<uint64_t>(target)).c_str());
        C_UI ui;
        // A declined or silenced offer counts as success. Without auto_size_notify() the resize
        // goes ahead unasked.
        if (C_UI::silent() || ui.confirm(question) == 0) return VE_SUCCESS;
    }
    return attempt_resize(static_cast<uint64_t>(target), 1, 0, nullptr, 0);
}
