// What the brand record and the card entry share: texts copied into their fixed fields
// and the time of creation as FILETIME (100-ns ticks since 1601, UTC).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/files/text_cut.h"

namespace vmk {

// The field zeroed, then the text cut at a character boundary to fit with its zero.
inline void copy_record_text(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    copy_text_cut(field, size, text ? text : "");
}

inline uint64_t filetime_now() {
    constexpr uint64_t k_epoch_ticks = 116444736000000000ull;  // 1601 to 1970
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return k_epoch_ticks +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
}

}  // namespace vmk
