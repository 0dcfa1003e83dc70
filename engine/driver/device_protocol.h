// The device interface of the NT driver daemon: control codes, the records that cross
// the control socket, and the status words a request completes with.
//
// Each unit's control socket is a SOCK_SEQPACKET socket <RuntimeDir>/dev/Brennock<n>.
// A request is {u32 code, u32 input length, u32 output room, input bytes}; the answer is
// {u32 status, u32 output length, output bytes}, all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/le.h"

// Own control codes.
enum : uint32_t {
    IOCTL_VDISK_QUERY_INFO = 0x72008,
    IOCTL_VDISK_IDLE_MINUTES = 0x7200C,
    IOCTL_VDISK_LOCK = 0x72010,
    IOCTL_VDISK_NEW_DEVICE = 0x72014,
    IOCTL_VDISK_VERSION = 0x72018,
    IOCTL_VDISK_MOUNT = 0x72040,
    IOCTL_VDISK_DISMOUNT = 0x72044,
    IOCTL_VDISK_LINK_DRIVE = 0x72048,
};

// Disk and mount-manager queries a unit answers as a one-partition disk.
enum : uint32_t {
    IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000,
    IOCTL_DISK_VERIFY = 0x70014,
    IOCTL_DISK_IS_WRITABLE = 0x70024,
    IOCTL_DISK_GET_PARTITION_INFO_EX = 0x70048,
    IOCTL_DISK_GET_MEDIA_TYPES = 0x70C00,
    IOCTL_DISK_GET_PARTITION_INFO = 0x74004,
    IOCTL_DISK_GET_DRIVE_LAYOUT = 0x7400C,
    IOCTL_DISK_GET_LENGTH_INFO = 0x7405C,
    IOCTL_DISK_CHECK_VERIFY = 0x74800,
    IOCTL_DISK_FORMAT_TRACKS = 0x7C018,
    IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800,
    IOCTL_MOUNTDEV_QUERY_UNIQUE_ID = 0x4D0000,
    IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY = 0x4D0004,
    IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = 0x4D0008,
    IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME = 0x4D000C,
    IOCTL_MOUNTDEV_LINK_CREATED = 0x4D0010,
    IOCTL_MOUNTDEV_LINK_DELETED = 0x4D0014,
};

// Status words. A failure of the driver's own carries the result code in its low 16 bits
// under the error and customer bits.
constexpr uint32_t VDISK_ERROR_STATUS(int32_t code) { return 0xE0000000u | (static_cast<uint32_t>(code) & 0xFFFFu); }

enum : uint32_t {
    STATUS_SUCCESS = 0,
    STATUS_PENDING = 0x103,
    STATUS_BUFFER_OVERFLOW = 0x80000005,
    STATUS_VERIFY_REQUIRED = 0x80000016,
    STATUS_UNSUCCESSFUL = 0xC0000001,
    STATUS_NOT_IMPLEMENTED = 0xC0000002,
    STATUS_INVALID_PARAMETER = 0xC000000D,
    STATUS_NO_SUCH_DEVICE = 0xC000000E,
    STATUS_INVALID_DEVICE_REQUEST = 0xC0000010,
    STATUS_NO_MEDIA_IN_DEVICE = 0xC0000013,
    STATUS_NONEXISTENT_SECTOR = 0xC0000015,
    STATUS_BUFFER_TOO_SMALL = 0xC0000023,
    STATUS_INSUFFICIENT_RESOURCES = 0xC000009A,
    STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2,
    STATUS_DISK_OPERATION_FAILED = 0xC000016A,
    STATUS_IO_DEVICE_ERROR = 0xC0000185,
};

constexpr size_t VDISK_REQUEST_HEAD = 12;
constexpr size_t VDISK_ANSWER_HEAD = 8;
// Largest input and output a control request may carry; the biggest real ones are a mount
// record or a unit status followed by a volume file's full path (up to PATH_MAX).
constexpr size_t VDISK_MAX_INPUT = 8192;
constexpr size_t VDISK_MAX_OUTPUT = 8192;

constexpr uint16_t VDISK_VERSION_WORDS[4] = {88, 0, 3, 3};
constexpr char VDISK_DEVICE_PREFIX[] = "Brennock";

struct S_UNIT_STATUS {
    vmk::le32 in_use;
    vmk::le32 removable;
    uint8_t host_path[520];  // UTF-16LE as the caller gave it
    uint8_t drive[4];        // UTF-16LE letter and colon
    uint8_t drive_terminator[2];
    uint8_t not_written[2];
};
static_assert(sizeof(S_UNIT_STATUS) == 536);
// A query whose room goes beyond the status gets the volume file's full path after it, as
// the mount request carried it (see MOUNT_FULL_PATH_MAX), when the unit is in use.
static_assert(offsetof(S_UNIT_STATUS, in_use) == 0);
static_assert(offsetof(S_UNIT_STATUS, removable) == 4);
static_assert(offsetof(S_UNIT_STATUS, host_path) == 8);
static_assert(offsetof(S_UNIT_STATUS, drive) == 528);
static_assert(offsetof(S_UNIT_STATUS, drive_terminator) == 532);
static_assert(offsetof(S_UNIT_STATUS, not_written) == 534);

// The 9x driver's device socket <RuntimeDir>/dev/BRENNOCK frames its commands the same
// way; its status word is the bare result code, and output comes back on failures too.
constexpr char VDISK_95_DEVICE[] = "BRENNOCK";
// The 9x daemon's disk folder in the runtime folder: one file per mounted slot, the slot's
// device name and number ("BRENNOCK3"), the slot's decrypted disk.
constexpr char VDISK_95_DISK_FOLDER[] = "disk95";

// The files in the runtime folder where each daemon notes the drive mounts it made, so that
// its next run knows which mounts a crash left behind (and a client, that there are some).
constexpr char LINKED_DRIVES_RECORD[] = "linked-drives";
constexpr char LINKED_DRIVES_RECORD_95[] = "linked-drives95";

// 9x driver commands.
enum : uint32_t {
    VDISK_CMD_MOUNT = 1,
    VDISK_CMD_DISMOUNT = 2,
    VDISK_CMD_LIST_DRIVES = 3,
    VDISK_CMD_IDLE_MINUTES = 4,
    VDISK_CMD_LOCK = 5,
    VDISK_CMD_FIND_DRIVE = 6,
    VDISK_CMD_VERSION = 7,
    VDISK_CMD_QUERY_FILE = 8,
};

struct S_UNMOUNT_95 {
    char name[264];  // the letter and a zero, or a blank and the volume file
    vmk::le32 force;
};
static_assert(sizeof(S_UNMOUNT_95) == 268);
// A volume file longer than the name field follows the record instead (a blank and a zero
// in the field), its bytes without a terminator.

// Commands of a unit's worker mailbox.
enum VDISK_WORKER_CMD : uint32_t {
    VDISK_CMD_NONE = 0,
    VDISK_CMD_NOOP = 1,
    VDISK_CMD_END = 2,
    VDISK_CMD_SET_KEY = 3,
    VDISK_CMD_OPEN_HOST = 4,
    VDISK_CMD_CLOSE_HOST = 5,
    VDISK_CMD_WIPE_KEY = 6,
};
