// Mapped buffers and the slot index of a folder's cache.
#include "drivers/fat/fat_dir_index.h"

#include <sys/mman.h>

// Supplies page mappings and an open-addressed hash table that maps a name's hash to slot numbers.
// Cells are probed linearly from hash & mask, so the table size stays a power of two. Erased cells
// stay marked as gone until an insert reuses them or a rebuild drops them, and the table grows
// only on insert.
void* fat_map_pages(size_t bytes)
{
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void fat_unmap_pages(void* p, size_t bytes)
{
    ::munmap(p, bytes);
}

namespace {
// FNV-1a.
template <typename C>
uint32_t fnv(const C* s, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ static_cast<uint32_t>(s[i])) * 16777619u;
    }
    return h;
}
}  // namespace

uint32_t fat_hash(std::u16string_view s)
{
    return fnv(s.data(), s.size());
}

uint32_t fat_hash(std::string_view s)
{
    // Through unsigned bytes, since a signed char above 0x7F would sign-extend and change the
    // hash.
    return fnv(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void C_SLOT_INDEX::insert(uint32_t hash, uint32_t slot)
{
    // Gone cells count as load too, because a probe stops only at an empty cell. With 16 cells and
    // 12 used, the next insert gives 52 > 48 and rebuilds to 64.
    if ((used_ + gone_ + 1) * 4 > cells_.size() * 3) {
        size_t cells = 16;
        while (cells * 3 < (used_ + 1) * 4 * 2)
            cells *= 2;
        rebuild(cells);
    }
    const size_t mask = cells_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        S_CELL& c = cells_[i];
        if (c.slot == k_empty || c.slot == k_gone) {
            if (c.slot == k_gone)
                --gone_;
            c.hash = hash;
            c.slot = slot;
            ++used_;
            return;
        }
    }
}

void C_SLOT_INDEX::erase(uint32_t hash, uint32_t slot)
{
    if (cells_.empty())
        return;
    const size_t mask = cells_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        S_CELL& c = cells_[i];
        if (c.slot == k_empty)
            return;
        if (c.slot == slot && c.hash == hash) {
            // Marking it empty instead would end probes early and hide entries placed further
            // along.
            c.slot = k_gone;
            --used_;
            ++gone_;
            return;
        }
    }
}

void C_SLOT_INDEX::clear()
{
    T_FAT_VECTOR<S_CELL>().swap(cells_);
    used_ = gone_ = 0;
}

void C_SLOT_INDEX::rebuild(size_t cells)
{
    T_FAT_VECTOR<S_CELL> old(cells);
    old.swap(cells_);
    used_ = gone_ = 0;
    const size_t mask = cells_.size() - 1;
    for (const S_CELL& c : old) {
        if (c.slot == k_empty || c.slot == k_gone)
            continue;
        // The stored hash places each cell anew, so no name is needed here.
        size_t i = c.hash & mask;
        while (cells_[i].slot != k_empty)
            i = (i + 1) & mask;
        cells_[i] = c;
        ++used_;
    }
}
