// Control requests as a peer may send them: any bytes framed or not, against a unit that
// may hold a small volume ("v" below the driver's base folder).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "drivers/nt/control_server.h"
#include "drivers/nt/vdisk_driver.h"
#include "engine/common/le.h"

namespace {

std::string g_dir;

void remove_dir() { std::filesystem::remove_all(g_dir); }

C_VDISK_DRIVER& driver() {
    static std::unique_ptr<C_VDISK_DRIVER> d = [] {
        char tmpl[] = "/tmp/vmk-fuzz-ctl-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        const std::string dir = g_dir = tmpl;
        std::atexit(remove_dir);
        std::ofstream(dir + "/v", std::ios::binary) << std::string(4096 + 65536, '\0');
        return std::make_unique<C_VDISK_DRIVER>(VDISK_DRIVER_CONFIG{dir + "/disk", dir + "/drives", dir});
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 12) {
        const uint32_t code = vmk::load_le32(data);
        // New units would pile up across runs, and a mount may only reach the one volume
        // below the base folder (a path that is not absolute).
        if (code == IOCTL_VDISK_NEW_DEVICE || code == IOCTL_VDISK_LINK_DRIVE) return 0;
        if (code == IOCTL_VDISK_MOUNT && size > 13 && data[12] == '/') return 0;
    }
    C_VDISK_UNIT* unit = driver().unit(0);
    const std::vector<unsigned char> answer = answer_request(*unit, data, size, false);
    if (answer.size() < 8) std::abort();
    const uint32_t bytes = static_cast<uint32_t>(answer.size() - 8);
    // An answer never carries more than the caller made room for.
    if (size >= 12 && bytes > vmk::load_le32(data + 8)) std::abort();
    if (unit->in_use() && size % 7 == 0) {
        const uint8_t force[4] = {1, 0, 0, 0};
        unit->control(IOCTL_VDISK_DISMOUNT, force, 4, 0);
    }
    return 0;
}
