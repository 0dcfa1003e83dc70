// The facts texts the tests expect of locked volumes, line for line, and an immutable file
// (which even root cannot write) for the read-only cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/header/header.h"
#include "engine/keys/encryption_types.h"

namespace vmk_info_test {

constexpr char k_no_file[] =
    "Cannot open file.  It may not be a valid Vellumark file, or it may be opened or in use by another Vellumark "
    "program.\n";
constexpr char k_no_driver[] = "\nDriver Not Loaded.\n";
constexpr char k_driver[] = "\nDriver Loaded, Version: 3.03.088\n";

inline std::string serial_of(const std::string& volume) {
    C_HEADER h;
    EXPECT_EQ(h.open(volume.c_str(), 1), VE_SUCCESS);
    char serial[64] = {};
    h.GetSerialNumberString(serial, sizeof serial);
    return serial;
}

// A locked volume made by the volume fixture (type 20, no description).
inline std::string locked_facts(const std::string& volume, bool read_only, bool group,
                                const char* driver_line = k_no_driver) {
    return std::string(read_only ? "VOLUME IS READ-ONLY\n\n" : "") + "Volume Description: \nHeader version: " +
           (group ? "3.00" : "2.00") + "\nHeader size: 4096 bytes\nEncryption type: " + encryption_descrip(20) +
           "\nSerial Number: " + serial_of(volume).substr(0, 8) + "\n" + (group ? "Group: \n" : "") +
           "Header is not decrypted.\n" + driver_line;
}

class C_IMMUTABLE {
public:
    explicit C_IMMUTABLE(std::string path) : path_(std::move(path)) {
        on_ = std::system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) == 0;
    }
    ~C_IMMUTABLE() {
        if (on_) {
            EXPECT_EQ(std::system(("chattr -i '" + path_ + "'").c_str()), 0);
        }
    }
    C_IMMUTABLE(const C_IMMUTABLE&) = delete;
    C_IMMUTABLE& operator=(const C_IMMUTABLE&) = delete;
    // False when the file system keeps no such flag.
    bool on() const { return on_; }

private:
    std::string path_;
    bool on_ = false;
};

}  // namespace vmk_info_test
