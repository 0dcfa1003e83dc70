// The file allocation table held in memory: entries read and written by cluster number,
// dirty tracking per FAT sector, chains walked with range and loop checks, allocation
// that checks free space first, the FSInfo counters and the volume's clean bit.
// A released cluster is free in memory at once but is not handed out again until the
// volume says the metadata that released it is on stable storage (settle): until then
// the FAT and folders on the disk still give it to its old file, and new data in it
// would end up in that file after a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/fat/fat_device.h"
#include "drivers/fat/fat_layout.h"

class C_FAT_TABLE {
public:
    // Reads the active FAT (as far as the clusters reach) and the FSInfo sector; counts the
    // free clusters.
    int load(C_FAT_DEVICE& device, const S_FAT_GEOMETRY& geometry, std::string& why);

    uint32_t get(uint32_t cluster) const;
    void set(uint32_t cluster, uint32_t value);
    bool is_end(uint32_t value) const { return value >= (geometry_.eoc() & ~7u); }

    // The chain from first (not 0); -EIO when it leaves the volume, hits a free or bad
    // cluster, or is longer than max_length clusters (which also catches loops).
    int chain(uint32_t first, std::vector<uint32_t>& out, uint32_t max_length) const;

    // Takes count free clusters (released ones still waiting left out), preferably right
    // after near, links them into one chain ending in an end mark. -ENOSPC leaves
    // everything as it was.
    int allocate(uint32_t count, uint32_t near, std::vector<uint32_t>& out);
    void release(const std::vector<uint32_t>& clusters, size_t from = 0);
    // Every released cluster may be allocated again: the FAT and folders that released
    // them were written and the device flushed since.
    void settle();

    // Free in the FAT, the released clusters still waiting included (as FSInfo counts).
    uint32_t free_count() const { return free_count_; }
    // What allocate can take now.
    uint32_t usable_count() const { return free_count_ - waiting_count_; }
    uint32_t waiting_count() const { return waiting_count_; }
    bool dirty() const { return dirty_any_ || fsinfo_dirty_; }

    // Writes the dirty FAT sectors to every copy, then FSInfo. No device flush.
    int write_out(C_FAT_DEVICE& device);

    // FAT entry 1's clean bit; FAT12 has none.
    bool has_clean_bit() const { return geometry_.type != E_FAT_TYPE::FAT12; }
    bool clean_bit() const;
    void set_clean_bit(bool clean);
    // Reads only entry 1 of a volume: for deciding on a repair before mounting.
    static int read_clean_bit(C_FAT_DEVICE& device, const S_FAT_GEOMETRY& geometry, bool& clean);

private:
    void mark(uint64_t byte_offset);
    uint32_t clean_mask() const { return geometry_.type == E_FAT_TYPE::FAT16 ? 0x8000u : 0x08000000u; }

    S_FAT_GEOMETRY geometry_;
    std::vector<uint8_t> bytes_;          // the active FAT's sectors that hold entries of clusters
    std::vector<uint8_t> dirty_sectors_;  // one flag per FAT sector
    bool dirty_any_ = false;
    uint32_t free_count_ = 0;
    uint32_t next_free_ = 2;
    std::vector<bool> waiting_;  // by cluster number, sized at the first release
    uint32_t waiting_count_ = 0;
    std::vector<uint8_t> fsinfo_;  // empty when the volume has no usable FSInfo
    bool fsinfo_dirty_ = false;
};
