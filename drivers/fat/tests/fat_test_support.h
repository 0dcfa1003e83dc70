// Helpers shared by the FAT tests: temp folders, outside commands (mkfs.fat, fsck.fat,
// mtools), a volume mounted in this process over an image, and vmkfatdrive run as a
// child process serving an image on a folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "drivers/fat/fat_device.h"
#include "drivers/fat/fat_volume.h"
#include "platform/tests/outside_tool.h"

namespace fat_test {

class C_TEMP_DIR {
public:
    C_TEMP_DIR();
    ~C_TEMP_DIR();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct S_RUN {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string output;  // stdout and stderr
};
S_RUN run(const std::string& command);
std::string quote(const std::string& s);
bool have_program(const std::string& name);

// mkfs.fat -C image of kib KiB with the given extra arguments (e.g. "-F 16 -s 8").
void make_image(const std::string& image, uint64_t kib, const std::string& mkfs_args);
// One row of a table of images to make.
struct S_FORMAT {
    const char* name;
    uint64_t kib;
    const char* args;
};
// fsck.fat -n: empty when the volume is clean and fsck has no remark, else its output.
// after_crash: the clean bit left clear by a volume that was never closed is no remark.
std::string fsck_remarks(const std::string& image, bool after_crash = false);
// A file's bytes as mtools reads them; fails the test when mcopy fails.
std::string mtools_read(const std::string& image, const std::string& path);
// The same for a file that may be missing: false when mtools finds no such file.
bool mtools_try_read(const std::string& image, const std::string& path, std::string& data,
                     std::string* output = nullptr);
std::string mdir(const std::string& image, const std::string& path);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// The same bytes, with 64 KiB blocks of zeros left as holes: disk images are mostly zeros.
void write_image(const std::string& path, const std::string& data);

// A volume mounted in this process.
struct S_MOUNTED {
    C_FAT_FILE_DEVICE device;
    std::unique_ptr<C_FAT_VOLUME> volume;
};
std::unique_ptr<S_MOUNTED> mount_image(const std::string& image, bool read_only = false);

// Engine shortcuts by path; they fail the test on error.
uint64_t make_file(C_FAT_VOLUME& v, const std::string& path, const std::string& data);
std::string volume_read(C_FAT_VOLUME& v, const std::string& path);

bool is_fuse_mount(const std::string& folder);

// Where a FAT12/16 image's first FAT, fixed root folder and clusters lie, from its boot sector.
struct S_IMAGE_LAYOUT {
    size_t fat = 0, root = 0, data = 0;
    uint32_t cluster = 0;  // bytes
};
S_IMAGE_LAYOUT image_layout(const std::string& bytes);
// The offset of the fixed root's entry with this 11-byte short name; fails the test when
// there is none.
size_t find_root_entry(const std::string& bytes, const std::string& short_name);
// The first free or never used entry of the fixed root after at.
size_t free_root_entry(const std::string& bytes, size_t at);
// Resident memory of a process, in KiB: key "VmHWM" for its peak, "VmRSS" for now; 0 when
// it cannot be read.
uint64_t memory_kib(pid_t pid, const char* key);

// vmkfatdrive serving an image on a folder.
class C_DRIVE {
public:
    ~C_DRIVE();
    // Starts and waits until the folder is served; false (and the reason) when it fails.
    bool start(const std::string& image, const std::string& folder, bool read_only = false,
               std::string* output = nullptr);
    int stop();  // SIGTERM, then the exit status
    void kill_hard();  // SIGKILL; the folder is left with a dead connection
    void detach();  // lazy unmount of whatever is left on the folder
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string folder_;
};

}  // namespace fat_test
