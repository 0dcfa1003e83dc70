// The driver client: the user side of both virtual-disk drivers. It lists open drives,
// finds drives and volume files, opens a volume on a drive letter and closes drives. The
// NT kind talks to one device per unit; the 9x kind to the one device of the 9x driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/driver/device_protocol.h"
#include "engine/driver/mount_records.h"
#include "engine/common/result_codes.h"

// Device-change events broadcast for a drive.
enum : uint32_t {
    DBT_DEVICEARRIVAL = 0x8000,
    DBT_DEVICEREMOVEPENDING = 0x8003,
    DBT_DEVICEREMOVECOMPLETE = 0x8004,
};

constexpr char DRIVER_SERVICE_NAME[] = "BrnockNT";
constexpr char DRIVER_95_SERVICE_NAME[] = "Brnock95";
constexpr char LOGOFF_MONITOR_CLASS[] = "VellumarkLogoffMonitor";
constexpr char ACTIVITY_MONITOR_CLASS[] = "VMKMON";
// Messages of the activity monitor's window class.
enum : uint32_t {
    WM_VMKMON_QUIT = 6966,
    WM_VMKMON_SHOW = 6967,      // lparam: the caller's window or 0
    WM_VMKMON_LOCKDOWN = 6968,  // wparam 1: suspend access; 0: as the monitor's ForceUnmap says
};
constexpr char DEVICE_CHANGE_MESSAGE[] = "WM_DEVICECHANGE";
constexpr uint32_t WM_CLOSE_MESSAGE = 0x10;

// A failed NT control call as a result code: a driver's own code (customer bit 29) is its
// low 16 bits, any other failure 104.
VOLUME_ERROR DRIVER_ERROR(uint32_t system_error);

class C_DRIVER {
public:
    virtual ~C_DRIVER() = default;
    // 1 when the control device answered (the four version words are copied when asked).
    virtual int get_version(uint16_t* words) = 0;
    // The letters of all open drives, zero-terminated.
    virtual VOLUME_ERROR list_drives(char* buffer, size_t size) = 0;
    virtual VOLUME_ERROR find_drive(char* letter, const char* volume_file) = 0;
    virtual VOLUME_ERROR get_volume_file(char* buffer, size_t size, char letter) = 0;
    // password null: from the security device (attempt 1) or typed.
    virtual VOLUME_ERROR mount(char letter, const char* volume_file, const char* password, int read_only,
                               int removable, int* grace_days, int attempt, int no_offer) = 0;
    // letter '*' closes every drive.
    virtual VOLUME_ERROR unmount_drive(char letter, int force) = 0;
    virtual VOLUME_ERROR unmount_file(const char* volume_file, int force) = 0;

    int present() const { return present_; }
    // What a caller reports when the driver is not present.
    VOLUME_ERROR absent_result() const { return absent_result_; }

    // Two clients may take the same free letter at once; the driver gives it to the first.
    // A caller that lets the letter move has the mount go on with the next free letter
    // instead of failing, and reads where it went from mounted_letter().
    void let_letter_move(bool allow) { letter_may_move_ = allow; }
    // The letter of the last successful mount; 0 before one.
    char mounted_letter() const { return mounted_letter_; }

protected:
    int present_ = 0;
    VOLUME_ERROR absent_result_ = VE_DRIVER_NOT_INSTALLED;
    bool letter_may_move_ = false;
    char mounted_letter_ = 0;
};

// The status of one unit as its driver reports it.
struct UNIT_INFO {
    bool in_use = false;
    bool removable = false;
    std::string volume_file;
    char letter = 0;
};

class C_DRIVER_NT_UNIT {
public:
    explicit C_DRIVER_NT_UNIT(unsigned number);
    ~C_DRIVER_NT_UNIT();
    C_DRIVER_NT_UNIT(const C_DRIVER_NT_UNIT&) = delete;
    C_DRIVER_NT_UNIT& operator=(const C_DRIVER_NT_UNIT&) = delete;

    bool closed() const { return closed_; }
    unsigned number() const { return number_; }
    std::string device_name() const;

    VOLUME_ERROR query(UNIT_INFO* info);
    // 131 when the unit holds no volume.
    VOLUME_ERROR drive_letter(char* letter);
    VOLUME_ERROR volume_file(char* buffer, size_t size);
    VOLUME_ERROR add_unit(int removable);
    // The record, and the volume file's full path after it.
    VOLUME_ERROR mount(const S_MOUNT_NT& record, const std::string& full_path);
    VOLUME_ERROR unmount(int force);

private:
    VOLUME_ERROR control(uint32_t code, const void* input, size_t input_length, void* output, size_t room,
                         size_t* output_length);
    unsigned number_;
    bool closed_ = true;
    struct CHANNEL;
    CHANNEL* channel_ = nullptr;
};

class C_DRIVER_NT : public C_DRIVER {
public:
    C_DRIVER_NT();
    int get_version(uint16_t* words) override;
    VOLUME_ERROR list_drives(char* buffer, size_t size) override;
    VOLUME_ERROR find_drive(char* letter, const char* volume_file) override;
    VOLUME_ERROR get_volume_file(char* buffer, size_t size, char letter) override;
    VOLUME_ERROR mount(char letter, const char* volume_file, const char* password, int read_only, int removable,
                       int* grace_days, int attempt, int no_offer) override;
    VOLUME_ERROR unmount_drive(char letter, int force) override;
    VOLUME_ERROR unmount_file(const char* volume_file, int force) override;

    // A free unit of the kind, made when none is free; 139 when none can be had. *unit
    // gets its number.
    VOLUME_ERROR find_free_unit(int removable, unsigned* unit);

    // The decrypted disk file of the unit that holds the drive; empty when none does.
    static std::string decrypted_disk(char letter);
};

// The decrypted disk file of the drive when it is open but no drive folder serves it (its
// disk holds no file system yet, or one that cannot be served): the file mkfs and repair
// tools work on. Empty when the drive folder serves it, or the letter is not open.
std::string decrypted_disk_without_folder(char letter);

class C_DRIVER_95 : public C_DRIVER {
public:
    // Opening the device loads the driver: a silent socket starts the daemon.
    C_DRIVER_95();
    ~C_DRIVER_95() override;
    int get_version(uint16_t* words) override;
    VOLUME_ERROR list_drives(char* buffer, size_t size) override;
    VOLUME_ERROR find_drive(char* letter, const char* volume_file) override;
    VOLUME_ERROR get_volume_file(char* buffer, size_t size, char letter) override;
    VOLUME_ERROR mount(char letter, const char* volume_file, const char* password, int read_only, int removable,
                       int* grace_days, int attempt, int no_offer) override;
    VOLUME_ERROR unmount_drive(char letter, int force) override;
    VOLUME_ERROR unmount_file(const char* volume_file, int force) override;

private:
    VOLUME_ERROR command(uint32_t code, const void* input, size_t input_length, void* output, size_t room,
                         size_t* output_length);
    struct CHANNEL;
    CHANNEL* channel_ = nullptr;
};

// The kind of this platform (the Platform setting), or null. The caller deletes it.
C_DRIVER* create_driver();
int IsVKDriverRunning();
// The platform's driver asked for its four version words by its own call, without being
// started as the driver objects start it: 1 when its device opened (the words stay as
// they were when it gave none), else 0.
int ask_driver_version(uint16_t* words);
// Starts the NT driver daemon when it does not answer yet.
int MakeSureDriverRunning();
// Why the last mount of this process failed, as one line for the person, when the result
// code alone would not tell (a drive folder the machine could not serve); else empty.
const std::string& last_mount_note();
// Starts the activity monitor unless it runs.
void start_monitor();
// Locks the open volumes down: the running activity monitor is asked to (flag 1 suspends
// access, 0 acts as its settings say); without one, one is started to do it.
void lock_down_volumes(int flag);
void broadcast_drive_change(uint32_t event, int drive_index);

// Tests: the most units the client lets the driver have (0: no limit).
void set_driver_unit_limit(unsigned limit);
