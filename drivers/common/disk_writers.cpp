// Who writes a disk's file from outside the daemon: the programs that work on a disk no
// drive folder serves (formatters, repair tools, a person's dd).
#include "drivers/common/disk_fs.h"

#include "platform/processes/open_files.h"

bool disk_file_has_writers(const std::string& disk_folder, unsigned number, uint32_t generation) {
    return writers_of_file(disk_folder, disk_file_ino(number, generation));
}
