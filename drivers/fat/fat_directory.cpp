// Folders: their bytes cached per folder and written back per sector, free slots found or
// the folder grown, entries added and removed.
#include "drivers/fat/fat_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace {
// Folder edits work on a byte array in memory with one dirty flag per sector, and load_dir has to
// fill it before slots are searched or changed. add_entry settles a short name, gets a run of
// slots from find_slots, packs the entries and indexes them; remove_entry undoes that. Changes go
// through mark_dir, which also lists the folder in dirty_dirs_, and write_dir later sends the
// flagged sectors to the device. node_for ties a slot to one live node through located_, and
// store_entry copies the node's entry back into that slot.
constexpr uint32_t max_dir_bytes = 65536 * 32;  // a folder holds at most 65536 entries
}  // namespace

uint64_t C_FAT_VOLUME::dir_offset(const S_NODE& n, size_t byte) const
{
    if (n.dir->fixed)
        return geometry_.root_dir_sector * geometry_.bytes_per_sector + byte;
    return geometry_.cluster_offset(n.clusters[byte / geometry_.cluster_bytes]) + byte % geometry_.cluster_bytes;
}

// The cache is built aside and moved into n.dir last, so a failed read leaves the folder unloaded
// and a later call can try again.
int C_FAT_VOLUME::load_dir(S_NODE& n)
{
    if (n.dir)
        return 0;
    auto d = std::make_unique<S_DIR>();
    const S_FAT_GEOMETRY& g = geometry_;
    if (n.ino == root_ino && g.type != E_FAT_TYPE::FAT32) {
        d->fixed = true;
        d->bytes.assign(static_cast<size_t>(g.root_dir_sectors) * g.bytes_per_sector, 0);
        int r = device_.read(g.root_dir_sector * g.bytes_per_sector, d->bytes.size(), d->bytes.data());
        if (r != 0)
            return r;
        // The read covered whole sectors; what lies past the last entry is cut off. With 24
        // entries and 512-byte sectors, 1024 bytes are read and 768 kept.
        d->bytes.resize(static_cast<size_t>(g.root_entries) * 32);
    } else {
        uint32_t first = n.entry.first_cluster;
        if (!g.valid_cluster(first) || dir_clusters_.count(first) != 0)
            return -EIO;  // a folder without clusters, or one reached twice
        int r = table_.chain(first, n.clusters, max_dir_bytes / g.cluster_bytes);
        if (r != 0)
            return r;
        n.chain_loaded = true;
        d->bytes.assign(n.clusters.size() * g.cluster_bytes, 0);
        // Contiguous clusters are read in one call.
        for (size_t i = 0; i < n.clusters.size();) {
            size_t j = i + 1;
            while (j < n.clusters.size() && n.clusters[j] == n.clusters[j - 1] + 1)
                ++j;
            r = device_.read(g.cluster_offset(n.clusters[i]), (j - i) * g.cluster_bytes,
                             d->bytes.data() + i * g.cluster_bytes);
            if (r != 0)
                return r;
            i = j;
        }
        // Registered after the reads succeeded, or a retry after a failed read would find its own
        // cluster here and be refused.
        dir_clusters_[first] = n.ino;
    }
    size_t sector = g.bytes_per_sector;
    d->dirty.assign((d->bytes.size() + sector - 1) / sector, 0);
    // Everything after the end mark is free; stale bytes there are cleared so that a new
    // end mark always follows the last entry.
    for (size_t off = 0; off < d->bytes.size(); off += 32) {
        if (d->bytes[off] != fat_dirent::end_mark)
            continue;
        for (size_t k = off; k < d->bytes.size(); ++k) {
            if (d->bytes[k] != 0) {
                d->bytes[k] = 0;
                if (!read_only_) {
                    d->dirty[k / sector] = 1;
                    d->dirty_any = true;
                }
            }
        }
        break;
    }
    n.dir = std::move(d);
    if (n.dir->dirty_any)
        dirty_dirs_.insert(n.ino);
    return 0;
}

// The last sector is inclusive, so length has to be at least 1. With 512-byte sectors, byte 480
// and length 64 flag sectors 0 and 1. Sectors beyond the dirty array are ignored, so a growing
// folder resizes it first.
void C_FAT_VOLUME::mark_dir(S_NODE& n, size_t byte, size_t length)
{
    size_t sector = geometry_.bytes_per_sector;
    for (size_t s = byte / sector; s <= (byte + length - 1) / sector && s < n.dir->dirty.size(); ++s)
        n.dir->dirty[s] = 1;
    n.dir->dirty_any = true;
    dirty_dirs_.insert(n.ino);
}

// Flags are cleared run by run after a successful write and dirty_any at the end, so after an
// error the next call resumes with the run that failed.
int C_FAT_VOLUME::write_dir(S_NODE& n)
{
    S_DIR& d = *n.dir;
    if (!d.dirty_any)
        return 0;
    size_t sector = geometry_.bytes_per_sector;
    size_t per_cluster = geometry_.cluster_bytes / sector;
    for (size_t s = 0; s < d.dirty.size();) {
        if (!d.dirty[s]) {
            ++s;
            continue;
        }
        // A run of dirty sectors that is contiguous on the device.
        size_t e = s + 1;
        // A run crosses into the next cluster just where that one also follows on the device. With
        // 8 sectors a cluster and clusters 10, 11, 20, dirty sectors 6 to 17 go out as 6 to 15,
        // then 16 to 17.
        while (e < d.dirty.size() && d.dirty[e] &&
               (d.fixed || e % per_cluster != 0 || n.clusters[e / per_cluster] == n.clusters[e / per_cluster - 1] + 1))
            ++e;
        size_t len = std::min((e - s) * sector, d.bytes.size() - s * sector);
        std::vector<uint8_t> tail;
        const uint8_t* src = d.bytes.data() + s * sector;
        if (len % 512 != 0) {  // a fixed root that ends inside a sector
            tail.assign((len + 511) / 512 * 512, 0);
            int r = device_.read(dir_offset(n, s * sector), tail.size(), tail.data());
            if (r != 0)
                return r;
            std::memcpy(tail.data(), src, len);
            src = tail.data();
            len = tail.size();
        }
        int r = device_.write(dir_offset(n, s * sector), len, src);
        if (r != 0)
            return r;
        std::fill(d.dirty.begin() + static_cast<long>(s), d.dirty.begin() + static_cast<long>(e), 0);
        s = e;
    }
    d.dirty_any = false;
    return 0;
}

// Returns the live node of an entry or makes one. No lookup is counted here, so the caller raises
// lookups or leaves it to maybe_drop whether the node stays.
C_FAT_VOLUME::S_NODE& C_FAT_VOLUME::node_for(S_NODE& dir, const S_DIRENT& e)
{
    auto it = located_.find({dir.ino, e.slot});
    if (it != located_.end())
        return *nodes_[it->second];
    auto n = std::make_unique<S_NODE>();
    n->parent = dir.ino;
    n->slot = e.slot;
    n->first_slot = e.first_slot;
    n->entry = fat_unpack_entry(&dir.dir->bytes[static_cast<size_t>(e.slot) * 32], geometry_.type);
    n->is_dir = (n->entry.attr & fat_dirent::attr_directory) != 0;
    n->ino = next_ino_;
    if (n->is_dir && n->entry.first_cluster != 0) {
        // A folder keeps its number while the volume is served, though its node goes when
        // the kernel forgets it: its first cluster is its own and stays with it.
        auto [known, added] = folder_inos_.try_emplace(n->entry.first_cluster, n->ino);
        // The old number is taken up again just when no live node holds it; otherwise two nodes
        // would share one key in nodes_.
        if (!added && node(known->second) == nullptr)
            n->ino = known->second;
    }
    if (n->ino == next_ino_)
        ++next_ino_;
    S_NODE& ref = *n;
    located_[{dir.ino, e.slot}] = ref.ino;
    nodes_[ref.ino] = std::move(n);
    return ref;
}

// Writes the short entry alone; long-name slots before it keep their bytes. An unlinked node is
// skipped because its old slot may belong to another file by now.
void C_FAT_VOLUME::store_entry(S_NODE& n)
{
    if (n.unlinked || n.ino == root_ino)
        return;
    S_NODE* p = node(n.parent);
    if (p == nullptr || !p->dir)
        return;
    size_t off = static_cast<size_t>(n.slot) * 32;
    if (off + 32 > p->dir->bytes.size())
        return;
    fat_pack_entry(n.entry, geometry_.type, &p->dir->bytes[off]);
    mark_dir(*p, off, 32);
}

int C_FAT_VOLUME::parse_name(const std::string& utf8, std::u16string& out) const
{
    if (!fat_utf8_to_utf16(utf8, out))
        return -EINVAL;
    return fat_check_name(out);
}

int C_FAT_VOLUME::find_slots(S_NODE& dir, uint32_t count, uint32_t& first)
{
    S_DIR& d = *dir.dir;
    size_t slots = d.bytes.size() / 32;
    uint32_t run = 0;
    for (size_t i = 0; i < slots; ++i) {
        uint8_t b = d.bytes[i * 32];
        if (b == fat_dirent::free_mark || b == fat_dirent::end_mark) {
            if (++run == count) {
                first = static_cast<uint32_t>(i + 1 - count);
                return 0;
            }
        } else {
            run = 0;
        }
    }
    if (d.fixed)
        return -ENOSPC;
    // Grow the folder by whole clusters, zeroed.
    uint32_t cb = geometry_.cluster_bytes;
    // A free run at the very end counts towards the request, and run is below count here. With 128
    // slots, the last 2 free, and a count of 5, 96 bytes are needed, one 4096-byte cluster is
    // added and first becomes 126.
    uint32_t need = (count - run) * 32;
    uint32_t add = (need + cb - 1) / cb;
    if (d.bytes.size() + static_cast<size_t>(add) * cb > max_dir_bytes)
        return -ENOSPC;
    std::vector<uint32_t> fresh;
    // No write-back from here: the callers made room before they changed anything.
    int r = table_.allocate(add, dir.clusters.back() + 1, fresh);
    if (r != 0)
        return r;
    table_.set(dir.clusters.back(), fresh.front());
    size_t old = d.bytes.size();
    dir.clusters.insert(dir.clusters.end(), fresh.begin(), fresh.end());
    d.bytes.resize(old + static_cast<size_t>(add) * cb, 0);
    d.dirty.resize((d.bytes.size() + geometry_.bytes_per_sector - 1) / geometry_.bytes_per_sector, 0);
    // The new clusters are flagged whole, as the device still holds whatever was in them before.
    mark_dir(dir, old, static_cast<size_t>(add) * cb);
    first = static_cast<uint32_t>(slots - run);
    return 0;
}

// The caller has checked that the name is not taken; of e, just the name and nt_flags are set
// here. Errors return before an entry byte is written, which rename relies on to put old entries
// back.
int C_FAT_VOLUME::add_entry(S_NODE& dir, const std::u16string& name, S_FAT_SHORT_ENTRY& e, uint32_t& first_slot,
                            uint32_t& slot)
{
    S_FAT_NAME_PLAN plan = fat_plan_name(name);
    parse_dir(*dir.dir);
    U_FAT_SHORT_NAME sn = plan.short_name;
    if (!plan.needs_tail && short_taken(*dir.dir, sn)) {
        plan.needs_tail = true;
        plan.needs_long = true;
    }
    if (plan.needs_tail) {
        uint32_t k = 1;
        for (; k < 1000000; ++k) {
            sn = fat_tail_name(plan, k);
            if (!short_taken(*dir.dir, sn))
                break;
        }
        if (k == 1000000)
            return -ENOSPC;
    }
    e.name = sn;
    e.nt_flags = plan.needs_long ? 0 : plan.nt_flags;
    std::vector<std::array<uint8_t, 32>> longs;
    // The checksum ties the long entries to the short name, so it is taken once the tail is
    // settled.
    if (plan.needs_long)
        longs = fat_long_entries(name, fat_short_checksum(sn));
    uint32_t first = 0;
    int r = find_slots(dir, static_cast<uint32_t>(longs.size() + 1), first);
    if (r != 0)
        return r;
    for (size_t i = 0; i < longs.size(); ++i)
        std::memcpy(&dir.dir->bytes[(first + i) * 32], longs[i].data(), 32);
    first_slot = first;
    slot = first + static_cast<uint32_t>(longs.size());
    fat_pack_entry(e, geometry_.type, &dir.dir->bytes[static_cast<size_t>(slot) * 32]);
    mark_dir(dir, static_cast<size_t>(first) * 32, (longs.size() + 1) * 32);
    // As parse_dir would read the new entry back.
    index_entry(*dir.dir, S_DIRENT{first, slot, 0});
    return 0;
}

void C_FAT_VOLUME::remove_entry(S_NODE& dir, uint32_t first_slot, uint32_t slot)
{
    // Comes while the name's bytes are still whole, since the free marks below overwrite the first
    // byte of each slot.
    if (dir.dir->parsed)
        unindex_entry(*dir.dir, slot);
    for (uint32_t s = first_slot; s <= slot; ++s)
        dir.dir->bytes[static_cast<size_t>(s) * 32] = fat_dirent::free_mark;
    mark_dir(dir, static_cast<size_t>(first_slot) * 32, static_cast<size_t>(slot - first_slot + 1) * 32);
}

// A folder that cannot be read counts as not empty, so a read error does not let it be deleted.
bool C_FAT_VOLUME::dir_empty(S_NODE& n)
{
    if (load_dir(n) != 0)
        return false;
    parse_dir(*n.dir);
    return n.dir->entries.empty();
}
