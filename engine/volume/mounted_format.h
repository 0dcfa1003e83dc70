// Formatting a volume through the driver: the volume is mounted with its password and
// the system's formatter writes the file system onto the decrypted disk.
#pragma once

#include <cstdint>
#include <string>

#include "engine/volume/format_progress.h"
#include "engine/common/result_codes.h"

// How a volume is mounted for formatting and let go of afterwards.
class C_FORMAT_MOUNT {
public:
    virtual ~C_FORMAT_MOUNT() = default;
    // Whether a mount could be made now, asked before a new NTFS volume is created: 133
    // without a free drive letter, 102 without the driver.
    virtual VOLUME_ERROR ready() { return VE_SUCCESS; }
    // Mounts volume_file writable as a fixed disk on the first free drive letter; gives
    // the path of its decrypted disk. 133 without a free letter, 102 without the driver,
    // else the mount's result.
    virtual VOLUME_ERROR mount(const std::string& volume_file, const char* password, std::string* disk) = 0;
    // Dismounts what mount mounted, forced.
    virtual void dismount() = 0;
};

// The driver's mount: the NT driver's daemon when it runs (102 when not), on the first
// free drive letter.
C_FORMAT_MOUNT& driver_format_mount();

// Formats the volume's image with NTFS (filesystem 4) or FAT (otherwise), labelled label.
// While the formatter runs the routine gets (context, 92, 65520 + i) each second, i
// cycling 1 to 8. 0 on success, 126 when the formatter failed, 1 when it is not
// installed, else the mount's result.
VOLUME_ERROR FormatVolumeEx(C_FORMAT_MOUNT& mount, const char* volume_file, const char* password, int filesystem,
                            const char* label, PROGRESS_ROUTINE progress, uintptr_t context);
VOLUME_ERROR FormatVolumeEx(const char* volume_file, const char* password, int filesystem, const char* label,
                            PROGRESS_ROUTINE progress, uintptr_t context);
