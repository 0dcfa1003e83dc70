#include "platform/disks/disk_formatter.h"

#include <vector>

#include "platform/processes/program_runner.h"

namespace {
constexpr int k_not_started = 127;

const char* formatter_name(DiskFileSystem fs) { return fs == DiskFileSystem::ntfs ? "mkntfs" : "mkfs.fat"; }
}  // namespace

bool disk_formatter_available(DiskFileSystem fs) { return !find_system_program(formatter_name(fs)).empty(); }

int format_disk(const std::string& disk, DiskFileSystem fs, const std::string& label,
                const std::function<void()>& each_second) {
    std::string program;
    std::vector<std::string> args;
    if (fs == DiskFileSystem::ntfs) {
        // -F: the disk is a file, not a block device; -Q: no zeroing, no bad-sector scan.
        // mkntfs takes no "--": a disk path is never read as an option once made absolute
        // or relative to the current folder.
        program = find_system_program(formatter_name(fs));
        args = {"-Q", "-F", "-q", "-L", label, disk.rfind('/', 0) == 0 ? disk : "./" + disk};
    } else {
        program = find_system_program(formatter_name(fs));
        args = {"-n", label, "--", disk};
    }
    if (program.empty()) return k_not_started;
    ProgramRunner child;
    child.set_quiet(true);
    if (child.start(program, args) != 0) return k_not_started;
    while (!child.wait(1000)) each_second();
    return child.exit_code();
}
