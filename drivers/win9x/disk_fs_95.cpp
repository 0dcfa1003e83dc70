// The 9x daemon's disk folder: one file per slot that holds a volume.
#include "drivers/common/disk_fs_impl.h"
#include "drivers/win9x/vdisk_driver_95.h"

template class C_DISK_FS<C_VDISK_DRIVER_95>;
