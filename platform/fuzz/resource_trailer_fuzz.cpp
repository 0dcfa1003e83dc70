// The resource trailer reader on arbitrary bytes: it must refuse or read, never overrun.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/resource_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResourceFile file;
    if (file.open_bytes(data, size) != 0) return 0;
    std::vector<uint8_t> out;
    for (const RESOURCE_ENTRY& e : file.entries()) {
        if (file.read(e, &out) != 0) __builtin_trap();
        file.find(e.type, e.name, e.language);
    }
    return 0;
}
