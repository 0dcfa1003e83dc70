// USB sticks for tests: FAT images served by our own FAT server (no loop device needed),
// made USB disks with a serial in a fake sysfs tree (VELLUMARK_SYSFS_ROOT), so that the
// host-drive layer lists them as removable drives. Header only, as fat_drive_server.h.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/fat_drive_server.h"
#include "platform/tests/outside_tool.h"
#include "platform/tests/test_util.h"

namespace vmk_test {

class FakeUsbSticks {
public:
    // fat_server: the path of vmkfatdrive; the sysfs tree goes under folder.
    FakeUsbSticks(std::string fat_server, const std::string& folder)
        : server_(std::move(fat_server)), dir_(folder), sys_(folder + "/sys"), env_("VELLUMARK_SYSFS_ROOT", sys_.c_str()) {
        clear_sysfs();
    }

    // Removes every disk from the fake sysfs tree.
    void clear_sysfs() {
        std::filesystem::remove_all(sys_);
        std::filesystem::create_directories(sys_ + "/block");
        std::filesystem::create_directories(sys_ + "/dev/block");
    }

    // A FAT drive of kb kilobytes with 512-byte clusters, served at <folder>/<name>; empty
    // when it could not be served.
    std::string serve(const std::string& name, int kb = 2048) {
        const std::string image = dir_ + "/" + name + ".img";
        const std::string folder = dir_ + "/" + name;
        std::filesystem::create_directories(folder);
        if (run_quietly(outside_tool("mkfs.fat") + " -s 1 -S 512 -C '" + image + "' " + std::to_string(kb)) != 0)
            return std::string();
        servers_.push_back(std::make_unique<FatDriveServer>(server_));
        folders_.push_back(folder);
        return servers_.back()->start(image, folder) ? folder : std::string();
    }

    // Unmounts the index-th drive served (as a user pulling it would). The disk leaves the
    // fake sysfs tree too: the freed device number may come back at once for another
    // process's mount, which must not pass for this stick.
    int unmount(size_t index) {
        const int code = servers_.at(index)->stop();
        const auto link = device_links_.find(folders_.at(index));
        if (link != device_links_.end()) {
            std::error_code ec;
            std::filesystem::remove(link->second, ec);
            device_links_.erase(link);
        }
        return code;
    }

    // Makes the mount at folder a disk in the fake sysfs tree: on USB with the serial, or
    // a fixed disk when the serial is null. False when the folder cannot be looked at.
    bool mark(const std::string& folder, const std::string& disk, const char* serial, int port) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return false;
        const std::string bus = "devices/pci0000:00/0000:00:14.0";
        const std::string scsi = serial ? bus + "/usb1/1-" + std::to_string(port) + "/1-" + std::to_string(port) +
                                              ":1.0/host" + std::to_string(port) + "/target0:0:0/0:0:0:0"
                                        : bus + "/ata1/host0/target0:0:0/0:0:0:0";
        const std::string block = scsi + "/block/" + disk;
        std::filesystem::create_directories(sys_ + "/" + block);
        write_file(sys_ + "/" + scsi + "/model", "Flash Disk      \n");
        std::filesystem::create_directory_symlink("../..", sys_ + "/" + block + "/device");
        write_file(sys_ + "/" + block + "/removable", serial ? "1\n" : "0\n");
        if (serial) {
            const std::string usb = sys_ + "/" + bus + "/usb1/1-" + std::to_string(port);
            write_file(usb + "/idVendor", "0951\n");
            write_file(usb + "/serial", std::string(serial) + "\n");
        }
        std::filesystem::create_directory_symlink("../" + block, sys_ + "/block/" + disk);
        const std::string link =
            sys_ + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        std::filesystem::create_directory_symlink("../../" + block, link);
        device_links_[folder] = link;
        return true;
    }

    void unlist(const std::string& disk) { std::filesystem::remove(sys_ + "/block/" + disk); }
    const std::string& sysfs() const { return sys_; }

private:
    std::string server_;
    std::string dir_;
    std::string sys_;
    ScopedEnv env_;
    std::vector<std::unique_ptr<FatDriveServer>> servers_;
    std::vector<std::string> folders_;
    std::map<std::string, std::string> device_links_;
};

}  // namespace vmk_test
