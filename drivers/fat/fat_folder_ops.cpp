// The operations on names: lookup, listing, create, mkdir, unlink, rmdir and rename.
#include "drivers/fat/fat_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
// Names are resolved and changed under mu_, held for the whole of each public operation, and the
// changes go into the cached folder bytes for a later write-back. A parent's number becomes a
// folder node, the name's key finds an entry, and node_for turns that into a node whose lookups
// count covers what was handed out. create and mkdir share new_entry_locked, add_entry and
// added_node; unlink and rmdir share remove_node. Room on the volume is made before the first
// change, so that no write-back falls between two halves of an edit.
struct timespec now()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}
}  // namespace

int C_FAT_VOLUME::lookup(uint64_t parent, const std::string& name, S_FAT_ATTR& attr, bool* exact)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    int r = 0;
    S_NODE* dir = dir_node(parent, r);
    if (dir == nullptr)
        return r;
    std::u16string u;
    if (!fat_utf8_to_utf16(name, u))
        return -ENOENT;
    if (u.size() > 255)
        return -ENAMETOOLONG;
    const S_DIRENT* e = find(*dir, fat_name_key(u));
    if (e == nullptr)
        return -ENOENT;
    // Entries are found by key, which can match a name stored with another spelling; exact tells
    // the caller whether the two are identical.
    if (exact != nullptr)
        *exact = shown_name(*dir->dir, *e) == u;
    S_NODE& n = node_for(*dir, *e);
    ++n.lookups;
    fill_attr(n, attr);
    return 0;
}

// from is the slot to go on at, and fill gets the entry's slot plus one as the next such value.
// After slot 7 the listing resumes at 8; if the next entry is by then at 12, lower_bound lands
// there, so removals between calls do no harm. This needs entries sorted by slot.
int C_FAT_VOLUME::readdir(uint64_t ino, uint64_t from, const F_FILL& fill)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    int r = 0;
    S_NODE* dir = dir_node(ino, r);
    if (dir == nullptr)
        return r;
    parse_dir(*dir->dir);
    // fill never comes back into the volume, so the entries stay as they are meanwhile.
    const S_DIR& d = *dir->dir;
    auto at = std::lower_bound(d.entries.begin(), d.entries.end(), from,
                               [](const S_DIRENT& x, uint64_t slot) { return x.slot < slot; });
    for (; at != d.entries.end(); ++at) {
        const S_DIRENT& e = *at;
        S_FAT_ATTR a;
        auto it = located_.find({dir->ino, e.slot});
        if (it != located_.end()) {
            fill_attr(*nodes_.at(it->second), a);
        } else {
            // A passing node serves just to fill the attributes, so that listing a large folder
            // leaves no nodes behind that nobody looked up.
            S_NODE tmp;
            tmp.entry = fat_unpack_entry(&d.bytes[static_cast<size_t>(e.slot) * 32], geometry_.type);
            tmp.is_dir = (tmp.entry.attr & fat_dirent::attr_directory) != 0;
            fill_attr(tmp, a);
            a.ino = 0;  // no inode until looked up
        }
        if (!fill(fat_utf16_to_utf8(shown_name(d, e)), a, static_cast<uint64_t>(e.slot) + 1))
            break;
    }
    return 0;
}

// Runs with mu_ held. On success dir, u and e are ready for add_entry, which does not itself check
// for a name already there.
int C_FAT_VOLUME::new_entry_locked(uint64_t parent, const std::string& name, uint32_t mode, uint8_t kind,
                                   S_NODE*& dir, std::u16string& u, S_FAT_SHORT_ENTRY& e)
{
    if (closed_)
        return -EIO;
    if (read_only_)
        return -EROFS;
    int r = 0;
    dir = dir_node(parent, r);
    if (dir == nullptr)
        return r;
    if ((r = parse_name(name, u)) != 0)
        return r;
    if (find(*dir, fat_name_key(u)) != nullptr)
        return -EEXIST;
    // Room for the folder to grow (and for a new folder's cluster) before anything changes.
    if ((r = make_room_locked(entry_growth_clusters() + (kind == fat_dirent::attr_directory ? 1 : 0))) != 0)
        return r;
    // A mode without a single write bit makes the entry read-only: 0444 sets the attribute, while
    // 0644 has 0200 left after the mask and does not.
    e.attr = static_cast<uint8_t>(kind | ((mode & 0222) == 0 ? fat_dirent::attr_read_only : 0));
    S_FAT_STAMP s = fat_stamp_from_time(now());
    e.crt_date = e.wrt_date = e.acc_date = s.date;
    e.crt_time = e.wrt_time = s.time;
    e.crt_tenth = s.tenth;
    return 0;
}

// Finds the entry that add_entry has just put at slot, by binary search over the slot order, and
// gives its node, or nullptr if the list does not hold it.
C_FAT_VOLUME::S_NODE* C_FAT_VOLUME::added_node(S_NODE& dir, uint32_t slot)
{
    S_DIR& d = *dir.dir;
    parse_dir(d);
    auto at = std::lower_bound(d.entries.begin(), d.entries.end(), slot,
                               [](const S_DIRENT& x, uint32_t s) { return x.slot < s; });
    return at != d.entries.end() && at->slot == slot ? &node_for(dir, *at) : nullptr;
}

int C_FAT_VOLUME::create(uint64_t parent, const std::string& name, uint32_t mode, S_FAT_ATTR& attr)
{
    std::lock_guard<std::mutex> g(mu_);
    S_NODE* dir = nullptr;
    std::u16string u;
    S_FAT_SHORT_ENTRY e;
    int r = new_entry_locked(parent, name, mode, fat_dirent::attr_archive, dir, u, e);
    if (r != 0)
        return r;
    uint32_t first = 0, slot = 0;
    if ((r = add_entry(*dir, u, e, first, slot)) != 0)
        return r;
    S_NODE* n = added_node(*dir, slot);
    if (n == nullptr)
        return -EIO;
    ++n->lookups;
    fill_attr(*n, attr);
    return 0;
}

int C_FAT_VOLUME::mkdir(uint64_t parent, const std::string& name, uint32_t mode, S_FAT_ATTR& attr)
{
    std::lock_guard<std::mutex> g(mu_);
    S_NODE* dir = nullptr;
    std::u16string u;
    S_FAT_SHORT_ENTRY e;
    int r = new_entry_locked(parent, name, mode, fat_dirent::attr_directory, dir, u, e);
    if (r != 0)
        return r;
    std::vector<uint32_t> cl;
    // The cluster comes before the entry because the entry has to carry its number; if the entry
    // then does not fit, the cluster is released again.
    if ((r = allocate_locked(1, 0, cl)) != 0)
        return r;
    e.first_cluster = cl[0];
    uint32_t first = 0, slot = 0;
    if ((r = add_entry(*dir, u, e, first, slot)) != 0) {
        table_.release(cl);
        return r;
    }
    S_NODE* added = added_node(*dir, slot);
    if (added == nullptr)
        return -EIO;
    S_NODE& n = *added;
    // The new folder's cluster: "." and "..", the rest zero, all written at the next commit.
    auto d = std::make_unique<S_DIR>();
    d->bytes.assign(geometry_.cluster_bytes, 0);
    // Each sector starts dirty, zeros included, because the cluster still holds old data on the
    // device that must not be read as entries.
    d->dirty.assign(geometry_.sectors_per_cluster, 1);
    d->dirty_any = true;
    S_FAT_SHORT_ENTRY dot = e;
    dot.attr = fat_dirent::attr_directory;
    std::memcpy(dot.name.data(), ".          ", 11);
    fat_pack_entry(dot, geometry_.type, &d->bytes[0]);
    S_FAT_SHORT_ENTRY dotdot = dot;
    std::memcpy(dotdot.name.data(), "..         ", 11);
    // A ".." that leads to the root holds 0, on FAT32 too, where the root has a cluster number of
    // its own.
    dotdot.first_cluster = dir->ino == root_ino ? 0 : dir->entry.first_cluster;
    fat_pack_entry(dotdot, geometry_.type, &d->bytes[32]);
    n.clusters = cl;
    n.chain_loaded = true;
    n.dir = std::move(d);
    dir_clusters_[cl[0]] = n.ino;
    dirty_dirs_.insert(n.ino);
    ++n.lookups;
    fill_attr(n, attr);
    return 0;
}

// Serves unlink and rmdir: with want_dir false a folder gives -EISDIR, with want_dir true a file
// gives -ENOTDIR. The node may be gone once this returns.
int C_FAT_VOLUME::remove_node(S_NODE& dir, const std::string& name, bool want_dir)
{
    std::u16string u;
    if (!fat_utf8_to_utf16(name, u))
        return -ENOENT;
    const S_DIRENT* e = find(dir, fat_name_key(u));
    if (e == nullptr)
        return -ENOENT;
    S_NODE& n = node_for(dir, *e);
    int r = want_dir && !n.is_dir ? -ENOTDIR : !want_dir && n.is_dir ? -EISDIR : 0;
    // load_dir is called ahead of dir_empty so that a read error is reported as itself; dir_empty
    // alone would turn it into -ENOTEMPTY.
    if (r == 0 && want_dir && (r = load_dir(n)) == 0 && !dir_empty(n))
        r = -ENOTEMPTY;
    if (r != 0) {
        maybe_drop(n);  // made for this call alone, where the kernel held none
        return r;
    }
    remove_entry(dir, n.first_slot, n.slot);
    // The slot can be taken by a new entry at once, and node_for would hand out this node for it
    // if the pair stayed.
    located_.erase({dir.ino, n.slot});
    n.unlinked = true;
    n.parent = 0;
    if (n.is_dir) {
        // The folder's cache must never be written into clusters that are free again.
        dirty_dirs_.erase(n.ino);
        dir_clusters_.erase(n.entry.first_cluster);
        // Otherwise a new folder that gets the same first cluster could be given this one's
        // number.
        folder_inos_.erase(n.entry.first_cluster);
        n.dir.reset();
    }
    // A file still open keeps its clusters, so that its readers and writers can go on after the
    // name is gone.
    if (n.opens == 0)
        free_node_clusters(n);
    maybe_drop(n);
    return 0;
}

int C_FAT_VOLUME::unlink(uint64_t parent, const std::string& name)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    if (read_only_)
        return -EROFS;
    int r = 0;
    S_NODE* dir = dir_node(parent, r);
    if (dir == nullptr)
        return r;
    return remove_node(*dir, name, false);
}

int C_FAT_VOLUME::rmdir(uint64_t parent, const std::string& name)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    if (read_only_)
        return -EROFS;
    int r = 0;
    S_NODE* dir = dir_node(parent, r);
    if (dir == nullptr)
        return r;
    return remove_node(*dir, name, true);
}

int C_FAT_VOLUME::rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
                         unsigned flags)
{
    constexpr unsigned noreplace = 1, exchange = 2;  // RENAME_NOREPLACE, RENAME_EXCHANGE
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    // An exchange is recognised but refused like an unknown bit: flags 1 passes, while 2, 3 and 4
    // give -EINVAL.
    if ((flags & exchange) != 0 || (flags & ~(noreplace | exchange)) != 0)
        return -EINVAL;
    if (read_only_)
        return -EROFS;
    // Numbers are kept rather than pointers, with 0 for none. Both can name the same node when
    // just the spelling changes, and the second search then finds nothing if the first pass
    // dropped it.
    uint64_t touched[2] = {0, 0};
    const int r = rename_locked(parent, name, new_parent, new_name, (flags & noreplace) != 0, touched);
    // Nodes made for this call alone, where the kernel held none, go again.
    for (uint64_t ino : touched)
        if (S_NODE* n = ino != 0 ? node(ino) : nullptr)
            maybe_drop(*n);
    return r;
}

int C_FAT_VOLUME::rename_locked(uint64_t parent, const std::string& name, uint64_t new_parent,
                                const std::string& new_name, bool noreplace, uint64_t (&touched)[2])
{
    int r = 0;
    S_NODE* from = dir_node(parent, r);
    if (from == nullptr)
        return r;
    S_NODE* to = dir_node(new_parent, r);
    if (to == nullptr)
        return r;
    // A write-back halfway through, with the old entry out and the new one not in yet,
    // would lose the file: room for the new entry is made first.
    if ((r = make_room_locked(entry_growth_clusters())) != 0)
        return r;
    std::u16string su, du;
    if (!fat_utf8_to_utf16(name, su))
        return -ENOENT;
    if ((r = parse_name(new_name, du)) != 0)
        return r;
    const S_DIRENT* se = find(*from, fat_name_key(su));
    if (se == nullptr)
        return -ENOENT;
    S_NODE& src = node_for(*from, *se);
    touched[0] = src.ino;
    // The climb starts at the target folder itself. Moving a into a/b visits b, then a, which is
    // the source, and gives -EINVAL. It ends at a parent number of 0.
    if (src.is_dir) {
        // Not into itself or below itself.
        for (S_NODE* p = to; p != nullptr; p = p->parent != 0 ? node(p->parent) : nullptr)
            if (p->ino == src.ino)
                return -EINVAL;
    }
    const S_DIRENT* de = find(*to, fat_name_key(du));
    S_NODE* dst = de != nullptr ? &node_for(*to, *de) : nullptr;
    touched[1] = dst != nullptr ? dst->ino : 0;
    if (dst == &src) {
        // The same entry: only the spelling changes (or nothing).
        if (shown_name(*to->dir, *de) == du)
            return 0;
        // With dst cleared, the entry is not taken for a file to be replaced, so noreplace does
        // not refuse a change of spelling.
        dst = nullptr;
    }
    if (dst != nullptr) {
        if (noreplace)
            return -EEXIST;
        if (src.is_dir && !dst->is_dir)
            return -ENOTDIR;
        if (!src.is_dir && dst->is_dir)
            return -EISDIR;
        if (dst->is_dir && !dir_empty(*dst))
            return -ENOTEMPTY;
    }
    // A folder that moves to another parent gets a new "..": its cluster is read now, so
    // that a read error fails the rename before anything has changed.
    if (src.is_dir && from != to && (r = load_dir(src)) != 0)
        return r;
    // Both old entries come out first so that the new one may take their slots and short
    // names, and both go back as they were should it still not fit (a full fixed root, a
    // folder that cannot grow). The replaced file is given up only once the new entry is
    // in.
    auto take_out = [this](S_NODE& dir, const S_NODE& n) {
        // The bytes are copied before remove_entry marks the slots. An entry from first_slot 4 to
        // slot 6 gives 96 bytes from offset 128. The node keeps its slot numbers, which put_back
        // needs.
        auto at = dir.dir->bytes.begin() + static_cast<long>(n.first_slot) * 32;
        std::vector<uint8_t> saved(at, at + static_cast<long>(n.slot - n.first_slot + 1) * 32);
        remove_entry(dir, n.first_slot, n.slot);
        located_.erase({dir.ino, n.slot});
        return saved;
    };
    auto put_back = [this](S_NODE& dir, const S_NODE& n, const std::vector<uint8_t>& saved) {
        std::memcpy(&dir.dir->bytes[static_cast<size_t>(n.first_slot) * 32], saved.data(), saved.size());
        mark_dir(dir, static_cast<size_t>(n.first_slot) * 32, saved.size());
        // The bytes were restored behind the index's back, so the next parse_dir has to build it
        // anew.
        dir.dir->parsed = false;
        located_[{dir.ino, n.slot}] = n.ino;
    };
    std::vector<uint8_t> src_saved = take_out(*from, src), dst_saved;
    if (dst != nullptr)
        dst_saved = take_out(*to, *dst);
    // Size, first cluster, attributes and times move along unchanged; add_entry replaces the name
    // fields in this copy, and src.entry stays intact in case it fails.
    S_FAT_SHORT_ENTRY e = src.entry;
    uint32_t first = 0, slot = 0;
    if ((r = add_entry(*to, du, e, first, slot)) != 0) {
        if (dst != nullptr)
            put_back(*to, *dst, dst_saved);
        put_back(*from, src, src_saved);
        return r;
    }
    if (dst != nullptr) {
        S_NODE& d = *dst;
        // The replaced node is detached as in remove_node, but dropping it is left to rename,
        // which finds it through touched.
        d.unlinked = true;
        d.parent = 0;
        if (d.is_dir) {
            dirty_dirs_.erase(d.ino);
            dir_clusters_.erase(d.entry.first_cluster);
            folder_inos_.erase(d.entry.first_cluster);
            d.dir.reset();
        }
        if (d.opens == 0)
            free_node_clusters(d);
    }
    // The node keeps its number and moves to the new slot, so open files go on working and
    // store_entry writes to the right place.
    src.entry = e;
    src.parent = to->ino;
    src.first_slot = first;
    src.slot = slot;
    located_[{to->ino, slot}] = src.ino;
    if (src.is_dir && from != to) {
        uint8_t* dd = &src.dir->bytes[32];
        // The second entry is changed just when it really is "..", so a folder laid out
        // differently keeps its bytes.
        if (src.dir->bytes.size() >= 64 && std::memcmp(dd, "..         ", 11) == 0) {
            // The number is split into two 16-bit halves: cluster 0x00012345 is stored as 0x2345
            // low and 0x0001 high. On FAT12 and FAT16 the high half is 0.
            uint32_t pc = to->ino == root_ino ? 0 : to->entry.first_cluster;
            fat_put16(dd + fat_dirent::cluster_lo, static_cast<uint16_t>(pc));
            fat_put16(dd + fat_dirent::cluster_hi,
                      geometry_.type == E_FAT_TYPE::FAT32 ? static_cast<uint16_t>(pc >> 16) : 0);
            mark_dir(src, 32, 32);
        }
    }
    return 0;
}
