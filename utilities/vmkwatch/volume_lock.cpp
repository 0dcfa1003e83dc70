/*
 * Counts open volumes, reads the driver's idle minutes, and locks or unlocks volumes by requests
 * to the disk driver. Each public function splits on is_nt(): otherwise a single device answers
 * for all volumes at once, while under NT every unit has its own device, and counting and locking
 * walk the units from 0 until one does not open. Nothing is kept between calls; channels are
 * opened afresh each time.
 */
#include "utilities/vmkwatch/volume_lock.h"

#include <cstring>
#include <string>

#include "engine/driver/device_protocol.h"
#include "engine/driver/driver_client.h"
#include "engine/driver/mount_records.h"
#include "engine/keys/digest.h"
#include "platform/disks/vdisk_channel.h"
#include "platform/settings/platform_profile.h"

namespace {

std::string unit_device(unsigned unit) { return VDISK_DEVICE_PREFIX + std::to_string(unit); }

// One request on a channel: true when it went through and the driver answered success.
bool nt_call(VDiskChannel& channel, uint32_t code, const void* input, size_t length, void* output, size_t room,
             size_t* got, uint32_t* status) {
    // Starts as a failure, and a call that does not go through reports the same, so a caller's
    // status is set either way.
    uint32_t word = STATUS_UNSUCCESSFUL;
    size_t n = 0;
    if (!channel.call(code, input, length, output, room, &word, &n)) {
        if (status) *status = STATUS_UNSUCCESSFUL;
        return false;
    }
    if (got) *got = n;
    if (status) *status = word;
    // The top bit marks NT warnings and errors alike: 0xC0000001 fails, 0 and 0x40000000 pass.
    return (word & 0x80000000u) == 0;
}

// The unit's status: true with its full answer. letter is 0 when the status names no drive.
bool unit_status(VDiskChannel& channel, bool* in_use, char* letter) {
    S_UNIT_STATUS status{};
    size_t got = 0;
    if (!nt_call(channel, IOCTL_VDISK_QUERY_INFO, nullptr, 0, &status, sizeof status, &got, nullptr) ||
        got != sizeof status)
        return false;
    *in_use = status.in_use != 0;
    *letter = 0;
    // Only a single letter followed by a terminator counts as a drive. Clearing 0x20 makes it
    // upper case: 'm' (0x6D) becomes 'M' (0x4D).
    const uint8_t l = status.drive[0];
    if (*in_use && status.drive[1] == 0 && ((l >= 'A' && l <= 'Z') || (l >= 'a' && l <= 'z')))
        *letter = static_cast<char>(l & ~0x20);
    return true;
}

// Sends a zero-based drive number, so 'M' goes out as 12; a unit without a letter is not
// announced.
void announce(uint32_t event, char letter) {
    if (letter) broadcast_drive_change(event, letter - 'A');
}

bool open_9x(VDiskChannel& channel) { return channel.open(VDISK_95_DEVICE); }

}  // namespace

// Returns -1 when the driver cannot be reached, which differs from 0, no volume open.
int count_open_volumes() {
    if (!is_nt()) {
        VDiskChannel channel;
        if (!open_9x(channel)) return -1;
        char letters[32] = {};
        uint32_t status = 0;
        size_t got = 0;
        // One byte less than the buffer is offered, so the zeroed last byte ends the text; its
        // length is the count, one letter per volume.
        if (!channel.call(VDISK_CMD_LIST_DRIVES, nullptr, 0, letters, sizeof letters - 1, &status, &got) ||
            status != 0)
            return -1;
        return static_cast<int>(strnlen(letters, sizeof letters));
    }
    int count = 0;
    for (unsigned n = 0;; ++n) {
        VDiskChannel channel;
        if (!channel.open(unit_device(n))) return n == 0 ? -1 : count;
        bool in_use = false;
        char letter = 0;
        if (unit_status(channel, &in_use, &letter) && in_use) ++count;
    }
}

// Any failure also gives 0, so a caller cannot tell it from a driver that was busy just now.
uint32_t driver_idle_minutes() {
    VDiskChannel channel;
    uint8_t answer[4] = {};
    uint32_t status = 0;
    size_t got = 0;
    if (!is_nt()) {
        if (!open_9x(channel) || !channel.call(VDISK_CMD_IDLE_MINUTES, nullptr, 0, answer, sizeof answer, &status, &got) ||
            status != 0 || got != sizeof answer)
            return 0;
        return vmk::load_le32(answer);
    }
    if (!channel.open(unit_device(0)) ||
        !nt_call(channel, IOCTL_VDISK_IDLE_MINUTES, nullptr, 0, answer, sizeof answer, &got, nullptr) ||
        got != sizeof answer)
        return 0;
    return vmk::load_le32(answer);
}

// A null password locks; any other pointer, even to an empty text, tries to unlock, and refused
// then counts the volumes that rejected it.
VOLUME_ERROR lock_unlock_volumes(const char* password, int* refused) {
    uint8_t key[MOUNT_LOCK_KEY_BYTES] = {};
    if (password) hash_buffer(key, sizeof key, password, std::strlen(password));
    const size_t key_length = password ? sizeof key : 0;
    *refused = 0;
    if (!is_nt()) {
        VDiskChannel channel;
        if (!open_9x(channel)) return VE_DRIVER_NOT_INSTALLED;
        uint8_t answer[4] = {};
        uint32_t status = 0;
        size_t got = 0;
        if (channel.call(VDISK_CMD_LOCK, key_length ? key : nullptr, key_length, answer, sizeof answer, &status,
                         &got) &&
            status == 0 && got == sizeof answer)
            *refused = static_cast<int>(vmk::load_le32(answer));
        return VE_SUCCESS;
    }
    for (unsigned n = 0;; ++n) {
        VDiskChannel channel;
        if (!channel.open(unit_device(n))) break;
        bool in_use = false;
        char letter = 0;
        // The letter is read before the request because the announcements on both sides of it need
        // it. A failed query only silences them; the request is still sent.
        if (!unit_status(channel, &in_use, &letter)) letter = 0;
        if (!password) {
            announce(DBT_DEVICEREMOVEPENDING, letter);
            nt_call(channel, IOCTL_VDISK_LOCK, nullptr, 0, nullptr, 0, nullptr, nullptr);
            announce(DBT_DEVICEREMOVECOMPLETE, letter);
            continue;
        }
        uint32_t status = 0;
        if (nt_call(channel, IOCTL_VDISK_LOCK, key, sizeof key, nullptr, 0, nullptr, &status)) {
            uint8_t linked[8] = {};
            // The drive is linked again before its arrival is announced, so that listeners who
            // look at once can find it.
            nt_call(channel, IOCTL_VDISK_LINK_DRIVE, nullptr, 0, linked, sizeof linked, nullptr, nullptr);
            announce(DBT_DEVICEARRIVAL, letter);
        } else if ((status & 0xFFFFu) == VE_WRONG_PASSWORD) {
            ++*refused;
        }
    }
    return VE_SUCCESS;
}

// The pointer is not null, so this takes the unlock path, and the refusals are the count.
VOLUME_ERROR count_locked_volumes(int* locked) { return lock_unlock_volumes("", locked); }
