// make_test_volume PATH PASSWORD [BRAND_RECORD_FILE]: a 64 KB FAT12 volume for the
// automation tests, made under the brand whose 1516-byte record is in the file when one is
// given.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "engine/brand/recovery_unlock.h"
#include "engine/volume/new_volume.h"

// Makes one volume file and reports the outcome as the exit code: 2 for a wrong argument count, 1
// for a bad brand file or a failed creation, 0 for success. A brand, when given, is installed for
// the whole library before the volume is created and removed afterwards.
int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make_test_volume PATH PASSWORD [BRAND_RECORD_FILE]\n");
        return 2;
    }
    C_BRAND_FILE brand;
    std::unique_ptr<C_FILE_VOLUME_BRAND> volume_brand;
    if (argc == 4) {
        std::ifstream in(argv[3], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The size is compared first, so read_record gets exactly one full record; a file that
        // cannot be opened reads as empty and ends here too.
        if (bytes.size() != BRAND_RECORD_SIZE ||
            brand.read_record(reinterpret_cast<const uint8_t*>(bytes.data()), BRAND_RECORD_SIZE) != BRAND_SUCCESS) {
            std::fprintf(stderr, "make_test_volume: %s holds no brand\n", argv[3]);
            return 1;
        }
        volume_brand = std::make_unique<C_FILE_VOLUME_BRAND>(brand);
        set_library_brand(volume_brand.get());
    }
    C_NEWVOL_200 maker;
    maker.filesystem(FS_FAT12, argv[1]);
    const VOLUME_ERROR e = maker.attempt_create_volume(argv[1], 64, argv[2]);
    // The library was given a bare pointer, so it is reset before volume_brand is destroyed, on
    // the failure path as well.
    set_library_brand(nullptr);
    if (e != VE_SUCCESS) {
        std::fprintf(stderr, "make_test_volume: cannot create %s (%d)\n", argv[1], int(e));
        return 1;
    }
    return 0;
}
