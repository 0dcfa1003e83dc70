// A whole run of vmkopen after its options are settled: the already-open check, the
// shell check, then the sheet or the unattended worker.
#pragma once

#include <functional>
#include <string>

#include "engine/common/result_codes.h"
#include "engine/driver/driver_client.h"
#include "utilities/vmkopen/open_options.h"

// Most runs of the unattended worker while the password is wrong.
constexpr int WORKER_RUNS = 3;
// Ticks of 100 ms a new drive is given to show itself.
constexpr int DRIVE_WAIT_TICKS = 20;

// The worker: one attempt, repeated while the password is wrong, then the wait for a new
// drive.
VOLUME_ERROR run_worker(S_OPEN_OPTIONS& options, C_DRIVER& driver);

// The sheet, when a person can see it (go honoured); null where no sheet can be shown.
using SHEET_RUNNER = std::function<VOLUME_ERROR(S_OPEN_OPTIONS&, C_DRIVER&)>;

// Everything after settling. sheet is null for runs without a display.
VOLUME_ERROR run_open_request(S_OPEN_OPTIONS& options, C_DRIVER& driver, const SHEET_RUNNER& sheet);

// Whether the run goes straight to the worker.
bool worker_suffices(const S_OPEN_OPTIONS& options);

// What the worker would fail with before it ever reached the driver, found without it: no
// drive or volume, a volume file that is missing or no volume, a silent run without a
// password. VE_SUCCESS when the arguments hold (or only the driver can tell).
VOLUME_ERROR argument_failure(const S_OPEN_OPTIONS& options);
// The part of it about the volume file alone: missing, or not a volume that can be read.
VOLUME_ERROR volume_file_failure(const S_OPEN_OPTIONS& options);

// A close while no driver runs: nothing can be open, so it answers as an idle driver does
// (all: done; a letter: not a drive of ours; a file: not open) without starting one. Only
// a close may use it.
class C_IDLE_DRIVER : public C_DRIVER {
public:
    C_IDLE_DRIVER() { present_ = 1; }
    int get_version(uint16_t*) override { return 0; }
    VOLUME_ERROR list_drives(char* buffer, size_t size) override;
    VOLUME_ERROR find_drive(char*, const char*) override { return VE_NOT_OPEN; }
    VOLUME_ERROR get_volume_file(char*, size_t, char) override { return VE_NOT_OPEN; }
    VOLUME_ERROR mount(char, const char*, const char*, int, int, int*, int, int) override {
        return VE_DRIVER_NOT_INSTALLED;
    }
    VOLUME_ERROR unmount_drive(char letter, int) override {
        return letter == '*' ? VE_SUCCESS : VE_NOT_VELLUMARK_DRIVE;
    }
    VOLUME_ERROR unmount_file(const char*, int) override { return VE_NOT_OPEN; }
};

// The desktop shortcut that opens the volume on the drive: named for the volume's
// description, or the file's name when that is shorter than 2 characters. 0, an errno
// value, or -1 when the volume's header does not open.
int create_open_shortcut(const std::string& volume_file, const std::string& drive, int read_only);

// VMKREKEY for the volume (quoted), owned by the window.
std::string change_password_line(const std::string& volume_file, unsigned long window);
int start_change_password(const std::string& volume_file, unsigned long window);
