// A write-back block cache in front of a FAT volume's sector device. A small read of
// metadata brings in the whole 64 KiB block around it (nearby clusters are read next more
// often than not, and one request costs about as much as sixteen sectors); file data
// (read_data) and large reads pass straight through, with what is newer here laid over
// them. Small writes wait in memory until a flush, an eviction or the dirty limit writes
// them out, coalesced, many runs to the device at once; large ones pass straight through. Reads hold the
// cache's lock only to look and to merge, never across the device, so the device serves
// several at once. flush() is still the barrier: it answers only after every write before
// it reached stable storage. The cache holds plaintext, so what its blocks held is wiped
// when they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "drivers/fat/fat_device.h"

class C_FAT_CACHED_DEVICE : public C_FAT_DEVICE {
public:
    static constexpr size_t BLOCK = 64 * 1024;
    static constexpr size_t SECTORS = BLOCK / 512;

    // capacity and dirty_limit in bytes, whole blocks.
    explicit C_FAT_CACHED_DEVICE(C_FAT_DEVICE& device, size_t capacity = 64u << 20, size_t dirty_limit = 16u << 20);
    ~C_FAT_CACHED_DEVICE() override;
    C_FAT_CACHED_DEVICE(const C_FAT_CACHED_DEVICE&) = delete;
    C_FAT_CACHED_DEVICE& operator=(const C_FAT_CACHED_DEVICE&) = delete;

    uint64_t size_bytes() const override { return device_.size_bytes(); }
    int read(uint64_t offset, size_t length, void* buffer) override;
    // Straight from the device with what is newer here laid over it; nothing is kept.
    int read_data(uint64_t offset, size_t length, void* buffer) override;
    int write(uint64_t offset, size_t length, const void* buffer) override;
    int flush() override;

    // Forgets every block, written out or not, and wipes them (after a failed device, or
    // when the volume is gone).
    void drop();

private:
    struct S_BLOCK {
        uint8_t* data = nullptr;
        uint64_t valid[SECTORS / 64] = {};
        uint64_t dirty[SECTORS / 64] = {};
        uint64_t held[SECTORS / 64] = {};  // sectors of data that hold bytes put there, to be wiped
        std::list<uint64_t>::iterator lru;
        uint64_t id = 0;  // no two blocks made by one cache share it
    };
    struct FREE_BLOCK {
        void operator()(uint8_t* p) const;
    };

    static bool test(const uint64_t* bits, size_t i) { return bits[i / 64] >> (i % 64) & 1; }
    static void set(uint64_t* bits, size_t i) { bits[i / 64] |= uint64_t(1) << (i % 64); }
    static void clear(uint64_t* bits, size_t i) { bits[i / 64] &= ~(uint64_t(1) << (i % 64)); }

    size_t block_bytes(uint64_t index) const;
    S_BLOCK* find(uint64_t index);
    int get(uint64_t index, S_BLOCK*& out);
    int read_large(uint64_t offset, size_t length, uint8_t* out, uint64_t first, uint64_t last);
    int read_small(uint64_t index, uint64_t from, uint64_t to, uint8_t* out);
    int write_dirty(uint64_t first, uint64_t last);
    uint8_t* staging();
    uint8_t* take(std::map<uint64_t, S_BLOCK>::iterator it);
    void release(std::map<uint64_t, S_BLOCK>::iterator it);
    size_t count_dirty(const S_BLOCK& b) const;

    C_FAT_DEVICE& device_;
    const size_t capacity_blocks_;
    const size_t dirty_limit_;
    std::mutex mu_;
    std::map<uint64_t, S_BLOCK> blocks_;
    std::list<uint64_t> lru_;  // most recently used first
    size_t dirty_bytes_ = 0;
    uint64_t next_id_ = 0;
    std::unique_ptr<uint8_t, FREE_BLOCK> staging_;  // dirty runs joined into one write; block fills
};
