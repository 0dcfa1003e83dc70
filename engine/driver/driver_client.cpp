#include "engine/driver/driver_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <unistd.h>

#include <openssl/crypto.h>

#include "engine/driver/device_protocol.h"
#include "engine/keys/digest.h"
#include "engine/common/utf16.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "engine/devices/security_device.h"
#include "engine/common/settings.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "platform/desktop/instance_bus.h"
#include "platform/settings/platform_profile.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/services.h"
#include "platform/disks/drive_mounts.h"
#include "platform/disks/vdisk_channel.h"
#include "platform/processes/runtime_dir.h"

namespace {

constexpr const char* k_device_9x = VDISK_95_DEVICE;
constexpr size_t k_password_max = 255;

// The version words over the driver's device (8 bytes, zero unless it answers them): 1
// when the device opened.
int version_over(const std::string& device, uint32_t code, uint16_t* words) {
    VDiskChannel channel;
    if (!channel.open(device)) return 0;
    uint8_t answer[8] = {};
    uint32_t status = 0;
    size_t got = 0;
    if (words && channel.call(code, nullptr, 0, answer, sizeof answer, &status, &got) && status == 0 &&
        got == sizeof answer)
        for (int i = 0; i < 4; ++i) words[i] = vmk::load_le16(answer + 2 * i);
    return 1;
}

// True when a daemon serves the device: it answers a request, not only a connection (one
// killed a moment ago may still take connections it never serves).
bool driver_answers(const std::string& device, uint32_t version_code) {
    VDiskChannel channel;
    if (!channel.open(device)) return false;
    uint8_t answer[8] = {};
    uint32_t status = 0;
    size_t got = 0;
    return channel.call(version_code, nullptr, 0, answer, sizeof answer, &status, &got);
}

// A started daemon answers once its sockets are up, a moment after the process starts; on a
// busy machine that moment can pass a second. Waits up to thirty seconds for answers() while
// the daemon runs. A daemon that ends while it is waited for, one killed a moment ago that was
// still letting go of its volumes, say, is started again once it is gone (its lock let go):
// until then its volumes are still held, and would look in use. One that never ran is not
// waited for.
template <typename ANSWERS>
bool wait_for_daemon(const char* service, ANSWERS answers) {
    bool seen_running = false;
    int restarts = 0;
    for (int round = 0; round < 1500; ++round) {
        if (answers()) return true;
        if (query_service_state(service) == SERVICE_RUNNING) {
            seen_running = true;
        } else {
            if (!seen_running || restarts++ == 2) return false;
            seen_running = false;
            hand_down_drives_root();
            if (!service_control(SERVICE_OP_START, service, nullptr, nullptr, 0)) return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts the service's daemon unless one answers already, and waits for it.
bool start_daemon(const char* service, const std::string& device, uint32_t version_code) {
    if (driver_answers(device, version_code)) return true;
    hand_down_drives_root();
    if (!service_control(SERVICE_OP_START, service, nullptr, nullptr, 0)) return false;
    return wait_for_daemon(service, [&] { return driver_answers(device, version_code); });
}

constexpr int k_ready_rounds = 11;
constexpr auto k_ready_pause = std::chrono::milliseconds(100);
constexpr auto k_link_pause = std::chrono::milliseconds(20);
constexpr unsigned k_unit_rounds = 64;
constexpr uint32_t k_customer_bit = 1u << 29;

unsigned g_unit_limit = 0;
std::string g_mount_note;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }

std::string name_part(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Volume files are the same when their canonical paths are: Linux names keep their case.
bool same_volume_file(const std::string& a, const std::string& b) {
    return canonical_file_name(a) == canonical_file_name(b);
}

VOLUME_ERROR copy_text_out(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0 || text.size() >= size) return VE_INTERNAL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return VE_SUCCESS;
}

// Keeps a password in one place and wipes it when done.
struct PASSWORD_BUFFER {
    char text[k_password_max + 1] = {};
    ~PASSWORD_BUFFER() { OPENSSL_cleanse(text, sizeof text); }
};

// Steps shared by both kinds of mount: opening the header, getting the password, unlocking
// it, the offer to keep the password on the device. The header is left unlocked.
VOLUME_ERROR unlock_for_mount(C_HEADER& header, char letter, const std::string& file, const char* given_password,
                              int read_only, int attempt, int no_offer, bool tell_success, PASSWORD_BUFFER& password) {
    VOLUME_ERROR result = header.open(file.c_str(), read_only);
    if (result == VE_READ_ONLY_FILE && !read_only) result = header.open(file.c_str(), 1);
    if (result != VE_SUCCESS) return result;

    char serial[16] = {};
    header.GetSerialNumberString(serial, sizeof serial);
    bool device_lacks_entry = false;
    if (given_password) {
        // Cut to fit, it would be another password than the one given.
        if (std::strlen(given_password) > k_password_max) return VE_PASSWORD_INVALID;
        std::snprintf(password.text, sizeof password.text, "%s", given_password);
    } else {
        if (C_UI::silent()) return VE_PASSWORD_MISSING;
        bool have = false;
        if (attempt == 1) {
            C_DEVICE_HOLDER holder;
            if (C_SECURITY_DEVICE* device = holder.device()) {
                if (device->read_entry(nullptr, serial)) {
                    device->copy_password(password.text, sizeof password.text);
                    have = true;
                } else if (device->last_result() == DEVRESULT_NOT_FOUND) {
                    device_lacks_entry = true;
                }
                device->clear_entry();
                device->release();
            }
        }
        if (!have) {
            std::string shown = header.description();
            if (shown.empty()) shown = name_part(file);
            char title[512];
            std::snprintf(title, sizeof title, "Open %s on %c:", shown.c_str(), letter);
            C_UI ui;
            const int end = ui.get_password(title, password.text, sizeof password.text, file.c_str(), serial, false);
            // A prompt that cannot be shown leaves the password missing, as a silent run does.
            if (end == PROMPT_NOT_SHOWN) return VE_PASSWORD_MISSING;
            if (end != PROMPT_ENTERED) return static_cast<VOLUME_ERROR>(end);
        }
    }

    C_CHUNK_PASS* chunk = nullptr;
    result = header.decrypt_by_password(&chunk, password.text);
    if (result != VE_SUCCESS) return result;

    if (device_lacks_entry && serial[0] && !IsVolumeSmartcardPromptSuppressed(serial)) {
        C_DEVICE_HOLDER holder;
        if (C_SECURITY_DEVICE* device = holder.device()) {
            if (!no_offer) {
                const std::string question =
                    "Would you like Vellumark to add the password for this volume to your smartcard?\r\rVolume file: " +
                    name_part(file);
                if (prompter().question(question, "Vellumark", PROMPT_ICON::question) == ANSWER_YES) {
                    const int stored = device->store_volume_password(nullptr, serial, password.text,
                                                                     header.description().c_str(),
                                                                     name_part(file).c_str());
                    if (!stored)
                        prompter().message("Smartcard has not been updated.", "Vellumark", PROMPT_ICON::warning);
                    else if (tell_success)
                        prompter().message("Your smartcard has been updated to include this volume.", "Vellumark",
                                           PROMPT_ICON::none);
                }
            }
            device->clear_entry();
            device->release();
        }
        SetVolumeSmartcardPromptSuppressed(serial, 1);
    }
    return VE_SUCCESS;
}

// The first letter from D that no drive holds, this driver's own drives included, and
// that is not among the letters other clients took first during this mount; 0 when none
// is left.
char next_free_letter(C_DRIVER& driver, const std::string& refused) {
    char open[32] = {};
    driver.list_drives(open, sizeof open);
    for (char letter = 'D'; letter <= 'Z'; ++letter)
        if (refused.find(letter) == std::string::npos && !std::strchr(open, letter) &&
            !drive_letter_exists(letter - 'A'))
            return letter;
    return 0;
}

void close_logoff_monitor() { InstanceBus::post(LOGOFF_MONITOR_CLASS, WM_CLOSE_MESSAGE, 0, 0); }

}  // namespace

VOLUME_ERROR DRIVER_ERROR(uint32_t system_error) {
    if (system_error & k_customer_bit) return static_cast<VOLUME_ERROR>(system_error & 0xFFFF);
    return VE_DRIVER_COMM;
}

void set_driver_unit_limit(unsigned limit) { g_unit_limit = limit; }

// ---- one NT unit ----

struct C_DRIVER_NT_UNIT::CHANNEL {
    VDiskChannel channel;
};

C_DRIVER_NT_UNIT::C_DRIVER_NT_UNIT(unsigned number) : number_(number) {
    channel_ = new (std::nothrow) CHANNEL;
    closed_ = !(channel_ && channel_->channel.open(device_name()));
}

C_DRIVER_NT_UNIT::~C_DRIVER_NT_UNIT() { delete channel_; }

std::string C_DRIVER_NT_UNIT::device_name() const { return VDISK_DEVICE_PREFIX + std::to_string(number_); }

VOLUME_ERROR C_DRIVER_NT_UNIT::control(uint32_t code, const void* input, size_t input_length, void* output,
                                       size_t room, size_t* output_length) {
    size_t got = 0;
    uint32_t status = STATUS_UNSUCCESSFUL;
    if (closed_ || !channel_->channel.call(code, input, input_length, output, room, &status, &got))
        return VE_DRIVER_COMM;
    if (output_length) *output_length = got;
    // Success and informational statuses succeed; warnings and errors fail the call.
    if (status & 0x80000000u) return DRIVER_ERROR(status);
    return VE_SUCCESS;
}

VOLUME_ERROR C_DRIVER_NT_UNIT::query(UNIT_INFO* info) {
    // The status, then the volume file's full path, which the status's own field may not
    // hold (a long path, or one that is not UTF-8).
    uint8_t answer[sizeof(S_UNIT_STATUS) + MOUNT_FULL_PATH_MAX] = {};
    size_t got = 0;
    if (VOLUME_ERROR e = control(IOCTL_VDISK_QUERY_INFO, nullptr, 0, answer, sizeof answer, &got)) return e;
    if (got < sizeof(S_UNIT_STATUS)) return VE_DRIVER_COMM;
    S_UNIT_STATUS status;
    std::memcpy(&status, answer, sizeof status);
    info->in_use = status.in_use != 0;
    info->removable = status.removable != 0;
    info->volume_file.clear();
    info->letter = 0;
    if (!info->in_use) return VE_SUCCESS;
    if (got > sizeof status)
        info->volume_file.assign(reinterpret_cast<const char*>(answer) + sizeof status, got - sizeof status);
    else if (!vmk::utf16le_to_utf8(status.host_path, sizeof status.host_path, &info->volume_file))
        return VE_INTERNAL;
    if (status.drive[1] == 0 && status.drive[0] < 0x80) info->letter = static_cast<char>(status.drive[0]);
    return VE_SUCCESS;
}

VOLUME_ERROR C_DRIVER_NT_UNIT::drive_letter(char* letter) {
    UNIT_INFO info;
    if (VOLUME_ERROR e = query(&info)) return e;
    if (!info.in_use) return VE_NOT_VELLUMARK_DRIVE;
    if (info.letter == 0) return VE_INTERNAL;
    *letter = info.letter;
    return VE_SUCCESS;
}

VOLUME_ERROR C_DRIVER_NT_UNIT::volume_file(char* buffer, size_t size) {
    UNIT_INFO info;
    if (VOLUME_ERROR e = query(&info)) return e;
    if (!info.in_use) return VE_NOT_VELLUMARK_DRIVE;
    return copy_text_out(info.volume_file, buffer, size);
}

VOLUME_ERROR C_DRIVER_NT_UNIT::add_unit(int removable) {
    uint8_t flag[4] = {};
    vmk::store_le32(flag, removable ? 1u : 0u);
    return control(IOCTL_VDISK_NEW_DEVICE, flag, sizeof flag, nullptr, 0, nullptr);
}

VOLUME_ERROR C_DRIVER_NT_UNIT::mount(const S_MOUNT_NT& record, const std::string& full_path) {
    std::string request = mount_request(&record, sizeof record, full_path);
    const VOLUME_ERROR result = control(IOCTL_VDISK_MOUNT, request.data(), request.size(), nullptr, 0, nullptr);
    OPENSSL_cleanse(request.data(), request.size());
    if (result != VE_SUCCESS) return result;
    std::this_thread::sleep_for(k_link_pause);
    control(IOCTL_VDISK_LINK_DRIVE, nullptr, 0, nullptr, 0, nullptr);
    return VE_SUCCESS;
}

VOLUME_ERROR C_DRIVER_NT_UNIT::unmount(int force) {
    char letter = 0;
    if (VOLUME_ERROR e = drive_letter(&letter)) return e;
    letter = upper(letter);
    const int index = is_letter(letter) ? letter - 'A' : -1;
    if (index >= 0) broadcast_drive_change(DBT_DEVICEREMOVEPENDING, index);
    uint8_t flag[4] = {};
    vmk::store_le32(flag, force ? 1u : 0u);
    const VOLUME_ERROR result = control(IOCTL_VDISK_DISMOUNT, flag, sizeof flag, nullptr, 0, nullptr);
    if (result == VE_SUCCESS && index >= 0) broadcast_drive_change(DBT_DEVICEREMOVECOMPLETE, index);
    return result;
}

// ---- the NT driver ----

namespace {

// Calls visit for every unit that opens, in order, until visit answers true.
template <typename VISIT>
bool for_each_unit(VISIT visit) {
    for (unsigned n = 0;; ++n) {
        C_DRIVER_NT_UNIT unit(n);
        if (unit.closed()) return false;
        if (visit(unit)) return true;
    }
}

bool any_unit_in_use() {
    return for_each_unit([](C_DRIVER_NT_UNIT& unit) {
        UNIT_INFO info;
        return unit.query(&info) == VE_SUCCESS && info.in_use;
    });
}

}  // namespace

C_DRIVER_NT::C_DRIVER_NT() {
    C_DRIVER_NT_UNIT unit(0);
    present_ = unit.closed() ? 0 : 1;
    if (present_) return;
    // A runtime folder that must be refused (a link, open to others, another user's)
    // keeps the daemon from starting: a permission fault, not a missing driver.
    std::string folder;
    const int refused = runtime_dir(&folder);
    if (refused == EPERM || refused == EACCES || refused == ENOTDIR || refused == ELOOP)
        absent_result_ = VE_PERMISSION_DENIED;
}

int C_DRIVER_NT::get_version(uint16_t* words) {
    return version_over(std::string(VDISK_DEVICE_PREFIX) + "0", IOCTL_VDISK_VERSION, words);
}

VOLUME_ERROR C_DRIVER_NT::list_drives(char* buffer, size_t size) {
    if (!buffer || size < 2) return VE_INTERNAL;
    size_t used = 0;
    bool full = false;
    for_each_unit([&](C_DRIVER_NT_UNIT& unit) {
        char letter = 0;
        if (unit.drive_letter(&letter) != VE_SUCCESS || !is_letter(letter)) return false;
        buffer[used++] = letter;
        full = used + 1 >= size;
        return full;
    });
    buffer[used] = '\0';
    return full ? VE_INTERNAL : VE_SUCCESS;
}

VOLUME_ERROR C_DRIVER_NT::find_drive(char* letter, const char* volume_file) {
    if (!letter || !volume_file) return VE_NOT_OPEN;
    const std::string wanted = canonical_file_name(volume_file);
    const bool found = for_each_unit([&](C_DRIVER_NT_UNIT& unit) {
        UNIT_INFO info;
        if (unit.query(&info) != VE_SUCCESS || !info.in_use) return false;
        if (canonical_file_name(info.volume_file) != wanted) return false;
        *letter = info.letter;
        return true;
    });
    return found ? VE_SUCCESS : VE_NOT_OPEN;
}

VOLUME_ERROR C_DRIVER_NT::get_volume_file(char* buffer, size_t size, char letter) {
    VOLUME_ERROR result = VE_NOT_OPEN;
    for_each_unit([&](C_DRIVER_NT_UNIT& unit) {
        UNIT_INFO info;
        if (unit.query(&info) != VE_SUCCESS || !info.in_use || upper(info.letter) != upper(letter)) return false;
        result = copy_text_out(info.volume_file, buffer, size);
        return true;
    });
    return result;
}

VOLUME_ERROR C_DRIVER_NT::find_free_unit(int removable, unsigned* number) {
    // Clients opening volumes at once each add a unit when none is free, and another client
    // may take the one added before its adder looks again: it adds another, for as long as
    // others keep taking them, within the unit limit.
    for (unsigned round = 0;; ++round) {
        unsigned count = 0;
        const bool found = for_each_unit([&](C_DRIVER_NT_UNIT& unit) {
            ++count;
            UNIT_INFO info;
            if (unit.query(&info) != VE_SUCCESS || info.in_use || info.removable != (removable != 0)) return false;
            *number = unit.number();
            return true;
        });
        if (found) return VE_SUCCESS;
        if (round == k_unit_rounds || (g_unit_limit && count >= g_unit_limit)) break;
        C_DRIVER_NT_UNIT unit0(0);
        if (unit0.closed()) return VE_DRIVER_COMM;
        if (unit0.add_unit(removable) != VE_SUCCESS) break;
    }
    return VE_CANNOT_CREATE_DEVICE;
}

VOLUME_ERROR C_DRIVER_NT::mount(char letter, const char* volume_file, const char* password, int read_only,
                                int removable, int* grace_days, int attempt, int no_offer) {
    g_mount_note.clear();
    letter = upper(letter);
    if (!is_letter(letter)) return VE_NOT_VELLUMARK_DRIVE;
    if (!volume_file || !*volume_file) return VE_FILE_NOT_FOUND;
    const std::string file = canonical_file_name(volume_file);
    if (file_on_removable_drive(file)) removable = 1;
    if (!read_only && file_on_read_only_volume(file)) read_only = 1;
    // A daemon that died a moment ago holds the volume until it is gone: it is waited for
    // (and another started) before the file is found in use.
    start_daemon(DRIVER_SERVICE_NAME, std::string(VDISK_DEVICE_PREFIX) + "0", IOCTL_VDISK_VERSION);

    PASSWORD_BUFFER typed;
    S_MOUNT_NT record{};
    {
        C_HEADER header;
        VOLUME_ERROR result =
            unlock_for_mount(header, letter, file, password, read_only, attempt, no_offer, false, typed);
        if (result != VE_SUCCESS) return result;
        result = header.fill_mount_nt(&record);
        if (result != VE_SUCCESS) {
            OPENSSL_cleanse(&record, sizeof record);
            return result;
        }
        if (grace_days) *grace_days = header.grace_days_left();
    }
    // The daemon runs as this user and checks its peer: no token travels in the record.
    if (set_mount_nt_drive(&record, letter) != VE_SUCCESS) {
        OPENSSL_cleanse(&record, sizeof record);
        return VE_INTERNAL;
    }
    hash_buffer(record.lock_key, sizeof record.lock_key, typed.text, std::strlen(typed.text));

    unsigned number = 0;
    VOLUME_ERROR result = VE_CANNOT_CREATE_DEVICE;
    std::string refused;  // letters other clients took first
    // Another client may take the free unit between the search and the mount; the unit
    // then answers "in use", and the next free one is tried. A unit that answers "in use"
    // while it stays free was refused the letter: another client took it first.
    for (unsigned round = 0; round < k_unit_rounds; ++round) {
        result = find_free_unit(removable, &number);
        if (result != VE_SUCCESS) break;
        C_DRIVER_NT_UNIT unit(number);
        result = unit.closed() ? VE_DRIVER_COMM : unit.mount(record, file);
        if (result != VE_DRIVE_IN_USE) break;
        UNIT_INFO info;
        if (unit.query(&info) != VE_SUCCESS || info.in_use) continue;
        if (!letter_may_move_) break;
        refused += letter;
        letter = next_free_letter(*this, refused);
        if (!letter) {
            result = VE_NO_DRIVE_AVAILABLE;
            break;
        }
        if (set_mount_nt_drive(&record, letter) != VE_SUCCESS) {
            result = VE_INTERNAL;
            break;
        }
    }
    OPENSSL_cleanse(&record, sizeof record);
    if (result != VE_SUCCESS) return result;

    // Ready when the drive folder shows this unit's file system: a folder that is no
    // mount, or another one, would take files in the clear. A disk without a file system
    // the daemon serves gets no folder at all and is ready as it is: its decrypted disk
    // file is there for mkfs and repair tools, and nothing is served in the clear.
    // Another mount at the folder is never taken for the drive, with or without one.
    const std::string disk = std::string(VDISK_DEVICE_PREFIX) + std::to_string(number);
    bool ready = false;
    for (int round = 0; round < k_ready_rounds && !ready; ++round) {
        std::this_thread::sleep_for(k_ready_pause);
        ready = drive_shows_disk(letter, disk) ||
                (drive_volume_state(letter, disk) == DRIVE_UNRECOGNIZED_VOLUME && !drive_is_mount_point(letter));
    }
    // A file system the daemon could not serve (a damaged boot sector, say): linking has
    // answered by now, and the disk stays reachable for repair tools.
    // NTFS is the exception: its server is ntfs-3g, and a disk it could not serve is a
    // failure, told with its likely cause, rather than success without a folder.
    if (!ready && !drive_is_mount_point(letter) && disk_file_answers(disk)) {
        if (disk_holds_ntfs(disk))
            g_mount_note = ntfs_drive_failure_note();
        else
            ready = true;
    }
    if (!ready) {
        unmount_file(file.c_str(), 1);
        return VE_CANNOT_OPEN_VOLUME;
    }
    mounted_letter_ = letter;
    broadcast_drive_change(DBT_DEVICEARRIVAL, letter - 'A');
    start_monitor();
    if (!InstanceBus::find_window(LOGOFF_MONITOR_CLASS))
        run_program((installation_directory() + "/EXITWARD.EXE").c_str(), "", false, nullptr);
    return VE_SUCCESS;
}

std::string C_DRIVER_NT::decrypted_disk(char letter) {
    std::string disk;
    for_each_unit([&](C_DRIVER_NT_UNIT& unit) {
        UNIT_INFO info;
        if (unit.query(&info) != VE_SUCCESS || !info.in_use || upper(info.letter) != upper(letter)) return false;
        disk = vdisk_disk_path(unit.device_name());
        return true;
    });
    return disk;
}

VOLUME_ERROR C_DRIVER_NT::unmount_drive(char letter, int force) {
    VOLUME_ERROR result = VE_NOT_VELLUMARK_DRIVE;
    if (letter == '*') {
        bool any_unit = false;
        result = VE_SUCCESS;
        for_each_unit([&](C_DRIVER_NT_UNIT& unit) {
            any_unit = true;
            UNIT_INFO info;
            if (unit.query(&info) == VE_SUCCESS && info.in_use)
                if (VOLUME_ERROR e = unit.unmount(force)) result = e;
            return false;
        });
        if (!any_unit) result = VE_NOT_VELLUMARK_DRIVE;
    } else {
        // Letters name drives whatever their case: 'm' closes M:.
        const char wanted = upper(letter);
        for_each_unit([&](C_DRIVER_NT_UNIT& unit) {
            UNIT_INFO info;
            if (unit.query(&info) != VE_SUCCESS || !info.in_use || upper(info.letter) != wanted) return false;
            result = unit.unmount(force);
            return true;
        });
    }
    if (!any_unit_in_use()) close_logoff_monitor();
    return result;
}

VOLUME_ERROR C_DRIVER_NT::unmount_file(const char* volume_file, int force) {
    if (!volume_file) return VE_NOT_OPEN;
    VOLUME_ERROR result = VE_NOT_OPEN;
    for_each_unit([&](C_DRIVER_NT_UNIT& unit) {
        UNIT_INFO info;
        if (unit.query(&info) != VE_SUCCESS || !info.in_use || !same_volume_file(info.volume_file, volume_file))
            return false;
        result = unit.unmount(force);
        return true;
    });
    return result;
}

// ---- the 9x driver ----

struct C_DRIVER_95::CHANNEL {
    VDiskChannel channel;
};

C_DRIVER_95::C_DRIVER_95() {
    channel_ = new (std::nothrow) CHANNEL;
    if (!channel_) return;
    if (!channel_->channel.open(k_device_9x)) start_daemon(DRIVER_95_SERVICE_NAME, k_device_9x, VDISK_CMD_VERSION);
    present_ = channel_->channel.open(k_device_9x) ? 1 : 0;
    // A runtime folder that must be refused keeps the daemon from starting: a permission
    // fault, not a missing driver.
    if (!present_ && !runtime_dir_refusal().empty()) absent_result_ = VE_PERMISSION_DENIED;
}

C_DRIVER_95::~C_DRIVER_95() { delete channel_; }

VOLUME_ERROR C_DRIVER_95::command(uint32_t code, const void* input, size_t input_length, void* output, size_t room,
                                  size_t* output_length) {
    if (!present_) return VE_DRIVER_NOT_INSTALLED;
    size_t got = 0;
    uint32_t status = 0;
    if (!channel_->channel.call(code, input, input_length, output, room, &status, &got)) return VE_DRIVER_COMM;
    if (output_length) *output_length = got;
    // The 9x driver answers with bare result codes.
    return static_cast<VOLUME_ERROR>(status);
}

int C_DRIVER_95::get_version(uint16_t* words) { return version_over(k_device_9x, VDISK_CMD_VERSION, words); }

VOLUME_ERROR C_DRIVER_95::list_drives(char* buffer, size_t size) {
    if (!buffer || size == 0) return VE_INTERNAL;
    buffer[0] = '\0';
    size_t got = 0;
    const VOLUME_ERROR result = command(VDISK_CMD_LIST_DRIVES, nullptr, 0, buffer, size, &got);
    // Whatever came back is made a text within the buffer.
    buffer[got < size ? got : size - 1] = '\0';
    if (result != VE_SUCCESS) buffer[0] = '\0';
    return result;
}

VOLUME_ERROR C_DRIVER_95::find_drive(char* letter, const char* volume_file) {
    if (!letter || !volume_file) return VE_NOT_OPEN;
    const std::string file = canonical_file_name(volume_file);
    char answer = 0;
    const VOLUME_ERROR result = command(VDISK_CMD_FIND_DRIVE, file.c_str(), file.size() + 1, &answer, 1, nullptr);
    if (result == VE_SUCCESS) *letter = answer;
    return result;
}

VOLUME_ERROR C_DRIVER_95::get_volume_file(char* buffer, size_t size, char letter) {
    if (!buffer || size == 0) return VE_INTERNAL;
    size_t got = 0;
    const VOLUME_ERROR result = command(VDISK_CMD_QUERY_FILE, &letter, 1, buffer, size, &got);
    buffer[got < size ? got : size - 1] = '\0';
    return result;
}

VOLUME_ERROR C_DRIVER_95::mount(char letter, const char* volume_file, const char* password, int read_only,
                                int removable, int* grace_days, int attempt, int no_offer) {
    g_mount_note.clear();
    if (!present_) return VE_DRIVER_NOT_INSTALLED;
    letter = upper(letter);
    if (!is_letter(letter)) return VE_NOT_VELLUMARK_DRIVE;
    if (!volume_file || !*volume_file) return VE_FILE_NOT_FOUND;
    const std::string file = canonical_file_name(volume_file);
    // A daemon that died a moment ago holds the volume until it is gone: it is waited for
    // (and another started) before the file is found in use.
    if (!driver_answers(k_device_9x, VDISK_CMD_VERSION) &&
        start_daemon(DRIVER_95_SERVICE_NAME, k_device_9x, VDISK_CMD_VERSION))
        channel_->channel.open(k_device_9x);
    PASSWORD_BUFFER typed;
    S_MOUNT_95 record{};
    {
        C_HEADER header;
        VOLUME_ERROR result =
            unlock_for_mount(header, letter, file, password, read_only, attempt, no_offer, true, typed);
        if (result != VE_SUCCESS) return result;
        result = header.fill_mount_95(&record);
        header.write_changes();
        if (result != VE_SUCCESS) {
            OPENSSL_cleanse(&record, sizeof record);
            return result;
        }
        if (grace_days) *grace_days = header.grace_days_left();
    }
    hash_buffer(record.lock_key, sizeof record.lock_key, typed.text, std::strlen(typed.text));
    record.removable = removable ? 1u : 0u;
    VOLUME_ERROR result;
    std::string refused;  // letters other clients took first
    for (;;) {
        record.drive[0] = static_cast<uint8_t>(letter);
        std::string request = mount_request(&record, sizeof record, file);
        result = command(VDISK_CMD_MOUNT, request.data(), request.size(), nullptr, 0, nullptr);
        OPENSSL_cleanse(request.data(), request.size());
        // The driver refuses a letter one of its drives holds (106) or that is mounted
        // already (136). Held by another client by now, it was taken first.
        if (!letter_may_move_ || (result != VE_DRIVER_BAD_PARAMETER && result != VE_CANNOT_OPEN_VOLUME)) break;
        char open[32] = {};
        list_drives(open, sizeof open);
        if (!std::strchr(open, letter) && !drive_letter_exists(letter - 'A')) break;
        refused += letter;
        letter = next_free_letter(*this, refused);
        if (!letter) {
            result = VE_NO_DRIVE_AVAILABLE;
            break;
        }
    }
    OPENSSL_cleanse(&record, sizeof record);
    if (result == VE_SUCCESS) {
        mounted_letter_ = letter;
        start_monitor();
    }
    // The 9x driver refuses a drive its server could not serve; for an ordinary user that is
    // most likely NTFS without the machine's FUSE setting.
    if (result == VE_CANNOT_OPEN_VOLUME && ::geteuid() != 0)
        if (const std::string note = ntfs_drive_failure_note(); note.rfind("ntfs-3g could", 0) != 0)
            g_mount_note = "if the volume holds NTFS: " + note;
    return result;
}

VOLUME_ERROR C_DRIVER_95::unmount_drive(char letter, int force) {
    S_UNMOUNT_95 request{};
    request.name[0] = upper(letter);
    request.force = force ? 1u : 0u;
    return command(VDISK_CMD_DISMOUNT, &request, sizeof request, nullptr, 0, nullptr);
}

VOLUME_ERROR C_DRIVER_95::unmount_file(const char* volume_file, int force) {
    if (!volume_file) return VE_NOT_OPEN;
    const std::string file = canonical_file_name(volume_file);
    S_UNMOUNT_95 request{};
    if (file.empty() || file.size() > MOUNT_FULL_PATH_MAX || file.find('\0') != std::string::npos) return VE_NOT_OPEN;
    request.name[0] = ' ';
    request.force = force ? 1u : 0u;
    if (file.size() + 1 < sizeof request.name) {
        std::memcpy(request.name + 1, file.c_str(), file.size() + 1);
        return command(VDISK_CMD_DISMOUNT, &request, sizeof request, nullptr, 0, nullptr);
    }
    // Too long for the record's field: the name follows the record.
    const std::string named = std::string(reinterpret_cast<const char*>(&request), sizeof request) + file;
    return command(VDISK_CMD_DISMOUNT, named.data(), named.size(), nullptr, 0, nullptr);
}

const std::string& last_mount_note() { return g_mount_note; }

// ---- starting things ----

C_DRIVER* create_driver() {
    if (is_nt()) return new (std::nothrow) C_DRIVER_NT;
    return new (std::nothrow) C_DRIVER_95;
}

int ask_driver_version(uint16_t* words) {
    return is_nt() ? version_over(std::string(VDISK_DEVICE_PREFIX) + "0", IOCTL_VDISK_VERSION, words)
                   : version_over(k_device_9x, VDISK_CMD_VERSION, words);
}

int IsVKDriverRunning() {
    VDiskChannel channel;
    return channel.open(is_nt() ? std::string(VDISK_DEVICE_PREFIX) + "0" : std::string(k_device_9x)) ? 1 : 0;
}

int MakeSureDriverRunning() {
    if (IsVKDriverRunning() && driver_answers(std::string(VDISK_DEVICE_PREFIX) + "0", IOCTL_VDISK_VERSION)) return 1;
    if (!is_windows_2000_or_later()) return IsVKDriverRunning();
    start_daemon(DRIVER_SERVICE_NAME, std::string(VDISK_DEVICE_PREFIX) + "0", IOCTL_VDISK_VERSION);
    return IsVKDriverRunning();
}

bool driver_holds_nothing() {
    if (IsVKDriverRunning()) return false;
    // A driver that cannot be started is reported as missing by the start.
    std::string program;
    if (!service_program(is_nt() ? DRIVER_SERVICE_NAME : DRIVER_95_SERVICE_NAME, &program) ||
        ::access(program.c_str(), X_OK) != 0)
        return false;
    std::string runtime;
    if (runtime_dir(&runtime) != 0) return false;
    struct stat st {};
    const std::string record = runtime + "/" + (is_nt() ? LINKED_DRIVES_RECORD : LINKED_DRIVES_RECORD_95);
    return ::lstat(record.c_str(), &st) != 0 && errno == ENOENT;
}

void start_monitor() {
    if (InstanceBus::find_window(ACTIVITY_MONITOR_CLASS)) return;
    run_program((installation_directory() + "/VMKWATCH.EXE").c_str(), " /run ", false, nullptr);
}

void lock_down_volumes(int flag) {
    if (InstanceBus::post(ACTIVITY_MONITOR_CLASS, WM_VMKMON_LOCKDOWN, flag ? 1 : 0, 0)) return;
    run_program((installation_directory() + "/VMKWATCH.EXE").c_str(), flag ? " /run /suspend " : " /run /lockdown ",
                false, nullptr);
}

void broadcast_drive_change(uint32_t event, int drive_index) {
    if (drive_index < 0 || drive_index > 25) return;
    InstanceBus::broadcast(DEVICE_CHANGE_MESSAGE, event, int64_t{1} << drive_index);
}
