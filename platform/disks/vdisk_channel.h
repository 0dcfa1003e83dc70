// The driver daemons' control sockets as the driver client sees them: one connection per
// device name (<RuntimeDir>/dev/<name>), a request {u32 code, u32 input length, u32 output
// room, input} answered by {u32 status, u32 output length, output}. Also the few questions
// about host files and drive folders that the mount asks of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class VDiskChannel {
public:
    VDiskChannel() = default;
    ~VDiskChannel();
    VDiskChannel(const VDiskChannel&) = delete;
    VDiskChannel& operator=(const VDiskChannel&) = delete;

    // Connects to the device socket of that name; false when no daemon serves it (or the
    // name could reach outside the device folder).
    bool open(const std::string& device_name);
    bool is_open() const { return fd_ >= 0; }
    void close();

    // One request and its answer. False when the exchange itself failed (daemon gone,
    // answer malformed or longer than the room); otherwise *status is the daemon's status
    // word and *output_length how many bytes it wrote into output (never more than room).
    bool call(uint32_t code, const void* input, size_t input_length, void* output, size_t room, uint32_t* status,
              size_t* output_length);

private:
    int fd_ = -1;
};

// What asking a drive for its volume information would answer: 0 when the drive folder
// shows a mounted file system; DRIVE_UNRECOGNIZED_VOLUME when the drive's disk carries no
// file system the system knows (an unformatted disk); DRIVE_NOT_READY otherwise.
constexpr int DRIVE_NOT_READY = 21;
constexpr int DRIVE_UNRECOGNIZED_VOLUME = 1005;
int drive_volume_state(char letter, const std::string& disk_name);

// Whether the unit's decrypted disk file opens and gives its first sector.
bool disk_file_answers(const std::string& disk_name);
// Whether the unit's decrypted disk carries an NTFS file system.
bool disk_holds_ntfs(const std::string& disk_name);
// Why an NTFS drive folder could not be served, as one line for the person: the machine's
// FUSE setting an ordinary user's NTFS drives need, when it is missing, else where to look.
std::string ntfs_drive_failure_note();
// Whether anything is mounted at the drive's folder, answering or not.
bool drive_is_mount_point(char letter);

// Where the daemon shows the decrypted disk of a unit (disk_name as "Brennock3"); empty
// for a name that is not a device name or without a runtime folder.
std::string vdisk_disk_path(const std::string& disk_name);

// The daemon of the NT driver and this program must agree on the drives root: the daemon
// takes it from its environment, so the starter hands down the one it uses.
void hand_down_drives_root();

// Whether the file lies on a removable drive (a block device that is removable or on USB);
// VELLUMARK_SYSFS_ROOT moves /sys for tests.
bool file_on_removable_drive(const std::string& path);
// Whether the file system holding the path is mounted read-only.
bool file_on_read_only_volume(const std::string& path);
