// One unit of the NT driver daemon: a disk device that holds at most one volume at a
// time, with its control requests, its disk queries and its data path.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/driver/device_protocol.h"
#include "drivers/common/locked_memory.h"
#include "drivers/nt/unit_worker.h"
#include "engine/common/result_codes.h"

class C_VDISK_DRIVER;

struct VDISK_ANSWER {
    uint32_t status = STATUS_SUCCESS;
    uint32_t information = 0;  // bytes reported
    std::vector<uint8_t> output;
};

struct VDISK_GEOMETRY {
    uint32_t bytes_per_sector = 512;
    uint32_t sectors_per_track = 1;
    uint32_t tracks_per_cylinder = 4;
    uint32_t cylinders = 1;
    uint32_t signature = 0;
    uint32_t partition_type = 1;
    uint64_t size() const {
        return static_cast<uint64_t>(bytes_per_sector) * sectors_per_track * tracks_per_cylinder * cylinders;
    }
};

class C_VDISK_UNIT {
public:
    C_VDISK_UNIT(C_VDISK_DRIVER& driver, unsigned number, bool removable);
    ~C_VDISK_UNIT();

    unsigned number() const { return number_; }
    bool removable() const { return removable_; }
    std::string name() const { return VDISK_DEVICE_PREFIX + std::to_string(number_); }

    // One control request: own codes, then disk and mount-manager queries.
    VDISK_ANSWER control(uint32_t code, const uint8_t* input, size_t input_length, size_t out_room);

    // The data path of the unit's disk file: whole sectors only; blocks until the worker
    // has served the request. Returns a status word.
    uint32_t transfer(bool write, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t generation = 0);
    // The same without waiting: STATUS_PENDING once the request is queued (its complete
    // routine reports the end), or the status of a request refused at once, when the
    // routine is not called.
    uint32_t submit(VDISK_REQUEST* request);
    // Flush: the no-op barrier when a volume is held.
    uint32_t flush();

    bool in_use() const { return in_use_.load(); }
    // Counts the mounts of this unit (never 0 once one was made).
    uint32_t mount_generation() const { return generation_.load(); }
    bool locked() const { return locked_.load(); }
    bool read_only() const { return read_only_; }
    uint64_t disk_size() const;
    C_VDISK_WORKER& worker() { return worker_; }

    // Forced dismount at daemon shutdown.
    void shutdown();

private:
    // The checks a request passes before it may run (under state_): STATUS_PENDING when
    // it is admitted, else the status it is refused with.
    uint32_t admit(const VDISK_REQUEST* request);
    VDISK_ANSWER query_info(size_t out_room);
    VDISK_ANSWER lock(const uint8_t* input, size_t length);
    VDISK_ANSWER mount(const uint8_t* input, size_t length);
    VDISK_ANSWER dismount(const uint8_t* input, size_t length);
    VDISK_ANSWER dismount_unit(bool force);
    VDISK_ANSWER link_drive();
    VDISK_ANSWER disk_query(uint32_t code, const uint8_t* input, size_t input_length, size_t out_room);
    VDISK_ANSWER mount_manager_query(uint32_t code, const uint8_t* input, size_t input_length, size_t out_room,
                                     bool* handled);
    uint32_t media_change_check();
    void remove_drive_letter(bool force);
    void drop_disk_pages();
    void make_unique_id();

    C_VDISK_DRIVER& driver_;
    const unsigned number_;
    const bool removable_;

    std::mutex control_;  // mount, dismount, lock and link one at a time
    std::mutex state_;    // flags, geometry and admission of requests
    std::atomic<bool> in_use_{false};
    std::atomic<bool> locked_{false};
    std::atomic<bool> dismounting_{false};
    std::atomic<uint32_t> generation_{0};
    bool media_changed_ = true;
    uint32_t change_counter_ = 0;
    VDISK_GEOMETRY geometry_;
    bool read_only_ = true;
    bool drive_by_mount_manager_ = false;
    bool unique_id_answered_ = false;
    std::vector<uint8_t> host_path16_;    // as the caller gave it, UTF-16LE without terminator
    std::string host_path_;               // the volume file's full path
    std::vector<uint8_t> stored_path16_;  // "\DosDevices\" or "\DosDevices\UNC" form
    std::vector<uint8_t> unique_id_;      // 64 bytes once mounted
    char drive_letter_ = 0;               // 0 while no volume is held
    bool drive_linked_ = false;
    LockedBox<std::array<uint8_t, 8>> lock_field_;
    C_VDISK_WORKER worker_;
};
