/*
 * Runs ten drive slots behind one command entry point. The commands that change state hold
 * commands_ so they run one after another, while the query codes read the slots without it. A
 * mount opens the host file through a slot, checks the decrypted sector 0 and then links a drive
 * folder; a dismount takes the folder away before the slot gives up its volume. Slots call back
 * through services_: activity feeds the idle time and work(), and written bytes feed a queue that
 * the flusher thread empties.
 */
#include "drivers/win9x/vdisk_driver_95.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "drivers/common/disk_fs.h"
#include "drivers/common/fat_drive_server.h"
#include "drivers/win9x/slot_fat_device.h"
#include "engine/common/le.h"
#include "engine/driver/device_protocol.h"
#include "platform/processes/child_sync.h"

namespace {

// Upper case only: mount and dismount refuse 'e' as a drive letter, while the file query folds its
// letter with upper() first.
bool is_letter(uint8_t c) { return c >= 'A' && c <= 'Z'; }
char upper(uint8_t c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

// A steady clock keeps the idle time right when the wall clock is set forward or back.
int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}


}  // namespace

C_VDISK_DRIVER_95::C_VDISK_DRIVER_95(VDISK_DRIVER_95_CONFIG config)
    : config_(std::move(config)), drives_(config_.drives_root, config_.drives_record) {
    clock = steady_seconds;
    if (!config_.flush_drive)
        config_.flush_drive = [this](char letter) {
            // The drive's file system is served by this process, or reads its disk files: the
            // write-out waits in a child, and not a look at the folder is made from here.
            const std::string folder = drives_.folder(letter);
            // With nothing mounted at the folder, a sync would write out the file system the empty
            // folder lies on, so such a letter is skipped.
            if (!mounts_below(folder).empty()) sync_file_system_in_child(folder);
        };
    services_.host_file = config_.host_file;
    services_.activity = [this] { note_activity(); };
    services_.written = [this](unsigned unit, uint64_t bytes) { written(unit, bytes); };
    for (unsigned i = 0; i < VDISK_95_SLOTS; ++i) {
        slots_[i] = std::make_unique<VDISK_SLOT>(i, services_);
        disks_[i] = std::make_unique<C_SLOT_DISK>(*slots_[i]);
    }
    // Started last, because the loop uses config_.flush_drive and the queue from its first moment.
    flusher_ = std::thread([this] { flush_loop(); });
}

C_VDISK_DRIVER_95::~C_VDISK_DRIVER_95() {
    // Dismounting first joins the workers of the mounted slots, so no written() callback can queue
    // a letter after the flusher has gone. The flusher must be joined before its members are
    // destroyed.
    shutdown();
    {
        std::lock_guard<std::mutex> g(flush_lock_);
        flush_stop_ = true;
    }
    flush_wake_.notify_all();
    flusher_.join();
}

void C_VDISK_DRIVER_95::note_activity() { last_activity_ = clock(); }

S_DAEMON_WORK C_VDISK_DRIVER_95::work() const {
    size_t mounted = 0;
    for (const auto& s : slots_) mounted += s && s->mounted();
    // The shift binds tighter than the xor, so the seconds sit above bit 20 and the dismount count
    // changes the low bits: activity at second 5 with 3 dismounts gives 5242880 ^ 3 = 5242883. The
    // second value is the memory budget, which grows with each mounted slot.
    return {static_cast<uint64_t>(last_activity_.load()) << 20 ^ dismounts_.load(),
            DAEMON_BASE_BUDGET + DAEMON_DRIVE_BUDGET * mounted};
}

C_SLOT_DISK* C_VDISK_DRIVER_95::unit_by_name(const std::string& name) {
    for (auto& d : disks_)
        if (d->name() == name) return d.get();
    return nullptr;
}

std::vector<C_SLOT_DISK*> C_VDISK_DRIVER_95::units() {
    std::vector<C_SLOT_DISK*> all;
    for (auto& d : disks_) all.push_back(d.get());
    return all;
}

std::string C_VDISK_DRIVER_95::disk_file(unsigned unit) const {
    return config_.disk_folder + "/" + VDISK_95_DEVICE + std::to_string(unit);
}

void C_VDISK_DRIVER_95::drop_pages(VDISK_SLOT& slot) {
    // Does nothing until the disk folder has set its hook; disks_ and slots_ share the same index.
    if (drop_disk_pages) drop_disk_pages(*disks_[slot.unit()]);
}

// At most one slot can match, since mount refuses a letter that is already taken. The result is
// null when none does.
VDISK_SLOT* C_VDISK_DRIVER_95::slot_of(char letter) {
    for (auto& s : slots_)
        if (s->mounted() && s->letter() == letter) return s.get();
    return nullptr;
}

uint32_t C_VDISK_DRIVER_95::request(unsigned unit, SLOT_REQUEST* r) {
    if (unit >= VDISK_95_SLOTS) return SLOT_STATUS_INVALID;
    return slots_[unit]->submit(r);
}

// The output is emptied before the code is looked at, so an early refusal returns no leftover
// bytes. mount, dismount, lock and their helpers do not take commands_ themselves; it is not
// recursive, and the callers here hold it.
VOLUME_ERROR C_VDISK_DRIVER_95::command(uint32_t code, const uint8_t* in, size_t length, size_t room,
                                        std::vector<uint8_t>* out) {
    out->clear();
    switch (code) {
        case VDISK_95_OPEN:
        case VDISK_95_CLOSE:
            return VE_SUCCESS;
        case VDISK_CMD_MOUNT: {
            std::lock_guard<std::mutex> g(commands_);
            return mount(in, length);
        }
        case VDISK_CMD_DISMOUNT: {
            std::lock_guard<std::mutex> g(commands_);
            return dismount(in, length);
        }
        case VDISK_CMD_LIST_DRIVES:
            // Room is asked for the fullest answer, ten letters and the closing zero, even if
            // fewer drives are mounted. Letters come in slot order, not alphabetically.
            if (room < VDISK_95_SLOTS + 1) return VE_DRIVER_BAD_PARAMETER;
            for (auto& s : slots_)
                if (s->mounted()) out->push_back(static_cast<uint8_t>(s->letter()));
            out->push_back(0);
            return VE_SUCCESS;
        case VDISK_CMD_IDLE_MINUTES: {
            if (room < 4) return VE_DRIVER_BAD_PARAMETER;
            bool any = false;
            for (auto& s : slots_) any = any || s->mounted();
            // Whole minutes, rounded down: 179 idle seconds give 2. With no drive mounted the
            // answer is 0 however long ago the last activity was.
            const int64_t idle = any ? (clock() - last_activity_.load()) / 60 : 0;
            out->resize(4);
            vmk::store_le32(out->data(), static_cast<uint32_t>(idle < 0 ? 0 : idle));
            return VE_SUCCESS;
        }
        case VDISK_CMD_LOCK: {
            std::lock_guard<std::mutex> g(commands_);
            return lock(in, length, room, out);
        }
        case VDISK_CMD_FIND_DRIVE: {
            if (length == 0 || room == 0) return VE_DRIVER_BAD_PARAMETER;
            // The input may end with a zero byte or fill its length exactly. The path is compared
            // byte for byte, so another spelling of the same file is not found.
            const std::string path(reinterpret_cast<const char*>(in),
                                   strnlen(reinterpret_cast<const char*>(in), length));
            for (auto& s : slots_)
                if (s->mounted() && s->host_path() == path) {
                    out->push_back(static_cast<uint8_t>(s->letter()));
                    return VE_SUCCESS;
                }
            return VE_NOT_OPEN;
        }
        case VDISK_CMD_VERSION:
            if (room < 8) return VE_DRIVER_BAD_PARAMETER;
            out->resize(8);
            for (int i = 0; i < 4; ++i) vmk::store_le16(out->data() + 2 * i, VDISK_VERSION_WORDS[i]);
            return VE_SUCCESS;
        case VDISK_CMD_QUERY_FILE: {
            if (length == 0 || room == 0) return VE_DRIVER_BAD_PARAMETER;
            const VDISK_SLOT* s = slot_of(upper(in[0]));
            if (!s) return VE_NOT_OPEN;
            const std::string& path = s->host_path();
            // One byte is kept for the closing zero. A 20-character path with room 10 yields 9
            // characters and the zero, and the error code is returned along with that shortened
            // output.
            const size_t n = std::min(path.size(), room - 1);
            out->assign(path.begin(), path.begin() + static_cast<long>(n));
            out->push_back(0);
            return n < path.size() ? VE_BAD_PARAMETER : VE_SUCCESS;
        }
        default:
            return VE_DRIVER_BAD_PARAMETER;
    }
}

VOLUME_ERROR C_VDISK_DRIVER_95::mount(const uint8_t* input, size_t length) {
    // The path is bounded before anything is copied, and the lower bound keeps the length
    // subtraction below from wrapping.
    if (length < sizeof(S_MOUNT_95) || length > sizeof(S_MOUNT_95) + MOUNT_FULL_PATH_MAX) return VE_DRIVER_BAD_PARAMETER;
    // The full path after the record names the file; the record's field may then be empty
    // (a path it cannot hold).
    std::string path(reinterpret_cast<const char*>(input) + sizeof(S_MOUNT_95), length - sizeof(S_MOUNT_95));
    // A zero byte inside the path would make the file that is opened differ from the name kept for
    // the slot.
    if (path.find('\0') != std::string::npos) return VE_DRIVER_BAD_PARAMETER;
    S_MOUNT_95 record;
    std::memcpy(&record, input, sizeof record);
    // The record carries the volume key and the lock key. The destructor wipes this copy on every
    // return below, including the early refusals.
    struct WIPE {
        S_MOUNT_95& r;
        ~WIPE() { OPENSSL_cleanse(&r, sizeof r); }
    } wipe{record};

    const uint8_t letter = record.drive[0];
    // A letter belongs to one slot at a time; slot_of and the drive folders rely on that.
    if (!is_letter(letter) || slot_of(static_cast<char>(letter))) return VE_DRIVER_BAD_PARAMETER;
    VDISK_SLOT* slot = nullptr;
    for (auto& s : slots_)
        if (!s->mounted()) {
            slot = s.get();
            break;
        }
    if (!slot) return VE_NO_DRIVE_AVAILABLE;

    if (path.empty()) path.assign(record.host_path, strnlen(record.host_path, sizeof record.host_path));
    if (!path.empty()) config_.reset_host_drive(path);
    // On failure open_host has already closed what it opened, and the slot was never marked
    // mounted, so there is nothing to undo here.
    if (const VOLUME_ERROR e = slot->open_host(record, path)) return e;

    // The letter is ours only while nothing is mounted at its folder (the other driver's
    // drive, or anyone's).
    const std::string folder = drives_.folder(static_cast<char>(letter));
    if (config_.link_drives && !mounts_below(folder).empty()) {
        // close_host alone is enough at this point, because the slot has not been given its letter
        // yet.
        slot->close_host();
        return VE_CANNOT_OPEN_VOLUME;
    }
    // Must come before the read below: submit answers SLOT_STATUS_NOT_READY while the slot is not
    // mounted.
    slot->set_mounted(static_cast<char>(letter));

    uint8_t sector0[SLOT_SECTOR];
    VOLUME_ERROR result = VE_SUCCESS;
    // This read is answered from the sector 0 copy that open_host decrypted, so the signature test
    // looks at plaintext. Any other last two bytes fail the mount as VE_DAMAGED.
    if (slot->transfer(false, 0, sector0, SLOT_SECTOR) != SLOT_STATUS_SUCCESS)
        result = VE_DISK_ERROR;
    else if (sector0[510] != 0x55 || sector0[511] != 0xAA)
        result = VE_DAMAGED;
    if (result == VE_SUCCESS) {
        note_activity();
        slot->set_lock_key(record.lock_key);
        if (config_.link_drives && !link_drive(*slot, sector0)) result = VE_CANNOT_OPEN_VOLUME;
    }
    OPENSSL_cleanse(sector0, sizeof sector0);
    // One place undoes every failure after set_mounted: the slot stops taking requests first, then
    // its worker, keys and host file go.
    if (result != VE_SUCCESS) {
        slot->set_free();
        slot->close_host();
    }
    return result;
}

// FAT volumes are served by a server working on the slot directly, other file systems from the
// slot's disk file. True does not prove that a folder exists: a volume without a file system also
// succeeds and stays reachable as a disk file.
bool C_VDISK_DRIVER_95::link_drive(VDISK_SLOT& slot, const uint8_t* sector0) {
    const DISK_FS fs = detect_disk_fs(sector0);
    // A disk without a file system gets no drive folder, as an unformatted disk.
    if (fs == DISK_FS::NONE) return true;
    // Pages written to the disk file and still in the kernel's cache come first.
    drop_pages(slot);
    bool linked = false;
    if (fs == DISK_FS::FAT) {
        linked = drives_.link(slot.letter(), make_fat_drive_server(std::make_unique<C_SLOT_FAT_DEVICE>(slot),
                                                                   disk_file(slot.unit()), slot.read_only()));
        // The FAT server writes the slot itself: what the disk file's readers had cached
        // (the check before serving among them) is stale from now on.
        drop_pages(slot);
    } else {
        linked = drives_.link(slot.letter(), disk_file(slot.unit()), fs, slot.read_only());
    }
    return linked;
}

VOLUME_ERROR C_VDISK_DRIVER_95::dismount(const uint8_t* input, size_t length) {
    if (length < sizeof(S_UNMOUNT_95)) return VE_DRIVER_BAD_PARAMETER;
    S_UNMOUNT_95 request;
    std::memcpy(&request, input, sizeof request);
    const bool force = uint32_t(request.force) != 0;
    // A zero second byte means name[0] is a letter or '*'. Otherwise the path starts at name[1],
    // or after the record when the input is longer than it.
    if (request.name[1] != 0 || length > sizeof request) {
        // A volume file named: the letter byte is not looked at. A name too long for the
        // field follows the record.
        const std::string path =
            length > sizeof request
                ? std::string(reinterpret_cast<const char*>(input) + sizeof request, length - sizeof request)
                : std::string(request.name + 1, strnlen(request.name + 1, sizeof request.name - 1));
        for (auto& s : slots_)
            if (s->mounted() && s->host_path() == path) return dismount_slot(*s, force);
        return VE_NOT_OPEN;
    }
    const uint8_t letter = static_cast<uint8_t>(request.name[0]);
    if (letter == '*') {
        // One drive that refuses does not stop the others; the last error is what the caller gets.
        VOLUME_ERROR last = VE_SUCCESS;
        for (auto& s : slots_)
            if (s->mounted())
                if (const VOLUME_ERROR e = dismount_slot(*s, force)) last = e;
        return last;
    }
    if (!is_letter(letter)) return VE_DRIVER_BAD_PARAMETER;
    VDISK_SLOT* slot = slot_of(static_cast<char>(letter));
    return slot ? dismount_slot(*slot, force) : VE_NOT_VELLUMARK_DRIVE;
}

VOLUME_ERROR C_VDISK_DRIVER_95::dismount_slot(VDISK_SLOT& slot, bool force) {
    // Without a drive folder the disk file is the drive: a program writing it (mkfs, a
    // repair tool) keeps the volume as a file open for writing keeps a drive.
    if (!force && !slot.locked() && !drives_.linked(slot.letter()) &&
        disk_file_has_writers(config_.disk_folder, slot.unit(), slot.mount_generation()))
        return VE_FILES_OPEN;
    if (config_.link_drives) {
        // Locking the drive for the dismount is trying to unmount its folder.
        VOLUME_ERROR r = drives_.unlink(slot.letter(), false);
        if (r == VE_FILES_OPEN) {
            if (!force) return VE_FILES_OPEN;
            r = drives_.unlink(slot.letter(), true);
        }
        // A forced dismount carries on even when the folder could not be removed, so with force
        // this method always frees the slot.
        if (r != VE_SUCCESS && !force) return VE_CANNOT_CLOSE_VOLUME;
    }
    // Done while the slot still takes requests; after set_free submit refuses them and cached
    // writes could not reach the host file.
    drop_pages(slot);
    const std::string path = slot.host_path();
    slot.set_free();
    drop_pages(slot);  // read in since the first drop: the volume is gone now
    slot.close_host();
    config_.reset_host_drive(path);
    ++dismounts_;
    return VE_SUCCESS;
}

// Empty input locks every mounted drive that is not yet locked. Eight bytes are tried as the
// unlock key on each locked one.
VOLUME_ERROR C_VDISK_DRIVER_95::lock(const uint8_t* input, size_t length, size_t room, std::vector<uint8_t>* out) {
    if (length == 0) {
        for (auto& s : slots_) {
            if (!s->mounted() || s->locked()) continue;
            // The drive's files are written out and its folder closed first: nothing may
            // be left to write to a volume that refuses requests.
            if (config_.link_drives) drives_.unlink(s->letter(), true);
            drop_pages(*s);
            s->lock();
            drop_pages(*s);  // read in since the first drop: they can no longer be written
        }
        return VE_SUCCESS;
    }
    // The unlock key is exactly 8 bytes; anything else is a malformed request.
    if (length != MOUNT_LOCK_KEY_BYTES) return VE_DRIVER_BAD_PARAMETER;
    // A key that does not fit is counted, not returned as an error. With two locked drives and a
    // key for one, that one is linked again, the output is 1 and the result is still VE_SUCCESS.
    uint32_t wrong = 0;
    for (auto& s : slots_) {
        if (!s->mounted() || !s->locked()) continue;
        if (!s->unlock(input)) {
            ++wrong;
            continue;
        }
        if (config_.link_drives) {
            uint8_t sector0[SLOT_SECTOR];
            // Locking wiped the cached sector 0, so this reads it from the host file again to find
            // the file system. If the read fails the drive stays unlocked without a folder.
            if (s->transfer(false, 0, sector0, SLOT_SECTOR) == SLOT_STATUS_SUCCESS) link_drive(*s, sector0);
            OPENSSL_cleanse(sector0, sizeof sector0);
        }
    }
    if (room >= 4) {
        out->resize(4);
        vmk::store_le32(out->data(), wrong);
    }
    return VE_SUCCESS;
}

// Runs on the slot's own worker. The flush is handed to another thread because its writes come
// back to this worker, which would otherwise wait for itself.
void C_VDISK_DRIVER_95::written(unsigned unit, uint64_t bytes) {
    VDISK_SLOT& s = *slots_[unit];
    if (!s.mounted() || !s.count_written(bytes)) return;
    std::lock_guard<std::mutex> g(flush_lock_);
    flush_due_.push_back(s.letter());
    flush_wake_.notify_one();
}

void C_VDISK_DRIVER_95::flush_loop() {
    std::unique_lock<std::mutex> g(flush_lock_);
    for (;;) {
        flush_wake_.wait(g, [&] { return flush_stop_ || !flush_due_.empty(); });
        // Stopping wins over letters still queued; by then shutdown has already dismounted the
        // drives.
        if (flush_stop_) return;
        const char letter = flush_due_.front();
        flush_due_.pop_front();
        // Released during the flush, so that workers can queue further letters instead of blocking
        // in written().
        g.unlock();
        config_.flush_drive(letter);
        g.lock();
    }
}

void C_VDISK_DRIVER_95::end_session() { end_of_session_ = true; }

void C_VDISK_DRIVER_95::user_changed() {
    if (end_of_session_) shutdown();
}

void C_VDISK_DRIVER_95::system_shutdown() {
    std::lock_guard<std::mutex> g(commands_);
    for (auto& s : slots_) {
        if (!s->mounted()) continue;
        // The sync must finish before close_host, since the data it writes out still needs the
        // slot's worker and keys.
        if (config_.link_drives && !mounts_below(drives_.folder(s->letter())).empty())
            sync_file_system_in_child(drives_.folder(s->letter()));
        s->close_host();
    }
}

// Waits for a command in progress, then forces every drive off. A second call finds nothing
// mounted and does nothing.
void C_VDISK_DRIVER_95::shutdown() {
    std::lock_guard<std::mutex> g(commands_);
    for (auto& s : slots_)
        if (s->mounted()) dismount_slot(*s, true);
}

std::vector<unsigned char> answer_95_request(C_VDISK_DRIVER_95& driver, const unsigned char* packet, size_t length,
                                             bool truncated) {
    VOLUME_ERROR result = VE_DRIVER_BAD_PARAMETER;
    std::vector<uint8_t> output;
    // The length test comes first so the fields are read only from a complete head. The word at
    // offset 4 must equal the number of bytes after the head, neither more nor fewer.
    if (!truncated && length >= VDISK_REQUEST_HEAD && vmk::load_le32(packet + 4) == length - VDISK_REQUEST_HEAD) {
        // The caller's room is capped, so a huge value in the packet cannot ask for a huge answer.
        const size_t room = std::min<size_t>(vmk::load_le32(packet + 8), VDISK_MAX_OUTPUT);
        result = driver.command(vmk::load_le32(packet), packet + VDISK_REQUEST_HEAD, length - VDISK_REQUEST_HEAD, room,
                                &output);
        if (output.size() > room) output.resize(room);
    }
    std::vector<unsigned char> answer(VDISK_ANSWER_HEAD + output.size());
    vmk::store_le32(answer.data(), static_cast<uint32_t>(result));
    vmk::store_le32(answer.data() + 4, static_cast<uint32_t>(output.size()));
    if (!output.empty()) std::memcpy(answer.data() + VDISK_ANSWER_HEAD, output.data(), output.size());
    return answer;
}
