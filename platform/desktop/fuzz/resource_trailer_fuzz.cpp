// The resource trailer reader on arbitrary bytes: it must refuse or read, never overrun.
// Each input is read as it is and once more with its CRC made right, so that the fuzzer
// gets past the checksum into the directory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/desktop/resource_file.h"

namespace {

void read_all(const uint8_t* data, size_t size) {
    ResourceFile file;
    if (file.open_bytes(data, size) != 0) return;
    std::vector<uint8_t> out;
    for (const RESOURCE_ENTRY& e : file.entries()) {
        if (file.read(e, &out) != 0 || out.size() != e.size) __builtin_trap();
        if (!file.find(e.type, e.name, e.language)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_all(data, size);
    if (size < k_resource_footer_size) return 0;
    std::vector<uint8_t> fixed(data, data + size);
    uint64_t start = 0;
    for (int i = 7; i >= 0; --i) start = start << 8 | fixed[size - k_resource_footer_size + 16 + i];
    if (start > size - 4) return 0;
    const uint32_t crc = crc32_of(fixed.data() + start, size - 4 - start);
    for (int i = 0; i < 4; ++i) fixed[size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    read_all(fixed.data(), fixed.size());
    return 0;
}
