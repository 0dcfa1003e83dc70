// The NT daemon's disk folder: one file per unit that holds a volume.
#include "drivers/common/disk_fs_impl.h"
#include "drivers/nt/vdisk_driver.h"

template class C_DISK_FS<C_VDISK_DRIVER>;
