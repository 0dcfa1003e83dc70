// vmkmake's command line comes from whoever starts it: whatever it holds, every value
// must land within the bounds a volume header can store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utilities/vmkmake/make_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    line.resize(std::char_traits<char>::length(line.c_str()));
    S_MAKE_OPTIONS o;
    parse_make_options(line, &o);
    const C_NEWVOL_200& v = *o.new_volume;
    const unsigned expand = v.auto_expand_percent(), shrink = v.auto_shrink_percent();
    if (expand && (expand < 50 || expand > 95 || expand % 5)) std::abort();
    if (shrink && (shrink < 5 || shrink > 40 || shrink % 5)) std::abort();
    if (v.min_length < 1 || v.min_length > 255 || v.max_length < 1 || v.max_length > 255) std::abort();
    if (v.expandable && v.expand_limit() > 31) std::abort();
    if (v.filesystem() < FS_AUTOMATIC || v.filesystem() > FS_NONE) std::abort();
    if (v.description().size() > NEWVOL_DESCRIPTION_MAX) std::abort();
    uint64_t kb = 0;
    if (parse_size_kb(line, &kb) && kb > (uint64_t{1} << 42)) std::abort();
    return 0;
}
