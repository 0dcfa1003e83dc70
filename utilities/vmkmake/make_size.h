// The Size page's arithmetic, apart from its widgets: a typed value and unit as a size,
// the size ranges an expandable volume can take, the range that follows a typed size,
// the size check and its message line, and the time estimate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/stamp.h"
#include "engine/volume/new_volume.h"


// The "NTFS below 5 MB" verdict of the Size page; no volume result carries it.
constexpr int SIZE_NTFS_TOO_SMALL = 177;
constexpr uint64_t NTFS_MIN_SIZE_KB = 5120;

// value << (10 x unit); exactly the minimum when that is below it but one unit more
// would reach it (or leave 32 bits).
uint64_t size_from_units(uint64_t value, int unit, uint64_t minimum_kb);

struct S_SIZE_RANGE {
    int limit = -1;  // -1: "Not expandable"
    std::string text;
};
// "Not expandable", then "<minimum> to <maximum>" for each limit the file system allows
// on the host; only "Not expandable" when it allows none.
std::vector<S_SIZE_RANGE> size_ranges(const C_NEWVOL_200& volume, const char* host_path);
// The smallest size of a volume laid out for the limit, cut down to whole MB or GB.
uint32_t range_minimum_kb(const C_NEWVOL_200& volume, uint32_t limit, const char* host_path);

// The limit an expandable volume takes for a typed size: forward while the limit is below
// the bit length of the size in MB, then back while the size is below the range's
// minimum; never outside [min_limit, max_limit].
uint32_t follow_size(const C_NEWVOL_200& volume, uint32_t limit, uint64_t size_kb, const char* host_path);

// verify_size, with an NTFS volume below 5120 KB counted as 177.
int evaluate_size(const C_NEWVOL_200& volume, uint64_t size_kb, const char* host_path);
// The message line for a size verdict: empty for 0 and 172.
std::string size_message(int verdict, uint64_t size_kb);
// "(Est. %d min.)" or "(Est. %d hrs.)" for the time a fill of the size takes; empty
// below a minute.
std::string size_estimate(uint64_t size_kb);
