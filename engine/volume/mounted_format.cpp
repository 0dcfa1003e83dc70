/*
 * Formats a volume by mounting it, running the system's formatter on the decrypted disk and
 * dismounting it again. The mount sits behind an interface, so the same steps work with the
 * driver's mount or one the caller supplies. Once mounted, the formatter's status alone decides
 * the result.
 */
#include "engine/volume/mounted_format.h"

#include "engine/driver/driver_client.h"
#include "engine/volume/format_geometry.h"
#include "engine/common/settings.h"
#include "platform/disks/disk_formatter.h"
#include "platform/disks/vdisk_channel.h"

namespace {

constexpr VOLUME_ERROR k_format_failed = 126;
constexpr int k_format_percent = 92;

// Mounts through the NT driver's daemon on the first free drive letter; its formatter
// then writes on the unit's decrypted disk.
class C_DRIVER_FORMAT_MOUNT final : public C_FORMAT_MOUNT {
public:
    C_DRIVER_FORMAT_MOUNT() {
        // The first free letter is only a start: another client may take it first.
        driver_.let_letter_move(true);
    }

    VOLUME_ERROR ready() override {
        if (!IsVKDriverRunning()) return VE_DRIVER_NOT_INSTALLED;
        if (GetDefaultMapDrive() < 0) return VE_NO_DRIVE_AVAILABLE;
        return VE_SUCCESS;
    }

    VOLUME_ERROR mount(const std::string& volume_file, const char* password, std::string* disk) override {
        if (const VOLUME_ERROR e = ready()) return e;
        const char letter = static_cast<char>('A' + GetDefaultMapDrive());
        int grace_days = 0;
        if (const VOLUME_ERROR e = driver_.mount(letter, volume_file.c_str(), password, 0, 0, &grace_days, 1, 1))
            return e;
        // The letter may have moved from the one asked for, so the path and the later dismount
        // must use the driver's answer.
        letter_ = driver_.mounted_letter();
        *disk = C_DRIVER_NT::decrypted_disk(letter_);
        // The caller dismounts only after a successful mount, so this failure has to undo the
        // mount itself.
        if (disk->empty()) {
            dismount();
            return VE_DRIVER_COMM;
        }
        return VE_SUCCESS;
    }

    void dismount() override {
        if (letter_) driver_.unmount_drive(letter_, 1);
        // Zero means nothing is mounted, so a second dismount does nothing.
        letter_ = 0;
    }

private:
    C_DRIVER_NT driver_;
    char letter_ = 0;
};

}  // namespace

C_FORMAT_MOUNT& driver_format_mount() {
    static C_DRIVER_FORMAT_MOUNT mount;
    return mount;
}

VOLUME_ERROR FormatVolumeEx(C_FORMAT_MOUNT& mount, const char* volume_file, const char* password, int filesystem,
                            const char* label, PROGRESS_ROUTINE routine, uintptr_t context) {
    if (!volume_file) return VE_BAD_PARAMETER;
    const DiskFileSystem fs = filesystem == FS_NTFS ? DiskFileSystem::ntfs : DiskFileSystem::fat;
    // Checked before the mount, so a missing formatter leaves nothing to dismount.
    if (!disk_formatter_available(fs)) return VE_FAILED;
    std::string disk;
    if (const VOLUME_ERROR e = mount.mount(volume_file, password, &disk)) return e;
    int tick = 0;
    const auto each_second = [&] {
        // Runs 1 to 8 and back to 1, giving codes 65521 to 65528. The routine's answer is not
        // used, so it cannot cancel the format.
        tick = tick % 8 + 1;
        if (routine) routine(context, k_format_percent, PROGRESS_NTFS_RUNNING + tick);
    };
    const int status = format_disk(disk, fs, label ? label : "", each_second);
    // Comes before the status is looked at, so a failed format releases the volume too.
    mount.dismount();
    return status == 0 ? VE_SUCCESS : k_format_failed;
}

VOLUME_ERROR FormatVolumeEx(const char* volume_file, const char* password, int filesystem, const char* label,
                            PROGRESS_ROUTINE progress, uintptr_t context) {
    return FormatVolumeEx(driver_format_mount(), volume_file, password, filesystem, label, progress, context);
}
