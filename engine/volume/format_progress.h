// Progress reports of volume creation, formatting and resizing.
//
// The routine gets (context, percent 0-100, code) and answers 0 to ask for a cancel.
#pragma once

#include <chrono>
#include <cstdint>

typedef int (*PROGRESS_ROUTINE)(uintptr_t context, int percent, int code);

enum : int {
    PROGRESS_WORK_DONE = 0,         // the work ended (and, with percent below 100, it starts)
    PROGRESS_BUSY = 0xFFFF,         // file-system sectors, or work of unknown length
    PROGRESS_NTFS_FAILED = 0xFFFE,  // final code when the NTFS formatter failed
    PROGRESS_NTFS_RUNNING = 65520,  // + 1..8, cycling once a second while NTFS is formatted
};
// During the random fill the code is the estimated minutes left (at least 1).

// Passes reports to a routine, no more often than every 76 ms unless forced, and keeps
// the caller's cancel. With no routine every report goes on and nothing is cancelled.
class C_PROGRESS {
public:
    static constexpr std::chrono::milliseconds k_min_interval{76};

    C_PROGRESS(PROGRESS_ROUTINE routine, uintptr_t context) : routine_(routine), context_(context) {}

    bool has_routine() const { return routine_ != nullptr; }
    // False when the routine asked to cancel.
    bool report(int percent, int code) {
        if (!routine_) return true;
        last_ = std::chrono::steady_clock::now();
        reported_ = true;
        return routine_(context_, percent, code) != 0;
    }
    // Reports only when the last report is at least the interval old.
    bool report_throttled(int percent, int code) {
        if (!routine_) return true;
        if (reported_ && std::chrono::steady_clock::now() - last_ < k_min_interval) return true;
        return report(percent, code);
    }

private:
    PROGRESS_ROUTINE routine_;
    uintptr_t context_;
    std::chrono::steady_clock::time_point last_{};
    bool reported_ = false;
};
