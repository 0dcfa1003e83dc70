#include "drivers/nt/vdisk_unit.h"

#include <cstring>
#include <openssl/crypto.h>

#include "drivers/common/disk_fs.h"
#include "drivers/common/fat_drive_server.h"
#include "drivers/nt/unit_fat_device.h"
#include "drivers/nt/vdisk_driver.h"
#include "engine/common/hex.h"
#include "engine/common/utf16.h"
#include "engine/keys/digest.h"
#include "engine/common/le.h"
#include "engine/driver/mount_records.h"

namespace {

constexpr size_t VDISK_SECTOR = 512;

VDISK_ANSWER fail(int32_t code) { return {VDISK_ERROR_STATUS(code), 0, {}}; }
VDISK_ANSWER status_only(uint32_t status, uint32_t information = 0) { return {status, information, {}}; }

std::vector<uint8_t> utf16_of(const std::string& text) {
    std::vector<uint8_t> out;
    for (unsigned char c : text) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

void put_le64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
void put_le32(std::vector<uint8_t>& v, size_t at, uint32_t x) { vmk::store_le32(v.data() + at, x); }
void put_le16(std::vector<uint8_t>& v, size_t at, uint16_t x) { vmk::store_le16(v.data() + at, x); }

// Length of zero-terminated UTF-16 text in a field, in bytes.
size_t utf16_length(const uint8_t* field, size_t room) {
    size_t i = 0;
    while (i + 1 < room && (field[i] | field[i + 1]) != 0) i += 2;
    return i;
}

}  // namespace

C_VDISK_UNIT::C_VDISK_UNIT(C_VDISK_DRIVER& driver, unsigned number, bool removable)
    : driver_(driver), number_(number), removable_(removable) {
    worker_.set_refuse_flag(&locked_);
}

C_VDISK_UNIT::~C_VDISK_UNIT() { shutdown(); }

uint64_t C_VDISK_UNIT::disk_size() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(state_));
    return geometry_.size();
}

VDISK_ANSWER C_VDISK_UNIT::control(uint32_t code, const uint8_t* input, size_t input_length, size_t out_room) {
    if (dismounting_) return status_only(STATUS_NO_SUCH_DEVICE);
    switch (code) {
    case IOCTL_VDISK_QUERY_INFO:
        return query_info(out_room);
    case IOCTL_VDISK_IDLE_MINUTES: {
        if (out_room < 4) return fail(VE_DRIVER_BAD_PARAMETER);
        VDISK_ANSWER a{STATUS_SUCCESS, 4, std::vector<uint8_t>(4)};
        put_le32(a.output, 0, driver_.idle_minutes());
        return a;
    }
    case IOCTL_VDISK_LOCK:
        return lock(input, input_length);
    case IOCTL_VDISK_NEW_DEVICE:
        if (input_length < 4) return fail(VE_DRIVER_BAD_PARAMETER);
        return status_only(driver_.new_unit(input[0] != 0));
    case IOCTL_VDISK_VERSION: {
        if (out_room < 8) return fail(VE_DRIVER_BAD_PARAMETER);
        VDISK_ANSWER a{STATUS_SUCCESS, 8, std::vector<uint8_t>(8)};
        for (int i = 0; i < 4; ++i) put_le16(a.output, 2 * i, VDISK_VERSION_WORDS[i]);
        return a;
    }
    case IOCTL_VDISK_MOUNT:
        return mount(input, input_length);
    case IOCTL_VDISK_DISMOUNT:
        return dismount(input, input_length);
    case IOCTL_VDISK_LINK_DRIVE:
        return link_drive();
    default:
        break;
    }
    bool handled = false;
    VDISK_ANSWER a = mount_manager_query(code, input, input_length, out_room, &handled);
    if (handled) return a;
    return disk_query(code, input, input_length, out_room);
}

VDISK_ANSWER C_VDISK_UNIT::query_info(size_t out_room) {
    if (out_room < sizeof(S_UNIT_STATUS)) return fail(VE_DRIVER_BAD_PARAMETER);
    VDISK_ANSWER a{STATUS_SUCCESS, sizeof(S_UNIT_STATUS), std::vector<uint8_t>(sizeof(S_UNIT_STATUS))};
    std::lock_guard<std::mutex> g(state_);
    // The full path follows for a caller that offers the room for it.
    if (in_use_ && out_room > sizeof(S_UNIT_STATUS) && host_path_.size() <= out_room - sizeof(S_UNIT_STATUS)) {
        a.output.insert(a.output.end(), host_path_.begin(), host_path_.end());
        a.information = static_cast<uint32_t>(a.output.size());
    }
    S_UNIT_STATUS* s = reinterpret_cast<S_UNIT_STATUS*>(a.output.data());
    s->in_use = in_use_ ? 1u : 0u;
    s->removable = removable_ ? 1u : 0u;
    if (in_use_ && !host_path16_.empty())
        std::memcpy(s->host_path, host_path16_.data(), std::min(host_path16_.size(), sizeof s->host_path - 2));
    if (drive_letter_) {
        s->drive[0] = static_cast<uint8_t>(drive_letter_);
        s->drive[2] = ':';
    }
    return a;
}

VDISK_ANSWER C_VDISK_UNIT::lock(const uint8_t* input, size_t length) {
    std::lock_guard<std::mutex> c(control_);
    if (length == 0) {
        if (locked_) return status_only(STATUS_SUCCESS);
        if (!in_use_) {
            locked_ = true;
            return status_only(STATUS_SUCCESS);
        }
        remove_drive_letter(true);
        drop_disk_pages();
        {
            // Admission and queueing happen under this lock, so every request admitted
            // before the flag is set is already queued ahead of the barrier.
            std::lock_guard<std::mutex> g(state_);
            locked_ = true;
            ++change_counter_;
            media_changed_ = true;
        }
        worker_.send_command(VDISK_CMD_NOOP, nullptr, 0);
        // A locked volume leaves neither usable keys nor its sectors in memory.
        worker_.wipe_buffers();
        worker_.keys().lock(lock_field_->data());
        drop_disk_pages();  // read in since the first drop: they can no longer be written
        return status_only(STATUS_SUCCESS);
    }
    // The lock key is exactly 8 bytes; a shorter or longer one is a malformed request.
    if (length != MOUNT_LOCK_KEY_BYTES) return fail(VE_DRIVER_BAD_PARAMETER);
    if (!locked_ || !in_use_) {
        locked_ = false;
        return status_only(STATUS_SUCCESS);
    }
    if (!worker_.keys().unlock(lock_field_->data(), input)) return fail(VE_WRONG_PASSWORD);
    std::lock_guard<std::mutex> g(state_);
    locked_ = false;
    ++change_counter_;
    media_changed_ = true;
    return status_only(STATUS_SUCCESS);
}

VDISK_ANSWER C_VDISK_UNIT::mount(const uint8_t* input, size_t length) {
    std::lock_guard<std::mutex> c(control_);
    if (locked_) return fail(VE_DRIVER_LOCKED);
    if (!input || length < sizeof(S_MOUNT_NT) || length > sizeof(S_MOUNT_NT) + MOUNT_FULL_PATH_MAX)
        return fail(VE_DRIVER_BAD_PARAMETER);
    if (in_use_) return fail(VE_DRIVE_IN_USE);
    // A private copy in locked memory: the key material must not linger in buffers the
    // caller's request travelled through.
    LockedBox<S_MOUNT_NT> record;
    if (!record || !lock_field_) return fail(VE_OUT_OF_MEMORY);
    std::memcpy(record.get(), input, sizeof(S_MOUNT_NT));
    const uint32_t data_offset = record->data_offset;
    const size_t path_bytes = utf16_length(record->host_path, sizeof record->host_path);
    const size_t drive_bytes = utf16_length(record->drive, sizeof record->drive);
    // The full path after the record names the file; the record's field may then be
    // empty (a path it cannot hold).
    const std::string full_path(reinterpret_cast<const char*>(input) + sizeof(S_MOUNT_NT), length - sizeof(S_MOUNT_NT));
    if (full_path.find('\0') != std::string::npos) return fail(VE_DRIVER_BAD_PARAMETER);
    if ((path_bytes == 0 && full_path.empty()) || drive_bytes == 0 || data_offset == 0 ||
        data_offset % VDISK_SECTOR != 0)
        return fail(VE_DRIVER_BAD_PARAMETER);
    // The drive names a folder: only a letter and its colon may stand there.
    const uint8_t* d = record->drive;
    if (drive_bytes != 4 || d[1] != 0 || d[3] != 0 || d[2] != ':' || d[0] < 'A' || d[0] > 'Z')
        return fail(VE_DRIVER_BAD_PARAMETER);
    std::string path = full_path;
    if (path.empty() && !vmk::utf16le_to_utf8(record->host_path, path_bytes, &path))
        return fail(VE_DRIVER_BAD_PARAMETER);
    const VDISK_GEOMETRY geometry{record->bytes_per_sector, record->sectors_per_track, record->tracks_per_cylinder,
                                  record->cylinders, record->signature, record->partition_type};
    // The disk is served in whole 512-byte sectors.
    if (geometry.bytes_per_sector != VDISK_SECTOR || geometry.size() == 0) return fail(VE_DRIVER_BAD_PARAMETER);
    // Two clients may pick the same free letter at once: the first mount takes it, the
    // other is told the drive is in use while its unit stays free, and picks another.
    if (!driver_.claim_letter(static_cast<char>(d[0]), this)) return fail(VE_DRIVE_IN_USE);

    if (!worker_.start()) {
        driver_.release_letter(this);
        return status_only(STATUS_INSUFFICIENT_RESOURCES);
    }
    std::vector<uint8_t> caller16(record->host_path, record->host_path + path_bytes);
    std::vector<uint8_t> stored16;
    if (path.rfind("\\\\", 0) == 0 && caller16.size() >= 4) {
        stored16 = utf16_of("\\DosDevices\\UNC");
        stored16.insert(stored16.end(), caller16.begin() + 2, caller16.end());
    } else {
        stored16 = utf16_of("\\DosDevices\\");
        stored16.insert(stored16.end(), caller16.begin(), caller16.end());
    }
    {
        std::lock_guard<std::mutex> g(state_);
        stored_path16_ = stored16;
        make_unique_id();
    }
    uint32_t status = worker_.send_command(VDISK_CMD_SET_KEY, record.get(), sizeof(S_MOUNT_NT));
    if (status == STATUS_SUCCESS) {
        VDISK_OPEN_ARGS args{path, driver_.base_dir_fd()};
        status = worker_.send_command(VDISK_CMD_OPEN_HOST, &args, sizeof args);
        if (status != STATUS_SUCCESS) worker_.send_command(VDISK_CMD_WIPE_KEY, nullptr, 0);
    }
    if (status != STATUS_SUCCESS) {
        worker_.stop();
        driver_.release_letter(this);
        std::lock_guard<std::mutex> g(state_);
        stored_path16_.clear();
        unique_id_.clear();
        return status_only(status);
    }
    {
        std::lock_guard<std::mutex> g(state_);
        geometry_ = geometry;
        read_only_ = record->read_only != 0;
        drive_letter_ = static_cast<char>(d[0]);
        drive_by_mount_manager_ = false;
        locked_ = false;
        std::memcpy(lock_field_->data(), record->lock_key, 8);
        host_path16_ = std::move(caller16);
        host_path_ = path;
        ++change_counter_;
        if (++generation_ == 0) ++generation_;
        in_use_ = true;
        media_changed_ = true;
    }
    driver_.unit_mounted(true);
    driver_.note_activity();
    return status_only(STATUS_SUCCESS);
}

VDISK_ANSWER C_VDISK_UNIT::dismount(const uint8_t* input, size_t length) {
    std::lock_guard<std::mutex> c(control_);
    // A locked unit has no drive and no key to protect: its dismount is always forced,
    // whatever the request carries (a client that lost the lock key must still free it).
    if (locked_) return dismount_unit(true);
    if (!input || length != 4) return fail(VE_DRIVER_BAD_PARAMETER);
    return dismount_unit(input[0] != 0);
}

VDISK_ANSWER C_VDISK_UNIT::dismount_unit(bool force) {
    if (!in_use_) return status_only(STATUS_SUCCESS);
    if (drive_linked_) {
        if (driver_.drives().unlink(drive_letter_, force) == VE_FILES_OPEN) return fail(VE_FILES_OPEN);
        drive_linked_ = false;
    } else if (!force && disk_file_has_writers(driver_.disk_folder(), number_, generation_.load())) {
        // Without a drive folder the disk file is the drive: a program writing it (mkfs,
        // a repair tool) keeps the volume as a file open for writing keeps a drive.
        return fail(VE_FILES_OPEN);
    }
    drop_disk_pages();
    dismounting_ = true;
    worker_.send_command(VDISK_CMD_NOOP, nullptr, 0);
    // The volume file is let go before the unit shows free: whoever sees it free (the
    // activity monitor, the agent's list) may open the volume again at once.
    worker_.send_command(VDISK_CMD_CLOSE_HOST, nullptr, 0);
    {
        std::lock_guard<std::mutex> g(state_);
        host_path16_.clear();
        host_path_.clear();
        stored_path16_.clear();
        unique_id_.clear();
        geometry_ = VDISK_GEOMETRY{};
        OPENSSL_cleanse(lock_field_->data(), 8);
        in_use_ = false;
        ++change_counter_;
        media_changed_ = true;
        locked_ = false;
        drive_letter_ = 0;
        drive_by_mount_manager_ = false;
    }
    drop_disk_pages();  // read in since the first drop: the volume is gone now
    driver_.unit_mounted(false);
    worker_.send_command(VDISK_CMD_WIPE_KEY, nullptr, 0);
    worker_.stop();
    driver_.release_letter(this);
    dismounting_ = false;
    return status_only(STATUS_SUCCESS);
}

void C_VDISK_UNIT::shutdown() {
    std::lock_guard<std::mutex> c(control_);
    dismount_unit(true);
}

void C_VDISK_UNIT::remove_drive_letter(bool force) {
    if (!drive_linked_) return;
    driver_.drives().unlink(drive_letter_, force);
    drive_linked_ = false;
    drive_by_mount_manager_ = false;
    drop_disk_pages();
}

void C_VDISK_UNIT::drop_disk_pages() {
    if (driver_.drop_disk_pages) driver_.drop_disk_pages(*this);
}

VDISK_ANSWER C_VDISK_UNIT::link_drive() {
    std::lock_guard<std::mutex> c(control_);
    if (!in_use_ || locked_ || drive_linked_) return status_only(STATUS_SUCCESS);
    // The disk's own first sector tells which file-system driver serves the folder; an
    // unformatted disk gets no drive folder mount, like an unrecognised volume. Pages
    // written to the disk file and still in the kernel's cache come first.
    drop_disk_pages();
    std::vector<uint8_t> sector0(VDISK_SECTOR);
    const uint32_t read = transfer(false, 0, sector0.data(), VDISK_SECTOR);
    const DISK_FS fs = read == STATUS_SUCCESS ? detect_disk_fs(sector0.data()) : DISK_FS::NONE;
    OPENSSL_cleanse(sector0.data(), sector0.size());  // the volume's first sector, in the clear
    if (read != STATUS_SUCCESS) return status_only(STATUS_SUCCESS);
    if (fs == DISK_FS::FAT) {
        std::unique_ptr<C_FAT_DEVICE> disk;
        if (in_use()) disk = std::make_unique<C_UNIT_FAT_DEVICE>(*this);
        drive_linked_ = driver_.drives().link(
            drive_letter_, make_fat_drive_server(std::move(disk), driver_.disk_file(*this), read_only_));
        // The FAT server writes the unit itself: what the disk file's readers had cached
        // (the check before serving among them) is stale from now on.
        drop_disk_pages();
    } else if (fs != DISK_FS::NONE) {
        drive_linked_ = driver_.drives().link(drive_letter_, driver_.disk_file(*this), fs, read_only_);
    }
    return status_only(STATUS_SUCCESS);
}

uint32_t C_VDISK_UNIT::transfer(bool write, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t generation) {
    VDISK_REQUEST request;
    request.write = write;
    request.offset = offset;
    request.length = length;
    request.buffer = buffer;
    request.generation = generation;
    std::unique_lock<std::mutex> g(state_);
    const uint32_t status = admit(&request);
    if (status != STATUS_PENDING) return status;
    // A small read with no write or command before it runs here, beside the worker.
    if (worker_.begin_direct_read(request)) {
        g.unlock();
        return worker_.read_direct(buffer, length, offset);
    }
    if (!worker_.queue(&request)) return STATUS_NO_SUCH_DEVICE;
    g.unlock();
    request.wait();
    return request.status;
}

uint32_t C_VDISK_UNIT::submit(VDISK_REQUEST* request) {
    std::lock_guard<std::mutex> g(state_);
    const uint32_t status = admit(request);
    if (status != STATUS_PENDING) return status;
    if (!worker_.queue(request)) return STATUS_NO_SUCH_DEVICE;
    return STATUS_PENDING;
}

uint32_t C_VDISK_UNIT::admit(const VDISK_REQUEST* request) {
    if (dismounting_) return STATUS_NO_SUCH_DEVICE;
    if (!in_use_ || locked_) return STATUS_NO_MEDIA_IN_DEVICE;
    if (request->generation && request->generation != generation_) return STATUS_NO_SUCH_DEVICE;
    // Whole sectors only: an offset inside a sector is refused, never rounded.
    const uint64_t offset = request->offset, length = request->length;
    if (length % VDISK_SECTOR != 0 || offset % VDISK_SECTOR != 0 || offset > geometry_.size() ||
        length > geometry_.size() - offset)
        return STATUS_INVALID_PARAMETER;
    if (request->write && read_only_) return STATUS_MEDIA_WRITE_PROTECTED;
    driver_.note_activity();
    return STATUS_PENDING;
}

uint32_t C_VDISK_UNIT::flush() {
    if (dismounting_) return STATUS_NO_SUCH_DEVICE;
    if (in_use_) worker_.send_command(VDISK_CMD_NOOP, nullptr, 0);
    return STATUS_SUCCESS;
}

void C_VDISK_UNIT::make_unique_id() {
    uint8_t digest[16];
    hash_buffer(digest, sizeof digest, stored_path16_.data(), stored_path16_.size());
    char hex[33];
    bytes_to_hex(digest, sizeof digest, hex);
    unique_id_ = utf16_of(std::string(hex, 32));
    unique_id_answered_ = false;
}

uint32_t C_VDISK_UNIT::media_change_check() {
    if (media_changed_) {
        media_changed_ = false;
        return in_use_ && !locked_ ? STATUS_VERIFY_REQUIRED : STATUS_NO_MEDIA_IN_DEVICE;
    }
    if (!in_use_ || locked_) return STATUS_NO_MEDIA_IN_DEVICE;
    return STATUS_SUCCESS;
}

VDISK_ANSWER C_VDISK_UNIT::disk_query(uint32_t code, const uint8_t* input, size_t input_length, size_t out_room) {
    std::lock_guard<std::mutex> g(state_);
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES:
    case IOCTL_DISK_GET_PARTITION_INFO:
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
    case IOCTL_DISK_GET_LENGTH_INFO:
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_DISK_VERIFY:
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_FORMAT_TRACKS:
        break;
    default:
        return status_only(STATUS_INVALID_DEVICE_REQUEST);
    }
    if (uint32_t s = media_change_check()) return status_only(s);
    const uint64_t size = geometry_.size();
    const auto answer = [&](size_t bytes) -> VDISK_ANSWER {
        if (out_room < bytes) return status_only(STATUS_BUFFER_TOO_SMALL);
        return {STATUS_SUCCESS, static_cast<uint32_t>(bytes), std::vector<uint8_t>(bytes)};
    };
    // One partition over the whole image: starting offset 0, hidden sectors 1.
    const auto partition = [&](std::vector<uint8_t>& v, size_t at) {
        put_le64(v, at, 0);
        put_le64(v, at + 8, size);
        put_le32(v, at + 16, 1);
        put_le32(v, at + 20, 1);
        v[at + 24] = static_cast<uint8_t>(geometry_.partition_type);
        v[at + 25] = 0;
        v[at + 26] = 1;
        v[at + 27] = 0;
    };
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES: {
        VDISK_ANSWER a = answer(24);
        if (a.status) return a;
        put_le64(a.output, 0, geometry_.cylinders);
        put_le32(a.output, 8, removable_ ? 11 : 12);
        put_le32(a.output, 12, geometry_.tracks_per_cylinder);
        put_le32(a.output, 16, geometry_.sectors_per_track);
        put_le32(a.output, 20, geometry_.bytes_per_sector);
        return a;
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
        VDISK_ANSWER a = answer(32);
        if (!a.status) partition(a.output, 0);
        return a;
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        VDISK_ANSWER a = answer(144);
        if (a.status) return a;
        put_le32(a.output, 0, 0);
        put_le64(a.output, 8, 0);
        put_le64(a.output, 16, size);
        put_le32(a.output, 24, 1);
        a.output[28] = 0;
        a.output[32] = static_cast<uint8_t>(geometry_.partition_type);
        a.output[33] = 0;
        a.output[34] = 1;
        put_le32(a.output, 36, 1);
        return a;
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
        VDISK_ANSWER a = answer(40);
        if (a.status) return a;
        put_le32(a.output, 0, 1);
        put_le32(a.output, 4, geometry_.signature);
        partition(a.output, 8);
        return a;
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        VDISK_ANSWER a = answer(8);
        if (!a.status) put_le64(a.output, 0, size);
        return a;
    }
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY: {
        if (out_room < 4) return status_only(STATUS_SUCCESS);
        VDISK_ANSWER a{STATUS_SUCCESS, 4, std::vector<uint8_t>(4)};
        put_le32(a.output, 0, change_counter_);
        return a;
    }
    case IOCTL_DISK_VERIFY: {
        if (input_length < 12) return status_only(STATUS_INVALID_PARAMETER);
        uint64_t start = 0;
        for (int i = 0; i < 8; ++i) start |= static_cast<uint64_t>(input[i]) << (8 * i);
        const uint32_t length = vmk::load_le32(input + 8);
        if (start > size || length > size - start) return status_only(STATUS_NONEXISTENT_SECTOR);
        return status_only(STATUS_SUCCESS);
    }
    case IOCTL_DISK_IS_WRITABLE:
        return status_only(read_only_ ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
    default:  // format tracks: nothing to do on an image
        return status_only(STATUS_SUCCESS);
    }
}

VDISK_ANSWER C_VDISK_UNIT::mount_manager_query(uint32_t code, const uint8_t* input, size_t input_length,
                                               size_t out_room, bool* handled) {
    *handled = true;
    std::lock_guard<std::mutex> g(state_);
    // A counted name: a 16-bit length, then the bytes, behind a head of head_bytes.
    const auto counted = [&](const std::vector<uint8_t>& name, size_t head_bytes, size_t length_at) -> VDISK_ANSWER {
        const size_t min_room = head_bytes == 2 ? 4 : 6;
        if (out_room < min_room) return status_only(STATUS_BUFFER_TOO_SMALL, static_cast<uint32_t>(min_room));
        if (out_room < name.size() + head_bytes) {
            VDISK_ANSWER a{STATUS_BUFFER_OVERFLOW, static_cast<uint32_t>(min_room), std::vector<uint8_t>(min_room)};
            put_le16(a.output, length_at, static_cast<uint16_t>(name.size()));
            return a;
        }
        VDISK_ANSWER a{STATUS_SUCCESS, static_cast<uint32_t>(name.size() + head_bytes),
                       std::vector<uint8_t>(name.size() + head_bytes)};
        put_le16(a.output, length_at, static_cast<uint16_t>(name.size()));
        if (!name.empty()) std::memcpy(a.output.data() + head_bytes, name.data(), name.size());
        return a;
    };
    switch (code) {
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
        return counted(unique_id_, 2, 0);
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
        return counted(utf16_of("\\Device\\" + name()), 2, 0);
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME: {
        const std::vector<uint8_t> link =
            drive_letter_ ? utf16_of(std::string("\\DosDevices\\") + drive_letter_ + ":") : std::vector<uint8_t>{};
        return counted(link, 4, 2);
    }
    case IOCTL_MOUNTDEV_UNIQUE_ID_CHANGE_NOTIFY: {
        if (input_length < 4) return status_only(STATUS_INVALID_PARAMETER, 4);
        if (out_room < 12) return status_only(STATUS_INVALID_PARAMETER, 12);
        // The old ID is as long as its length word says, but never past the input or
        // the 100 bytes the answer has room for.
        const size_t old_length =
            std::min<size_t>({vmk::load_le16(input), input_length - 2, 100});
        const bool full = out_room >= 212 && !unique_id_answered_;
        VDISK_ANSWER a{full ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, full ? 212u : 12u,
                       std::vector<uint8_t>(full ? 212 : 12)};
        put_le32(a.output, 0, 200);
        put_le16(a.output, 4, 12);
        put_le16(a.output, 6, static_cast<uint16_t>(old_length));
        put_le16(a.output, 8, 112);
        put_le16(a.output, 10, static_cast<uint16_t>(unique_id_.size()));
        if (full) {
            if (old_length) std::memcpy(a.output.data() + 12, input + 2, old_length);
            if (!unique_id_.empty())
                std::memcpy(a.output.data() + 112, unique_id_.data(), std::min<size_t>(unique_id_.size(), 100));
            unique_id_answered_ = true;
        }
        return a;
    }
    case IOCTL_MOUNTDEV_LINK_CREATED:
        drive_by_mount_manager_ = true;
        return status_only(STATUS_SUCCESS);
    case IOCTL_MOUNTDEV_LINK_DELETED:
        return status_only(STATUS_SUCCESS);
    default:
        *handled = false;
        return {};
    }
}
