/*
 * Keeps the list of units and the state they share: claimed drive letters, the mount count and the
 * time of last activity. Units call back into it while they mount, transfer and dismount. The list
 * and the letter map have separate mutexes, while the counters are atomic and need neither. A unit
 * stays in the list until the destructor, so the raw pointers handed out remain valid until then.
 */
#include "drivers/nt/vdisk_driver.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {
int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

C_VDISK_DRIVER::C_VDISK_DRIVER(VDISK_DRIVER_CONFIG config)
    : clock(now_seconds), config_(std::move(config)), drives_(config_.drives_root, config_.drives_record) {
    base_dir_fd_ = ::open(config_.base_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    units_.push_back(std::make_unique<C_VDISK_UNIT>(*this, 0, false));
}

C_VDISK_DRIVER::~C_VDISK_DRIVER() {
    shutdown();
    // Unit destructors call back into the driver, so they must run while the letter map and
    // counters, declared after units_, still exist.
    units_.clear();
    if (base_dir_fd_ >= 0) ::close(base_dir_fd_);
}

C_VDISK_UNIT* C_VDISK_DRIVER::unit(unsigned number) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& u : units_)
        if (u->number() == number) return u.get();
    return nullptr;
}

C_VDISK_UNIT* C_VDISK_DRIVER::unit_by_name(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& u : units_)
        if (u->name() == name) return u.get();
    return nullptr;
}

std::vector<C_VDISK_UNIT*> C_VDISK_DRIVER::units() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<C_VDISK_UNIT*> all;
    for (auto& u : units_) all.push_back(u.get());
    return all;
}

uint32_t C_VDISK_DRIVER::new_unit(bool removable) {
    C_VDISK_UNIT* made = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        unsigned number = 0;
        while (std::any_of(units_.begin(), units_.end(), [&](const auto& u) { return u->number() == number; }))
            ++number;
        try {
            units_.push_back(std::make_unique<C_VDISK_UNIT>(*this, number, removable));
        } catch (...) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        made = units_.back().get();
    }
    // Called with lock_ released, so the listener can call unit() or units() without deadlocking.
    if (on_new_unit) on_new_unit(made);
    return STATUS_SUCCESS;
}

void C_VDISK_DRIVER::note_activity() { last_activity_ = clock(); }

void C_VDISK_DRIVER::unit_mounted(bool mounted) {
    mounted_units_ += mounted ? 1 : -1;
    ++mounts_changed_;
}

S_DAEMON_WORK C_VDISK_DRIVER::work() const {
    const int mounted = mounted_units_.load();
    // Seconds sit above bit 20 and the mount count is mixed in below: 5 s and 3 changes give
    // 5242883.
    return {static_cast<uint64_t>(last_activity_.load()) << 20 ^ mounts_changed_.load(),
            DAEMON_BASE_BUDGET + DAEMON_DRIVE_BUDGET * static_cast<size_t>(mounted > 0 ? mounted : 0)};
}

uint32_t C_VDISK_DRIVER::idle_minutes() const {
    if (mounted_units_.load() <= 0) return 0;
    // Whole minutes, rounded down: 119 idle seconds give 1.
    return static_cast<uint32_t>((clock() - last_activity_.load()) / 60);
}

bool C_VDISK_DRIVER::claim_letter(char letter, const C_VDISK_UNIT* unit) {
    std::lock_guard<std::mutex> g(letters_lock_);
    // A repeated claim by the holder succeeds.
    if (const auto it = letters_.find(letter); it != letters_.end()) return it->second == unit;
    if (!config_.drives_root.empty() && !mounts_below(drives_.folder(letter)).empty()) return false;
    letters_[letter] = unit;
    return true;
}

void C_VDISK_DRIVER::release_letter(const C_VDISK_UNIT* unit) {
    std::lock_guard<std::mutex> g(letters_lock_);
    std::erase_if(letters_, [unit](const auto& claim) { return claim.second == unit; });
}

void C_VDISK_DRIVER::shutdown() {
    // Iterates over a copy, so lock_ is not held during the dismounts.
    for (C_VDISK_UNIT* u : units()) u->shutdown();
}
