/*
 * Writes a new volume's image from front to back: first the system sectors, either a FAT file
 * system or a lone boot sector, encrypted through the request's cipher, then the free space up to
 * the last sector. The data is synced before success can be returned, and NTFS adds a last step
 * through a mount once the image is complete. A failing write ends the run with its code and
 * leaves what was written so far.
 */
#include "engine/volume/volume_format.h"

#include "engine/volume/aligned_buffer.h"
#include "engine/volume/fat_writer.h"
#include "engine/volume/host_fill.h"
#include "engine/volume/mounted_format.h"
#include "engine/volume/sector_encryptor.h"
#include "platform/files/host_file.h"

namespace {

constexpr int k_ntfs_start_percent = 92;

// An image without a file system of ours: sector 0 carries only the boot signature.
VOLUME_ERROR write_empty_boot_sector(HostFile& file, uint64_t data_offset, const C_SECTOR_ENCRYPTOR& cipher) {
    C_ALIGNED_BUFFER buffer;
    if (!buffer.allocate(SECTOR_SIZE)) return VE_OUT_OF_MEMORY;
    buffer.data()[510] = 0x55;
    buffer.data()[511] = 0xAA;
    return write_image_sectors(file, data_offset, cipher, buffer.data(), 0, 1);
}

// The bytes written here do not pass through the cipher. In quick mode 3000000 sectors become 2000
// random ones and 2998000 reserved behind them, while exactly 2000000 are reserved whole, because
// the threshold must be exceeded.
VOLUME_ERROR write_free_space(HostFile& file, uint64_t offset, uint64_t sectors, const S_FORMAT_REQUEST& r) {
    if (!r.quick) return fill_host_file(file, offset, sectors, r.progress, r.context);
    uint64_t random = 0;
    if (sectors > QUICK_FILL_THRESHOLD) {
        random = QUICK_RANDOM_SECTORS;
        if (const VOLUME_ERROR e = fill_host_file(file, offset, random, r.progress, r.context)) return e;
    }
    return extend_host_file(file, offset + random * SECTOR_SIZE, sectors - random, r.progress, r.context);
}

}  // namespace

VOLUME_ERROR format_new_volume(HostFile& file, uint64_t data_offset, const S_FORMAT_REQUEST& r) {
    if (!r.cipher) return VE_BAD_PARAMETER;
    C_PROGRESS progress(r.progress, r.context);
    const uint64_t sectors = r.geometry.sectors();
    // Sectors in front of the free space: 1 for the lone boot sector, unless a FAT layout replaces
    // it.
    uint64_t used = 1;
    S_FAT_LAYOUT layout;
    if (compute_fat_layout(r.filesystem, sectors, r.expandable, r.expand_limit, &layout)) {
        used = fat_system_sectors(layout);
        // The file system and at least one cluster must fit, or the free space "left" wraps.
        if (used + layout.sectors_per_cluster > sectors) return VE_SIZE_TOO_SMALL;
        const std::string label = fat_volume_label(r.file_name);
        if (const VOLUME_ERROR e =
                write_fat_file_system(file, data_offset, *r.cipher, layout, r.geometry, label, progress))
            return e;
    } else {
        if (sectors < 1) return VE_SIZE_TOO_SMALL;
        if (const VOLUME_ERROR e = write_empty_boot_sector(file, data_offset, *r.cipher)) return e;
    }

    // With 33 of 2880 sectors used, the free space starts 33 sectors past data_offset and covers
    // 2847. Both branches above have checked that used does not exceed sectors, as the unsigned
    // difference would wrap.
    if (const VOLUME_ERROR e = write_free_space(file, data_offset + used * SECTOR_SIZE, sectors - used, r))
        return e;
    // The file-system sectors may have gone through the cache: make the image durable.
    if (file.sync_data() != 0) return VE_DISK_ERROR;

    int code = PROGRESS_WORK_DONE;
    if (r.filesystem == FS_NTFS) {
        file.close();
        if (!progress.report(k_ntfs_start_percent, PROGRESS_NTFS_RUNNING)) return VE_CANCELLED;
        C_FORMAT_MOUNT& mount = r.mount ? *r.mount : driver_format_mount();
        const std::string label = ntfs_volume_label(r.file_name);
        // A nonzero result changes only the final progress code: the function still returns
        // VE_SUCCESS, so a caller learns of the failure from its progress routine.
        if (FormatVolumeEx(mount, r.file_name.c_str(), r.password, FS_NTFS, label.c_str(), r.progress, r.context))
            code = PROGRESS_NTFS_FAILED;
    }
    progress.report(100, code);
    return VE_SUCCESS;
}
