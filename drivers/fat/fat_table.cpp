// FAT entries in memory and their way back to every copy on the device.
#include "drivers/fat/fat_table.h"

#include <algorithm>
#include <cerrno>

// Keeps the active FAT in memory as raw bytes and decodes or patches entries in place for the
// three FAT widths. load fills the buffer and counts the free clusters; allocate and release then
// change entries through set, which flags the sectors touched, and write_out carries flagged
// sectors to the device. The free count, the count of waiting clusters and the FSInfo copy have to
// move together with the entries, and set alone does not touch them. There is no locking here, so
// callers must serialize access.
int C_FAT_TABLE::load(C_FAT_DEVICE& device, const S_FAT_GEOMETRY& g, std::string& why)
{
    geometry_ = g;
    // Only the sectors that hold the volume's entries: a boot sector may declare a FAT far
    // larger than its clusters need, and what lies beyond them belongs to no cluster.
    uint64_t entries = static_cast<uint64_t>(g.cluster_count) + 2;
    // FAT12 entries take one and a half bytes, rounded up: 2847 clusters make 2849 entries, 4274
    // bytes, nine sectors of 512.
    uint64_t used = g.type == E_FAT_TYPE::FAT12 ? (entries * 3 + 1) / 2
                    : g.type == E_FAT_TYPE::FAT16 ? entries * 2
                                                  : entries * 4;
    // When the declared FAT is too short for its clusters, only its real sectors are loaded; get
    // reports the entries past them as bad.
    uint64_t sectors = std::min<uint64_t>((used + g.bytes_per_sector - 1) / g.bytes_per_sector, g.fat_sectors);
    uint64_t total = sectors * g.bytes_per_sector;
    bytes_.assign(total, 0);
    dirty_sectors_.assign(sectors, 0);
    constexpr uint64_t chunk = 4 << 20;
    for (uint64_t done = 0; done < total; done += chunk) {
        size_t n = static_cast<size_t>(std::min(chunk, total - done));
        int r = device.read(g.fat_offset(g.active_fat) + done, n, bytes_.data() + done);
        if (r != 0) {
            why = "cannot read the FAT";
            return r;
        }
    }
    // Counted from the entries themselves, since the number in FSInfo may be stale.
    free_count_ = 0;
    for (uint32_t c = 2; c <= g.max_cluster(); ++c)
        if (get(c) == 0)
            ++free_count_;
    next_free_ = 2;
    waiting_.clear();
    waiting_count_ = 0;
    fsinfo_.clear();
    fsinfo_dirty_ = false;
    if (g.type == E_FAT_TYPE::FAT32 && g.fsinfo_sector != 0) {
        std::vector<uint8_t> s(g.bytes_per_sector);
        int r = device.read(static_cast<uint64_t>(g.fsinfo_sector) * g.bytes_per_sector, s.size(), s.data());
        if (r != 0) {
            why = "cannot read FSInfo";
            return r;
        }
        using namespace fat_bpb;
        // All three signatures must match before the sector is kept. Otherwise fsinfo_ stays
        // empty, which also stops write_out from writing anything there.
        if (fat_get32(&s[fsinfo_lead]) == fsinfo_lead_sig &&
            fat_get32(&s[fsinfo_struct]) == fsinfo_struct_sig &&
            fat_get32(&s[fsinfo_trail]) == fsinfo_trail_sig) {
            uint32_t hint = fat_get32(&s[fsinfo_next]);
            // The hint is only a starting point for searches, so an unusable value is ignored and
            // the search starts at cluster 2.
            if (g.valid_cluster(hint))
                next_free_ = hint;
            // A stored count that disagrees makes FSInfo dirty, so the next write_out corrects it.
            fsinfo_dirty_ = fat_get32(&s[fsinfo_free]) != free_count_;
            fsinfo_ = std::move(s);
        }
    }
    dirty_any_ = false;
    return 0;
}

// Entries past the loaded bytes read as the bad-cluster mark. Being non-zero, it keeps such
// clusters from being counted as free or allocated.
uint32_t C_FAT_TABLE::get(uint32_t n) const
{
    switch (geometry_.type) {
    case E_FAT_TYPE::FAT12: {
        uint64_t off = n + n / 2;
        if (off + 2 > bytes_.size())
            return 0xFF7;
        uint16_t v = fat_get16(&bytes_[off]);
        // Two FAT12 entries share three bytes: entry 4 is the low 12 bits at offset 6, entry 5 the
        // high 12 bits at offset 7.
        return (n & 1) ? (v >> 4) : (v & 0xFFF);
    }
    case E_FAT_TYPE::FAT16: {
        uint64_t off = static_cast<uint64_t>(n) * 2;
        if (off + 2 > bytes_.size())
            return 0xFFF7;
        return fat_get16(&bytes_[off]);
    }
    case E_FAT_TYPE::FAT32: {
        uint64_t off = static_cast<uint64_t>(n) * 4;
        if (off + 4 > bytes_.size())
            return 0x0FFFFFF7;
        return fat_get32(&bytes_[off]) & 0x0FFFFFFF;
    }
    }
    return 0;
}

void C_FAT_TABLE::mark(uint64_t off)
{
    uint64_t s = off / geometry_.bytes_per_sector;
    if (s < dirty_sectors_.size())
        dirty_sectors_[s] = 1;
    dirty_any_ = true;
}

// Changes the entry in memory only. An entry past the loaded bytes is silently left alone, and the
// free count is the caller's to adjust.
void C_FAT_TABLE::set(uint32_t n, uint32_t value)
{
    switch (geometry_.type) {
    case E_FAT_TYPE::FAT12: {
        uint64_t off = n + n / 2;
        if (off + 2 > bytes_.size())
            return;
        uint16_t v = fat_get16(&bytes_[off]);
        // The four bits that belong to the neighbouring entry are kept.
        v = (n & 1) ? static_cast<uint16_t>((v & 0x000F) | ((value & 0xFFF) << 4))
                    : static_cast<uint16_t>((v & 0xF000) | (value & 0xFFF));
        fat_put16(&bytes_[off], v);
        mark(off);
        // A FAT12 entry may straddle two sectors: with 512-byte sectors, entry 341 takes bytes 511
        // and 512, so both sectors must be flagged.
        mark(off + 1);
        break;
    }
    case E_FAT_TYPE::FAT16: {
        uint64_t off = static_cast<uint64_t>(n) * 2;
        if (off + 2 > bytes_.size())
            return;
        fat_put16(&bytes_[off], static_cast<uint16_t>(value));
        mark(off);
        break;
    }
    case E_FAT_TYPE::FAT32: {
        uint64_t off = static_cast<uint64_t>(n) * 4;
        if (off + 4 > bytes_.size())
            return;
        // The top four bits belong to no one; they are kept as found.
        uint32_t old = fat_get32(&bytes_[off]);
        fat_put32(&bytes_[off], (old & 0xF0000000) | (value & 0x0FFFFFFF));
        mark(off);
        break;
    }
    }
}

// Walks entry by entry until an end mark. On -EIO out holds the part walked so far, which must not
// be taken for the whole chain.
int C_FAT_TABLE::chain(uint32_t first, std::vector<uint32_t>& out, uint32_t max_length) const
{
    out.clear();
    uint32_t c = first;
    // No sound chain is longer than the volume has clusters, so a loop ends here even when the
    // caller passes a huge max_length.
    uint32_t limit = std::min(max_length, geometry_.cluster_count);
    while (true) {
        if (!geometry_.valid_cluster(c) || out.size() >= limit)
            return -EIO;
        out.push_back(c);
        uint32_t next = get(c);
        if (is_end(next))
            return 0;
        c = next;
    }
}

// Collects the clusters first and changes entries only once there are enough. The entry of near is
// not touched: a caller extending a file must link its old last cluster to out[0] itself.
int C_FAT_TABLE::allocate(uint32_t count, uint32_t near, std::vector<uint32_t>& out)
{
    out.clear();
    if (count == 0)
        return 0;
    if (count > usable_count())
        return -ENOSPC;
    uint32_t max = geometry_.max_cluster();
    uint32_t c = geometry_.valid_cluster(near) ? near : next_free_;
    if (!geometry_.valid_cluster(c))
        c = 2;
    // At most one lap around the volume, starting at near itself and wrapping from the last
    // cluster to 2.
    for (uint32_t scanned = 0; scanned < geometry_.cluster_count && out.size() < count; ++scanned) {
        // waiting_ is empty until the first release, so the count has to be tested before it is
        // indexed.
        if (get(c) == 0 && (waiting_count_ == 0 || !waiting_[c]))
            out.push_back(c);
        c = c >= max ? 2 : c + 1;
    }
    if (out.size() < count) {
        out.clear();
        return -ENOSPC;
    }
    // Each cluster points at the next: 7, 8, 12 become 7 to 8, 8 to 12, and 12 to the end mark.
    for (size_t i = 0; i < out.size(); ++i)
        set(out[i], i + 1 < out.size() ? out[i + 1] : geometry_.eoc());
    free_count_ -= count;
    next_free_ = c;
    if (!fsinfo_.empty())
        fsinfo_dirty_ = true;
    return 0;
}

// Frees the clusters from index from onward. When the head of a chain is kept, its new last
// cluster still points at a freed one until the caller sets an end mark there.
void C_FAT_TABLE::release(const std::vector<uint32_t>& clusters, size_t from)
{
    for (size_t i = from; i < clusters.size(); ++i) {
        uint32_t c = clusters[i];
        // An entry that is already free is skipped, so a cluster listed twice is counted once.
        if (!geometry_.valid_cluster(c) || get(c) == 0)
            continue;
        set(c, 0);
        ++free_count_;
        if (waiting_.empty())
            waiting_.assign(static_cast<size_t>(geometry_.max_cluster()) + 1, false);
        waiting_[c] = true;
        ++waiting_count_;
    }
    if (!fsinfo_.empty())
        fsinfo_dirty_ = true;
}

void C_FAT_TABLE::settle()
{
    if (waiting_count_ == 0)
        return;
    std::fill(waiting_.begin(), waiting_.end(), false);
    waiting_count_ = 0;
}

// Runs of neighbouring dirty sectors go out in one write: with 3, 4 and 7 dirty, each copy gets
// two writes.
int C_FAT_TABLE::write_out(C_FAT_DEVICE& device)
{
    const S_FAT_GEOMETRY& g = geometry_;
    if (dirty_any_) {
        for (uint32_t copy = 0; copy < g.num_fats; ++copy) {
            // Without mirroring only the active FAT is kept up to date, and the other copies are
            // left as they are.
            if (!g.mirrored && copy != g.active_fat)
                continue;
            size_t s = 0;
            while (s < dirty_sectors_.size()) {
                if (!dirty_sectors_[s]) {
                    ++s;
                    continue;
                }
                size_t e = s;
                while (e < dirty_sectors_.size() && dirty_sectors_[e])
                    ++e;
                uint64_t off = static_cast<uint64_t>(s) * g.bytes_per_sector;
                int r = device.write(g.fat_offset(copy) + off, (e - s) * g.bytes_per_sector, &bytes_[off]);
                if (r != 0)
                    return r;
                s = e;
            }
        }
        // The flags are cleared only after every copy has been written. An error above returns
        // with all of them still set, so the next call writes the same sectors again.
        std::fill(dirty_sectors_.begin(), dirty_sectors_.end(), 0);
        dirty_any_ = false;
    }
    if (fsinfo_dirty_ && !fsinfo_.empty()) {
        fat_put32(&fsinfo_[fat_bpb::fsinfo_free], free_count_);
        fat_put32(&fsinfo_[fat_bpb::fsinfo_next], next_free_);
        int r = device.write(static_cast<uint64_t>(g.fsinfo_sector) * g.bytes_per_sector, fsinfo_.size(),
                             fsinfo_.data());
        if (r != 0)
            return r;
    }
    fsinfo_dirty_ = false;
    return 0;
}

bool C_FAT_TABLE::clean_bit() const
{
    if (!has_clean_bit())
        return true;
    return (get(1) & clean_mask()) != 0;
}

// Changes only the entry in memory; it takes write_out and a device flush to make the mark
// lasting.
void C_FAT_TABLE::set_clean_bit(bool clean)
{
    if (!has_clean_bit())
        return;
    uint32_t v = get(1);
    set(1, clean ? (v | clean_mask()) : (v & ~clean_mask()));
}

// Works without a loaded table by reading the first FAT sector alone. Entry 1 starts at byte 2 on
// FAT16 and at byte 4 on FAT32, and a set bit means clean. clean is true after a failed read as
// well, so the result must be checked first.
int C_FAT_TABLE::read_clean_bit(C_FAT_DEVICE& device, const S_FAT_GEOMETRY& g, bool& clean)
{
    clean = true;
    if (g.type == E_FAT_TYPE::FAT12)
        return 0;
    std::vector<uint8_t> s(g.bytes_per_sector);
    int r = device.read(g.fat_offset(g.active_fat), s.size(), s.data());
    if (r != 0)
        return r;
    clean = g.type == E_FAT_TYPE::FAT16 ? (fat_get16(&s[2]) & 0x8000) != 0
                                        : (fat_get32(&s[4]) & 0x08000000) != 0;
    return 0;
}
