/*
 * Formats the file system inside a volume file: a C_FORMAT_MOUNT turns the file into a disk,
 * format_disk() works on that disk, and the mount is released. The overload without a mount
 * argument uses one shared mount that refuses every request with VE_DRIVER_NOT_INSTALLED.
 */
#include "engine/mounted_format.h"

#include "engine/format_geometry.h"
#include "platform/disk_formatter.h"

namespace {

constexpr VOLUME_ERROR k_format_failed = 126;
constexpr int k_format_percent = 92;

class C_NO_DRIVER_MOUNT final : public C_FORMAT_MOUNT {
public:
    VOLUME_ERROR ready() override { return VE_DRIVER_NOT_INSTALLED; }
    VOLUME_ERROR mount(const std::string&, const char*, std::string*) override { return VE_DRIVER_NOT_INSTALLED; }
    void dismount() override {}
};

}  // namespace

C_FORMAT_MOUNT& driver_format_mount() {
    static C_NO_DRIVER_MOUNT mount;
    return mount;
}

VOLUME_ERROR FormatVolumeEx(C_FORMAT_MOUNT& mount, const char* volume_file, const char* password, int filesystem,
                            const char* label, PROGRESS_ROUTINE routine, uintptr_t context) {
    if (!volume_file) return VE_BAD_PARAMETER;
    const DiskFileSystem fs = filesystem == FS_NTFS ? DiskFileSystem::ntfs : DiskFileSystem::fat;
    // Asked before mounting, so a missing formatter leaves nothing to dismount.
    if (!disk_formatter_available(fs)) return VE_FAILED;
    std::string disk;
    if (const VOLUME_ERROR e = mount.mount(volume_file, password, &disk)) return e;
    int tick = 0;
    const auto each_second = [&] {
        // Cycles from 1 to 8: after 8 comes 8 % 8 + 1 = 1, so the message changes while the
        // percentage stands still.
        tick = tick % 8 + 1;
        if (routine) routine(context, k_format_percent, PROGRESS_NTFS_RUNNING + tick);
    };
    const int status = format_disk(disk, fs, label ? label : "", each_second);
    mount.dismount();
    return status == 0 ? VE_SUCCESS : k_format_failed;
}

VOLUME_ERROR FormatVolumeEx(const char* volume_file, const char* password, int filesystem, const char* label,
                            PROGRESS_ROUTINE progress, uintptr_t context) {
    return FormatVolumeEx(driver_format_mount(), volume_file, password, filesystem, label, progress, context);
}
