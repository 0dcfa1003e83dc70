// Settings files come from disk and may be damaged or hand-edited: parsing must never
// crash, and whatever parses must write back to a text that parses to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/settings/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SettingsTree tree;
    if (tree.parse(std::string_view(reinterpret_cast<const char*>(data), size)) != 0) return 0;
    const std::string once = tree.serialise();
    SettingsTree again;
    if (again.parse(once) != 0) std::abort();
    if (again.serialise() != once) std::abort();
    return 0;
}
