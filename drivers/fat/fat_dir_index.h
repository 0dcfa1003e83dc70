// What a folder's cache is built of, small per entry: vectors whose large buffers are
// mapped pages of their own (given back to the system the moment a folder's cache goes,
// where the heap would keep them), and an index of slot numbers by hash, which holds no
// names: they are read from the folder's bytes when a hash matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

void* fat_map_pages(size_t bytes);
void fat_unmap_pages(void* p, size_t bytes);

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAT_HEAP_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FAT_HEAP_ONLY 1
#endif

// Buffers of 64 KiB and more come from their own mapping, smaller ones from the heap.
// Under the address sanitizer every buffer comes from the heap, whose bounds it checks.
template <typename T>
struct C_MAPPED_ALLOC {
    using value_type = T;
#ifdef FAT_HEAP_ONLY
    static constexpr size_t mapped_from = SIZE_MAX;
#else
    static constexpr size_t mapped_from = 64 * 1024;
#endif

    C_MAPPED_ALLOC() = default;
    template <typename U>
    C_MAPPED_ALLOC(const C_MAPPED_ALLOC<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        void* p = bytes >= mapped_from ? fat_map_pages(bytes) : ::operator new(bytes, std::nothrow);
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept
    {
        const size_t bytes = n * sizeof(T);
        if (bytes >= mapped_from)
            fat_unmap_pages(p, bytes);
        else
            ::operator delete(p);
    }
    template <typename U>
    bool operator==(const C_MAPPED_ALLOC<U>&) const noexcept
    {
        return true;
    }
};

template <typename T>
using T_FAT_VECTOR = std::vector<T, C_MAPPED_ALLOC<T>>;

uint32_t fat_hash(std::u16string_view s);
uint32_t fat_hash(std::string_view s);

// Slot numbers by a 32-bit hash, open addressing with linear probes: 8 bytes a cell, at
// most three quarters of the cells taken.
class C_SLOT_INDEX {
public:
    void insert(uint32_t hash, uint32_t slot);
    void erase(uint32_t hash, uint32_t slot);
    void clear();
    size_t size() const { return used_; }
    // Calls found(slot) for each slot under hash until it returns true; true when one did.
    template <typename F>
    bool find(uint32_t hash, F found) const
    {
        if (cells_.empty())
            return false;
        const size_t mask = cells_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const S_CELL& c = cells_[i];
            if (c.slot == k_empty)
                return false;
            if (c.slot != k_gone && c.hash == hash && found(c.slot))
                return true;
        }
    }

private:
    static constexpr uint32_t k_empty = UINT32_MAX, k_gone = UINT32_MAX - 1;
    struct S_CELL {
        uint32_t hash = 0;
        uint32_t slot = k_empty;
    };
    void rebuild(size_t cells);

    T_FAT_VECTOR<S_CELL> cells_;
    size_t used_ = 0, gone_ = 0;
};
