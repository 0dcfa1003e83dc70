/*
 * Turns a typed number into a size in kilobytes and finds the expansion limits, verdict and texts
 * that go with it. Nothing here keeps state or changes the caller's volume, so the caller must
 * apply a returned limit itself. The range labels and follow_size both ask a scratch volume for
 * its minimum, which keeps the two in step.
 */
#include "utilities/vmkmake/make_size.h"

#include <bit>

#include "engine/common/stamp.h"

uint64_t size_from_units(uint64_t value, int unit, uint64_t minimum_kb) {
    const int shift = 10 * unit;
    if (value == 0) return 0;  // nothing typed yet
    // The cap keeps both shifts inside 64 bits: at the largest unit, 2, they reach about 2^60.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
    const uint64_t size = value << shift;
    const uint64_t next = (value + 1) << shift;
    // With a minimum of 5500 KB, typing 5 MB gives 5120; 6 MB would pass the minimum, so 5500 is
    // returned. Typing 4 MB stays 4096 and is left to be judged too small.
    if (size < minimum_kb && (next >= minimum_kb || next > 0xFFFFFFFFu)) return minimum_kb;
    return size;
}

namespace {

std::string size_text(uint32_t kb) {
    char text[64];
    display_size_kb(text, sizeof text, kb, 1);
    return text;
}

// A scratch volume with the same choices and another limit, to ask its minimum.
uint32_t minimum_for_limit(const C_NEWVOL_200& volume, uint32_t limit, const char* host_path) {
    C_NEWVOL_200 probe;
    probe.filesystem(volume.filesystem(), host_path);
    probe.expandable = 1;
    probe.expand_limit(limit);
    return probe.minimum_size_kb(host_path);
}

}  // namespace

uint32_t range_minimum_kb(const C_NEWVOL_200& volume, uint32_t limit, const char* host_path) {
    uint32_t kb = minimum_for_limit(volume, limit, host_path);
    // 5500 KB becomes 5120, and 1500000 KB becomes 1048576.
    if (kb > 1048575) kb -= kb % 1048576;
    else if (kb >= 1024) kb -= kb % 1024;
    return kb;
}

std::vector<S_SIZE_RANGE> size_ranges(const C_NEWVOL_200& volume, const char* host_path) {
    std::vector<S_SIZE_RANGE> ranges{{-1, "Not expandable"}};
    const uint32_t min = volume.min_expand_limit();
    const uint32_t max = volume.max_expand_limit(host_path);
    if (max < min) return ranges;
    // Limit n stands for at most 2^n MB: n = 3 ends at 8192 KB.
    for (uint32_t n = min; n <= max; ++n)
        ranges.push_back({static_cast<int>(n), size_text(range_minimum_kb(volume, n, host_path)) + " to " +
                                                   size_text(static_cast<uint32_t>(uint64_t{1} << (n + 10)))});
    return ranges;
}

uint32_t follow_size(const C_NEWVOL_200& volume, uint32_t limit, uint64_t size_kb, const char* host_path) {
    const uint32_t min = volume.min_expand_limit();
    const uint32_t max = volume.max_expand_limit(host_path);
    if (max < min) return limit;
    if (limit < min) limit = min;
    if (limit > max) limit = max;
    // 100 MB has 7 bits, and 2^7 MB holds it; exactly 128 MB has 8 and moves on to the next limit.
    const uint32_t bits = static_cast<uint32_t>(std::bit_width(size_kb / 1024));
    while (limit < max && limit < bits) ++limit;
    while (limit > min && size_kb < minimum_for_limit(volume, limit, host_path)) --limit;
    return limit;
}

int evaluate_size(const C_NEWVOL_200& volume, uint64_t size_kb, const char* host_path) {
    const int verdict = volume.verify_size(size_kb, host_path);
    // Only a success is replaced, so verify_size's own complaints come first.
    if (verdict == VE_SUCCESS && volume.filesystem() == FS_NTFS && size_kb < NTFS_MIN_SIZE_KB)
        return SIZE_NTFS_TOO_SMALL;
    return verdict;
}

std::string size_message(int verdict, uint64_t size_kb) {
    switch (verdict) {
    case VE_SIZE_TOO_LARGE:
        return "Not enough free space.";
    case VE_SIZE_UNSUPPORTED:
        return size_kb >= 2147483648u ? "Maximum supported volume size is 2,047 GB."
                                      : "Reformat drive to use NTFS for volumes > 4GB.";
    case VE_SIZE_TOO_SMALL:
        return size_kb < NEWVOL_MIN_SIZE_KB ? "The size is too small. Minimum is 12 KB." : "The size is too small.";
    case VE_SIZE_EXCEEDS_LIMIT:
        return "The size exceeds the selected size range.";
    case SIZE_NTFS_TOO_SMALL:
        return "Size is less than the 5MB minimum for NTFS.";
    default:
        return {};
    }
}

std::string size_estimate(uint64_t size_kb) {
    // Counts a million KB as one minute: 18500000 KB gives 18 minutes, and from 300 minutes on
    // whole hours are shown.
    const uint64_t minutes = size_kb / 1000000;
    if (!minutes) return {};
    if (minutes < 300) return "(Est. " + std::to_string(minutes) + " min.)";
    return "(Est. " + std::to_string(minutes / 60) + " hrs.)";
}
