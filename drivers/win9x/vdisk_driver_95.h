// The 9x virtual-disk driver as the brnock95 daemon sees it: ten drive slots behind one
// device, its command set with bare result codes, the request routine, the flush hook
// that writes out a busy drive every 1 MiB, and the session hooks (end of session, user
// change) that dismount everything.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/daemon_memory.h"
#include "drivers/common/drive_folders.h"
#include "drivers/win9x/slot_disk.h"
#include "drivers/win9x/vdisk_slot.h"
#include "engine/common/result_codes.h"

constexpr unsigned VDISK_95_SLOTS = 10;
// The open and close notifications a device gets (codes 0 and -1).
constexpr uint32_t VDISK_95_OPEN = 0;
constexpr uint32_t VDISK_95_CLOSE = 0xFFFFFFFFu;

// Broadcast messages the session hooks take.
constexpr char END_SESSION_MESSAGE[] = "WM_ENDSESSION";
constexpr char USER_CHANGED_MESSAGE[] = "WM_USERCHANGED";
constexpr uint32_t WM_ENDSESSION_CODE = 0x16;
constexpr uint32_t WM_USERCHANGED_CODE = 0x54;

struct VDISK_DRIVER_95_CONFIG {
    std::string drives_root;    // drive folders <drives_root>/L
    std::string disk_folder;    // what a drive's mount names as its source
    std::string drives_record;  // where linked drive mounts are noted (none when empty)
    // Serve each mounted volume's file system at its drive folder; without it a letter is
    // only reserved.
    bool link_drives = true;
    std::function<std::unique_ptr<C_SLOT_HOST>()> host_file = make_slot_host_file;
    // Writes out the file system that holds a host file (a reset of the host drive).
    std::function<bool(const std::string&)> reset_host_drive = sync_host_file_system;
    // Writes out a drive (the flush hook's call); by default a syncfs of its folder.
    std::function<void(char letter)> flush_drive;
};

class C_VDISK_DRIVER_95 {
public:
    // What the disk folder shows, and the request its large reads are.
    using DISK = C_SLOT_DISK;
    using REQUEST = SLOT_DISK_REQUEST;

    explicit C_VDISK_DRIVER_95(VDISK_DRIVER_95_CONFIG config);
    ~C_VDISK_DRIVER_95();

    // One command: its bare result code; output gets at most room bytes.
    VOLUME_ERROR command(uint32_t code, const uint8_t* input, size_t input_length, size_t room,
                         std::vector<uint8_t>* output);

    VDISK_SLOT& slot(unsigned unit) { return *slots_[unit]; }
    // The slots as the disk folder's disks.
    C_SLOT_DISK* unit(unsigned number) { return number < VDISK_95_SLOTS ? disks_[number].get() : nullptr; }
    C_SLOT_DISK* unit_by_name(const std::string& name);
    std::vector<C_SLOT_DISK*> units();
    // Set by the disk folder: the kernel's cached pages of a slot's disk written out and
    // dropped, when its drive, lock or mount changes.
    std::function<void(const C_SLOT_DISK&)> drop_disk_pages;
    std::string disk_file(unsigned unit) const;
    // The request routine of a drive: units past the last give SLOT_STATUS_INVALID.
    uint32_t request(unsigned unit, SLOT_REQUEST* request);

    // The broadcast hook: the end of a session is noted for good; a user change after it
    // dismounts every slot, forced.
    void end_session();
    void user_changed();
    // The system's shutdown: every drive written out, then each worker stopped and host
    // file closed, without a dismount.
    void system_shutdown();
    // The daemon's end: every slot dismounted, forced.
    void shutdown();

    // Seconds of a steady clock; tests put their own clock here.
    std::function<int64_t()> clock;

    // Changes whenever a request was served (within a second), a volume mounted or one
    // dismounted (work that may have freed memory), and the memory the daemon may hold now.
    S_DAEMON_WORK work() const;

private:
    VOLUME_ERROR mount(const uint8_t* input, size_t length);
    VOLUME_ERROR dismount(const uint8_t* input, size_t length);
    VOLUME_ERROR dismount_slot(VDISK_SLOT& slot, bool force);
    VOLUME_ERROR lock(const uint8_t* input, size_t length, size_t room, std::vector<uint8_t>* output);
    VDISK_SLOT* slot_of(char letter);
    bool link_drive(VDISK_SLOT& slot, const uint8_t* sector0);
    void note_activity();
    void written(unsigned unit, uint64_t bytes);
    void flush_loop();
    void drop_pages(VDISK_SLOT& slot);

    VDISK_DRIVER_95_CONFIG config_;
    C_DRIVE_FOLDERS drives_;
    SLOT_SERVICES services_;
    std::array<std::unique_ptr<VDISK_SLOT>, VDISK_95_SLOTS> slots_;
    std::array<std::unique_ptr<C_SLOT_DISK>, VDISK_95_SLOTS> disks_;
    std::mutex commands_;  // mount, dismount and lock one at a time
    std::atomic<int64_t> last_activity_{0};
    std::atomic<uint64_t> dismounts_{0};
    std::atomic<bool> end_of_session_{false};

    // Drives whose flush is due, written out off the slots' workers.
    std::mutex flush_lock_;
    std::condition_variable flush_wake_;
    std::deque<char> flush_due_;
    bool flush_stop_ = false;
    std::thread flusher_;
};

// Answers one framed packet of the device socket: {status = bare result code, output
// length, output}. A packet that does not frame its own input is 106 as a whole.
std::vector<unsigned char> answer_95_request(C_VDISK_DRIVER_95& driver, const unsigned char* packet, size_t length,
                                             bool truncated);
