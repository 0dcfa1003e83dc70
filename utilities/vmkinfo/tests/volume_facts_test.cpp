// The facts text of real volume files: locked, unlocked, read-only, old headers, files
// that do not open, and the driver line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/header/header.h"
#include "engine/keys/encryption_types.h"
#include "engine/volume/format_geometry.h"
#include "engine/volume/new_volume.h"
#include "engine/volume/tests/volume_fixture.h"
#include "utilities/vmkinfo/volume_facts.h"

using vmk_test::TempDir;

namespace {

// Default values mean not loaded, so texts made with it end in the line for a missing driver.
const S_DRIVER_VERSION k_no_driver{};

// Cuts the serial to the eight characters that the facts print.
std::string serial_of(const C_HEADER& h) {
    char serial[64] = {};
    h.GetSerialNumberString(serial, sizeof serial);
    return std::string(serial).substr(0, 8);
}

// Compares the whole text, so an extra, missing or moved line fails as surely as a wrong value.
TEST(VolumeFacts, LockedHeadersOldAndNew) {
    TempDir dir;
    struct Case {
        uint16_t version;
        bool read_only;
        const char* group_line;
    };
    // The group line belongs to 3.00 headers and is printed even when empty; a 2.00 header has
    // none at all. Read-only here is the way the file is opened, not a property of the file.
    for (const Case& c : {Case{HEADER_VERSION_300, false, "Group: \n"}, Case{HEADER_VERSION_200, false, ""},
                          Case{HEADER_VERSION_300, true, "Group: \n"}}) {
        vmk_test::VolumeRecipe recipe;
        recipe.header_version = c.version;
        // The flag in the name keeps the two 3.00 volumes apart.
        const std::string path = dir / ("v" + std::to_string(c.version) + std::to_string(c.read_only) + ".vmkv");
        vmk_test::make_volume(path, recipe);
        C_HEADER h;
        ASSERT_EQ(h.open(path.c_str(), c.read_only ? 1 : 0), VE_SUCCESS);
        // The recipe gives no description or group, so those labels are followed by nothing but
        // their space.
        const std::string expected = std::string(c.read_only ? "VOLUME IS READ-ONLY\n\n" : "") +
                                     "Volume Description: \nHeader version: " + (c.version == 0x300 ? "3.00" : "2.00") +
                                     "\nHeader size: 4096 bytes\nEncryption type: " + encryption_descrip(20) +
                                     "\nSerial Number: " + serial_of(h) + "\n" + c.group_line +
                                     "Header is not decrypted.\n\nDriver Not Loaded.\n";
        EXPECT_EQ(volume_facts_text(&h, true, k_no_driver), expected);
    }
}

// Creates the volume through the product's own creation code instead of the fixture, so that the
// settings given to it can be followed into the text.
TEST(VolumeFacts, UnlockedVolumeShowsSettingsSizesAndPolicy) {
    TempDir dir;
    const std::string path = dir / "facts.vmkv";
    C_NEWVOL_200 nv;
    nv.filesystem(FS_FAT12, path.c_str());
    nv.expandable = 1;
    nv.expand_limit(3);
    nv.quick = 1;
    nv.description("Tax papers");
    nv.expires = 1;
    nv.change_days = 30;
    nv.grace_days = 4;
    nv.min_length = 6;
    nv.auto_expand_percent(80);
    // The size is in kilobytes: 2048 shows up below as 2 Megabytes.
    ASSERT_EQ(nv.attempt_create_volume(path.c_str(), 2048, "Facts pass 9"), VE_SUCCESS);
    C_HEADER h;
    ASSERT_EQ(h.open(path.c_str(), 0), VE_SUCCESS);
    ASSERT_EQ(h.decrypt_by_password(nullptr, "Facts pass 9"), VE_SUCCESS);
    S_DRIVER_VERSION driver;
    driver.loaded = true;
    // The words are printed from the last to the first, leaving out words[1]: 1, then 2 as two
    // digits, then 3 as three, which gives 1.02.003.
    driver.words[0] = 3, driver.words[2] = 2, driver.words[3] = 1;
    const std::string text = volume_facts_text(&h, true, driver);
    // In this order, each as a line of its own.
    const char* lines[] = {
        "Volume Description: Tax papers\n", "Header is decrypted.\n\nFile created: ", "\nCreator: ",
        "\nCreator version: ", "\nCreator timestamp: ", "\n\nAuto-expand maximum percent full: 80%\n",
        "Auto-size notification: disabled\n", "\nCurrent volume size: 2 Megabytes\nMinimum volume size: ",
        "\nMaximum volume size: ", "\n\nPassword change required every 30 day(s).\nGrace period: 4 day(s).\n",
        "Minimum password length: 6\nMaximum password length: 255\n", "\nDriver Loaded, Version: 1.02.003\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        // The next search starts just behind the start of this match, so a line that appears only
        // earlier in the text counts as missing.
        at = found + 1;
    }
    EXPECT_EQ(text.find("Group:"), text.find("Group: \n")) << "a volume without a group shows it empty";
}

// Without a header the text depends on file_chosen alone: a chosen file is explained, no choice is
// not. The driver line follows either way, with the newline that sets it apart.
TEST(VolumeFacts, FileThatDoesNotOpen) {
    EXPECT_EQ(volume_facts_text(nullptr, true, k_no_driver),
              "Cannot open file.  It may not be a valid Vellumark file, or it may be opened or in use by another "
              "Vellumark program.\n\nDriver Not Loaded.\n");
    EXPECT_EQ(volume_facts_text(nullptr, false, k_no_driver), "\nDriver Not Loaded.\n");
}

}  // namespace
