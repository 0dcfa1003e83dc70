/*
 * Carries requests to a driver daemon over a local socket and answers questions about drives,
 * their decrypted disks and host files. A channel must be opened before it is called; each call
 * sends one packet and waits for one packet back, checking the sizes before it copies anything
 * out. The drive questions combine two sources: what is mounted at the drive folder, and the first
 * sector of the unit's disk file under the runtime folder. Buffers that held requests, answers or
 * sectors are wiped where they may carry keys or decrypted data.
 */
#include "platform/disks/vdisk_channel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "platform/disks/mount_table.h"
#include "platform/files/file_names.h"
#include "platform/processes/runtime_dir.h"

namespace {

constexpr size_t k_request_head = 12;
constexpr size_t k_answer_head = 8;
constexpr size_t k_max_payload = 8192;  // the daemons refuse anything larger

// Lowest byte first: 8192 (0x2000) is stored as 00 20 00 00. get_le32 reverses this.
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The name becomes the last part of a path. Refusing a slash and a leading dot keeps it inside its
// folder ("../x" fails, "Brennock3" passes), and a zero byte would end the path early in the
// system calls.
bool valid_device_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

bool is_mount_point_that_answers(const std::string& folder) {
    struct stat here {}, parent {};
    if (::stat(folder.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
    if (::stat((folder + "/..").c_str(), &parent) != 0) return false;
    // A folder on another device than its parent is the top of a mounted file system. A mount
    // whose server has died fails the stat above and so counts as not answering.
    return here.st_dev != parent.st_dev;
}

// Expects a whole 512-byte sector. The NTFS name at byte 3 is enough alone; FAT also needs the 55
// AA ending, with its name at byte 54 for FAT12 and FAT16 or at byte 82 for FAT32.
bool sector_has_known_fs(const uint8_t* s) {
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return true;
    if (s[510] != 0x55 || s[511] != 0xAA) return false;
    return std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0;
}

// A request or answer buffer; a mount request carries the volume key and the lock key, so
// every buffer is wiped before its memory goes back.
struct WIPED_BYTES {
    // The size is fixed here. Growing the vector later would free the old block without wiping it,
    // since the destructor sees only the last one.
    explicit WIPED_BYTES(size_t n) : bytes(n) {}
    ~WIPED_BYTES() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    WIPED_BYTES(const WIPED_BYTES&) = delete;
    WIPED_BYTES& operator=(const WIPED_BYTES&) = delete;
    uint8_t* data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    std::vector<uint8_t> bytes;
};

}  // namespace

VDiskChannel::~VDiskChannel() { close(); }

void VDiskChannel::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool VDiskChannel::open(const std::string& device_name) {
    close();
    if (!valid_device_name(device_name)) return false;
    std::string dir;
    if (runtime_dir(&dir) != 0) return false;
    const std::string path = dir + "/dev/" + device_name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its closing zero must both fit: with the 108 bytes Linux gives sun_path, 107
    // characters is the longest accepted.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so a single send or recv moves one whole request or
    // answer. With a stream socket, call would have to collect pieces.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // Stored only once connected, so is_open never reports a half-made connection.
    fd_ = fd;
    return true;
}

bool VDiskChannel::call(uint32_t code, const void* input, size_t input_length, void* output, size_t room,
                        uint32_t* status, size_t* output_length) {
    *output_length = 0;
    if (fd_ < 0 || input_length > k_max_payload || room > k_max_payload) return false;
    WIPED_BYTES packet(k_request_head + input_length);
    put_le32(packet.data(), code);
    put_le32(packet.data() + 4, static_cast<uint32_t>(input_length));
    put_le32(packet.data() + 8, static_cast<uint32_t>(room));
    if (input_length) std::memcpy(packet.data() + k_request_head, input, input_length);
    ssize_t sent;
    do sent = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A packet goes out whole or the call fails; there is no resending of a remainder.
    if (sent != static_cast<ssize_t>(packet.size())) return false;

    WIPED_BYTES answer(k_answer_head + k_max_payload + 1);
    ssize_t got;
    do got = ::recv(fd_, answer.data(), answer.size(), 0);
    while (got < 0 && errno == EINTR);
    // Also catches a closed connection, where recv returns 0.
    if (got < static_cast<ssize_t>(k_answer_head)) return false;
    const size_t carried = static_cast<size_t>(got) - k_answer_head;
    // For a 24-byte packet, carried is 16: a stated length of 16 passes if room allows it, while
    // 20 is refused.
    const uint32_t length = get_le32(answer.data() + 4);
    // A peer's length is believed only when the packet really holds that much and it fits.
    if (length > carried || length > room) return false;
    *status = get_le32(answer.data());
    if (length) std::memcpy(output, answer.data() + k_answer_head, length);
    *output_length = length;
    return true;
}

std::string vdisk_disk_path(const std::string& disk_name) {
    std::string dir;
    if (!valid_device_name(disk_name) || runtime_dir(&dir) != 0) return "";
    return dir + "/disk/" + disk_name;
}

namespace {

// The first sector of a unit's decrypted disk; false when it cannot be read.
bool read_first_sector(const std::string& disk_name, uint8_t (&sector)[512]) {
    const std::string disk = vdisk_disk_path(disk_name);
    if (disk.empty()) return false;
    const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::pread(fd, sector, sizeof sector, 0);
    ::close(fd);
    // A disk shorter than 512 bytes counts as unreadable, so callers never judge a partly filled
    // sector.
    return n == static_cast<ssize_t>(sizeof sector);
}

}  // namespace

int drive_volume_state(char letter, const std::string& disk_name) {
    const std::string folder = drive_folder(letter);
    if (folder.empty()) return DRIVE_NOT_READY;
    if (is_mount_point_that_answers(folder)) return 0;
    uint8_t sector[512];
    if (!read_first_sector(disk_name, sector)) return DRIVE_NOT_READY;
    const bool known = sector_has_known_fs(sector);
    OPENSSL_cleanse(sector, sizeof sector);
    // A recognised file system that is not mounted at the folder is reported as not ready; only a
    // readable sector without a known one is reported as unrecognized.
    return known ? DRIVE_NOT_READY : DRIVE_UNRECOGNIZED_VOLUME;
}

bool disk_file_answers(const std::string& disk_name) {
    uint8_t sector[512];
    const bool read = read_first_sector(disk_name, sector);
    // Wiped even when the read failed, because a short read may already have put decrypted bytes
    // here.
    OPENSSL_cleanse(sector, sizeof sector);
    return read;
}

bool disk_holds_ntfs(const std::string& disk_name) {
    uint8_t sector[512];
    // The comparison runs only after a full read; before that the sector is uninitialised.
    const bool ntfs = read_first_sector(disk_name, sector) && std::memcmp(sector + 3, "NTFS    ", 8) == 0;
    OPENSSL_cleanse(sector, sizeof sector);
    return ntfs;
}

namespace {

// Whether /etc/fuse.conf lets ordinary users mount with allow_other or allow_root.
bool fuse_lets_users_allow_others() {
    std::ifstream in("/etc/fuse.conf");
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        const size_t end = line.find_last_not_of(" \t\r");
        // The whole trimmed line must match: "  user_allow_other" counts, "#user_allow_other" does
        // not. The test on start comes first because a blank line has no start or end to compare.
        if (start != std::string::npos && line.compare(start, end + 1 - start, "user_allow_other") == 0) return true;
    }
    return false;
}

}  // namespace

std::string ntfs_drive_failure_note() {
    // The fuse.conf setting binds ordinary users only, so root is pointed straight to the system
    // log.
    if (::geteuid() != 0 && !fuse_lets_users_allow_others())
        return "the drive's NTFS file system cannot be served to an ordinary user on this machine: ntfs-3g needs "
               "the line user_allow_other in /etc/fuse.conf (scripts/setup-debian.sh adds it); add it and open "
               "the volume again";
    return "ntfs-3g could not serve the drive's NTFS file system; the system log says why";
}

bool drive_is_mount_point(char letter) {
    const std::string folder = drive_folder(letter);
    S_MOUNT mount;
    return !folder.empty() && find_mount(folder, &mount);
}

// Must run before the daemon is started, since a child gets its environment at that moment. The
// final 1 replaces an inherited value, which may differ from drives_root() when a setting or
// set_drives_root decided the folder.
void hand_down_drives_root() { ::setenv("VELLUMARK_DRIVES_ROOT", drives_root().c_str(), 1); }

bool file_on_removable_drive(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // st_dev is the device holding the file, not the one a device node stands for. A file that
    // cannot be examined counts as not removable.
    return block_device_is_removable(major(st.st_dev), minor(st.st_dev));
}

bool file_on_read_only_volume(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return false;
    // Tells of the mount, not of the file's own permissions; a failed query above counts as
    // writable.
    return (vfs.f_flag & ST_RDONLY) != 0;
}
