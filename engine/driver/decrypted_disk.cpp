// Where the decrypted disk of an open drive lies when no drive folder serves it (its disk
// holds no file system yet, or one that cannot be served): the file mkfs and repair tools
// work on, which the open names for the person.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/driver/device_protocol.h"
#include "engine/driver/driver_client.h"
#include "platform/disks/drive_mounts.h"
#include "platform/disks/vdisk_channel.h"
#include "platform/processes/runtime_dir.h"
#include "platform/settings/platform_profile.h"

namespace {

char upper_letter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The letters of the 9x driver's drives, in the order of its slots; false when it does not
// answer. Asked without starting the driver.
bool drive_letters_95(std::string* letters) {
    VDiskChannel channel;
    if (!channel.open(VDISK_95_DEVICE)) return false;
    char answer[64] = {};
    uint32_t status = 0;
    size_t got = 0;
    if (!channel.call(VDISK_CMD_LIST_DRIVES, nullptr, 0, answer, sizeof answer - 1, &status, &got) || status != 0)
        return false;
    letters->assign(answer, std::find(answer, answer + got, '\0'));
    return true;
}

// The slot numbers of the 9x daemon's disk files, lowest first.
std::vector<unsigned> disk_slots_95(const std::string& folder) {
    std::vector<unsigned> slots;
    std::error_code ec;
    const std::string prefix = VDISK_95_DEVICE;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string number = name.substr(prefix.size());
        if (number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos) continue;
        slots.push_back(static_cast<unsigned>(std::atoi(number.c_str())));
    }
    std::sort(slots.begin(), slots.end());
    return slots;
}

// The 9x driver names no slot of a drive; its disk folder shows a file for each slot that
// holds a volume, and its drive list gives their letters in the same slot order. A mount or
// a dismount between the two looks is waited out by looking again.
std::string decrypted_disk_95(char letter) {
    std::string runtime;
    if (runtime_dir(&runtime) != 0) return "";
    const std::string folder = runtime + "/" + VDISK_95_DISK_FOLDER;
    for (int round = 0; round < 5; ++round) {
        std::string before, after;
        if (!drive_letters_95(&before)) return "";
        const std::vector<unsigned> slots = disk_slots_95(folder);
        if (!drive_letters_95(&after)) return "";
        if (before != after || slots.size() != before.size()) continue;
        const size_t at = before.find(letter);
        if (at == std::string::npos) return "";
        return folder + "/" + VDISK_95_DEVICE + std::to_string(slots[at]);
    }
    return "";
}

}  // namespace

std::string decrypted_disk_without_folder(char letter) {
    letter = upper_letter(letter);
    if (!is_nt()) {
        // The letter is the slot's from its mount on: a mount at its folder is its drive.
        if (drive_is_mount_point(letter)) return "";
        return decrypted_disk_95(letter);
    }
    const std::string disk = C_DRIVER_NT::decrypted_disk(letter);
    if (disk.empty() || drive_shows_disk(letter, disk.substr(disk.find_last_of('/') + 1))) return "";
    return disk;
}
