// Mounting, the inode table, attributes, write-back of metadata, the background flusher
// and the orderly close with the clean bit.
#include "drivers/fat/fat_volume.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <malloc.h>
#include <sys/stat.h>

// Runs a mounted FAT volume: it loads the geometry, the table and the root folder, keeps a table
// of inodes, and writes changed metadata back. One mutex, mu_, guards the state; methods ending in
// _locked expect it to be held, and most public calls take it themselves. Changes collect in
// memory and reach the device through commit_locked and flush_locked, driven by a background
// thread, by fsync and sync_all, or by a shortage of clusters. Writes are ordered so that file
// data comes before the metadata pointing at it, and released clusters become usable only after a
// flush. shutdown stops the thread, writes what is left and, if all went well, restores the clean
// mark.
C_FAT_VOLUME::C_FAT_VOLUME(C_FAT_DEVICE& device, bool read_only) : device_(device), read_only_(read_only) {}

// out is set only on success. After a failed load the object is marked closed, so its destructor's
// shutdown returns before writing anything.
int C_FAT_VOLUME::mount(C_FAT_DEVICE& device, bool read_only, std::unique_ptr<C_FAT_VOLUME>& out,
                        std::string* why)
{
    std::unique_ptr<C_FAT_VOLUME> v(new C_FAT_VOLUME(device, read_only));
    std::string reason;
    int r = v->load(reason);
    if (r != 0) {
        v->closed_ = true;  // nothing to write back
        if (why)
            *why = reason;
        return r;
    }
    out = std::move(v);
    return 0;
}

// False also covers a device that is too small, cannot be read or holds no FAT volume, so it does
// not prove that the volume is clean.
bool C_FAT_VOLUME::fat_volume_is_dirty(C_FAT_DEVICE& device)
{
    if (device.size_bytes() < 512)
        return false;
    std::vector<uint8_t> boot(512);
    if (device.read(0, boot.size(), boot.data()) != 0)
        return false;
    S_FAT_GEOMETRY g;
    std::string why;
    if (!fat_parse_boot(boot.data(), boot.size(), device.size_bytes(), g, why))
        return false;
    bool clean = true;
    if (C_FAT_TABLE::read_clean_bit(device, g, clean) != 0)
        return false;
    return !clean;
}

int C_FAT_VOLUME::load(std::string& why)
{
    uint64_t dev_size = device_.size_bytes();
    if (dev_size < 512) {
        why = "device too small";
        return -EINVAL;
    }
    std::vector<uint8_t> boot(512);
    int r = device_.read(0, boot.size(), boot.data());
    if (r != 0) {
        why = "cannot read the boot sector";
        return r;
    }
    if (!fat_parse_boot(boot.data(), boot.size(), dev_size, geometry_, why))
        return -EINVAL;
    r = table_.load(device_, geometry_, why);
    if (r != 0)
        return r;
    // Before anything may free or write a cluster that another entry still holds.
    if (!read_only_ && !check_chains(damage_))
        read_only_ = true;

    auto root = std::make_unique<S_NODE>();
    root->ino = root_ino;
    root->is_dir = true;
    root->entry.attr = fat_dirent::attr_directory;
    // On FAT12 and FAT16 the root folder lies in a fixed area outside the clusters, so it has no
    // first cluster.
    root->entry.first_cluster = geometry_.type == E_FAT_TYPE::FAT32 ? geometry_.root_cluster : 0;
    // forget leaves the root alone and maybe_drop stops at it, so this node lives as long as the
    // volume.
    root->lookups = 1;
    S_NODE& rn = *root;
    nodes_[root_ino] = std::move(root);
    r = load_dir(rn);
    if (r != 0) {
        why = "cannot read the root folder";
        return r;
    }

    // Read before the bit is cleared below. A volume that was already marked dirty must not be
    // declared clean by an ordinary close.
    clean_at_mount_ = table_.clean_bit();
    if (!read_only_) {
        // Marked in use on the disk before anything else is written.
        if (table_.has_clean_bit()) {
            table_.set_clean_bit(false);
            r = table_.write_out(device_);
            if (r == 0)
                r = device_.flush();
            if (r != 0) {
                why = "cannot mark the volume in use";
                return r;
            }
        }
        // Started last: no error return follows it, and everything above runs without the lock
        // because no second thread exists yet.
        flusher_ = std::thread([this] { flusher(); });
    }
    return 0;
}

C_FAT_VOLUME::~C_FAT_VOLUME()
{
    shutdown(false);
}

// May be called more than once, as the destructor does after an explicit call: the second time
// there is no thread to join and closed_ ends it.
void C_FAT_VOLUME::shutdown(bool /*force*/)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        flusher_stop_ = true;
    }
    flusher_cv_.notify_all();
    // Joined without holding mu_, which the flusher needs in order to wake up and see the stop
    // flag.
    if (flusher_.joinable())
        flusher_.join();
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return;
    if (!read_only_) {
        // Files unlinked while open are gone once nothing can reach them.
        for (auto& [ino, n] : nodes_)
            if (n->unlinked)
                free_node_clusters(*n);
        int r = commit_locked();
        if (r == 0)
            r = device_.flush();
        // The clean mark goes out only after everything else is flushed. After an error, or a
        // crash before this point, the volume stays marked in use and the next mount can tell.
        if (r == 0 && clean_at_mount_ && table_.has_clean_bit()) {
            table_.set_clean_bit(true);
            r = table_.write_out(device_);
            if (r == 0)
                device_.flush();
        }
    }
    // No read outlives the volume at the device.
    std::unique_lock<std::shared_mutex> drained(readers_);
    // Set even when writing back failed, so a later call does not try again.
    closed_ = true;
}

bool C_FAT_VOLUME::closed() const
{
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
}

size_t C_FAT_VOLUME::open_count() const
{
    std::lock_guard<std::mutex> g(mu_);
    return open_handles_;
}

std::vector<uint64_t> C_FAT_VOLUME::looked_up_inodes() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint64_t> out;
    for (const auto& [ino, n] : nodes_)
        if (n->lookups != 0)
            out.push_back(ino);
    return out;
}

std::vector<std::string> C_FAT_VOLUME::open_file_paths()
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    std::string path;
    for (const auto& [ino, n] : nodes_)
        if (!n->is_dir && !n->unlinked && n->opens != 0 && path_of(*n, path))
            out.push_back(path);
    return out;
}

// The name comes from the parent's entry at the node's slot. The root, an unlinked node and a node
// whose parent folder is not loaded all give false.
bool C_FAT_VOLUME::name_of(uint64_t ino, uint64_t& parent, std::string& name)
{
    std::lock_guard<std::mutex> g(mu_);
    const S_NODE* n = node(ino);
    S_NODE* dir = n != nullptr && n->parent != 0 && !n->unlinked ? node(n->parent) : nullptr;
    if (dir == nullptr || !dir->dir)
        return false;
    parse_dir(*dir->dir);
    const S_DIRENT* e = entry_at(*dir->dir, n->slot);
    if (e == nullptr)
        return false;
    parent = dir->ino;
    name = fat_utf16_to_utf8(shown_name(*dir->dir, *e));
    return true;
}

// Climbs from the node to the root and puts each name in front: "/y" first, then "/x/y". The root
// itself gives an empty path. On false, path may hold only the lower part.
bool C_FAT_VOLUME::path_of(const S_NODE& n, std::string& path)
{
    path.clear();
    for (const S_NODE* p = &n; p->ino != root_ino;) {
        S_NODE* dir = p->parent != 0 ? node(p->parent) : nullptr;
        if (dir == nullptr || !dir->dir)
            return false;
        parse_dir(*dir->dir);
        const S_DIRENT* e = entry_at(*dir->dir, p->slot);
        if (e == nullptr)
            return false;
        path.insert(0, "/" + fat_utf16_to_utf8(shown_name(*dir->dir, *e)));
        p = dir;
    }
    return true;
}

// Holds mu_ except while waiting. A wake-up before the two seconds are over merely flushes early.
// The result of the flush is dropped, but sectors and folders that failed to write stay marked
// dirty for the next round.
void C_FAT_VOLUME::flusher()
{
    std::unique_lock<std::mutex> lk(mu_);
    while (!flusher_stop_) {
        flusher_cv_.wait_for(lk, std::chrono::seconds(2));
        if (flusher_stop_ || closed_)
            break;
        // File data may wait in the device's cache too.
        if (table_.dirty() || !dirty_dirs_.empty() || data_written_)
            flush_locked();
        drop_written_locked();
    }
}

// Writes the FAT first and then the changed folders, but does not flush them; flush_locked does
// that. With no metadata dirty it returns at once and leaves data_written_ set for the caller's
// flush.
int C_FAT_VOLUME::commit_locked()
{
    if (read_only_)
        return 0;
    if (!table_.dirty() && dirty_dirs_.empty())
        return 0;
    // File data reaches stable storage before the FAT and entries that point at it.
    if (data_written_) {
        int r = device_.flush();
        if (r != 0)
            return r;
        data_written_ = false;
    }
    int r = table_.write_out(device_);
    if (r != 0)
        return r;
    // Each folder leaves the set only after it was written, so an error keeps it and the remaining
    // ones for the next attempt. An inode that is gone or has no loaded folder is just taken off.
    while (!dirty_dirs_.empty()) {
        uint64_t ino = *dirty_dirs_.begin();
        S_NODE* n = node(ino);
        if (n != nullptr && n->dir) {
            r = write_dir(*n);
            if (r != 0)
                return r;
        }
        dirty_dirs_.erase(ino);
    }
    return 0;
}

// The only place that settles released clusters. If the commit or the flush fails they go on
// waiting, since the disk may still assign them to their old files.
int C_FAT_VOLUME::flush_locked()
{
    int r = commit_locked();
    if (r != 0)
        return r;
    r = device_.flush();
    if (r == 0) {
        data_written_ = false;
        if (table_.waiting_count() != 0) {
            // A read that found its clusters before they were released may still be at the
            // device: it ends before any of them can take another file's data.
            std::unique_lock<std::shared_mutex> drained(readers_);
            table_.settle();
        }
    }
    return r;
}

// Flushes only when that can help. Wanting 10 with 4 usable and 8 waiting, a flush makes 12
// usable. A return of 0 does not promise enough room; the allocation itself reports -ENOSPC.
int C_FAT_VOLUME::make_room_locked(uint32_t count)
{
    if (table_.usable_count() >= count || table_.waiting_count() == 0)
        return 0;
    return flush_locked();
}

int C_FAT_VOLUME::allocate_locked(uint32_t count, uint32_t near, std::vector<uint32_t>& out)
{
    int r = make_room_locked(count);
    return r != 0 ? r : table_.allocate(count, near, out);
}

// The most clusters a folder may need for one more name: 20 long slots and the short one make 21 *
// 32 = 672 bytes, which is two clusters of 512 bytes or one of 4096.
uint32_t C_FAT_VOLUME::entry_growth_clusters() const
{
    // A long name of 255 UTF-16 units at 13 a slot, and the short entry.
    constexpr uint32_t max_slots = (255 + 12) / 13 + 1;
    return (max_slots * 32 + geometry_.cluster_bytes - 1) / geometry_.cluster_bytes;
}

// Flushes the whole volume, since the FAT and folders are shared by all files; ino is only checked
// for existence.
int C_FAT_VOLUME::fsync(uint64_t ino)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    if (node(ino) == nullptr)
        return -ENOENT;
    if (read_only_)
        return 0;
    const int r = flush_locked();
    drop_written_locked();
    return r;
}

int C_FAT_VOLUME::sync_all()
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    if (read_only_)
        return 0;
    const int r = flush_locked();
    drop_written_locked();
    return r;
}

// The node stays owned by nodes_, so the pointer is good only until that entry is erased and only
// under mu_.
C_FAT_VOLUME::S_NODE* C_FAT_VOLUME::node(uint64_t ino)
{
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : it->second.get();
}

// Reads the folder in if needed, so a lookup of a folder can fail with a device error. err is set
// on every path, to 0 on success.
C_FAT_VOLUME::S_NODE* C_FAT_VOLUME::dir_node(uint64_t ino, int& err)
{
    S_NODE* n = node(ino);
    if (n == nullptr || n->unlinked) {
        err = -ENOENT;
        return nullptr;
    }
    if (!n->is_dir) {
        err = -ENOTDIR;
        return nullptr;
    }
    err = load_dir(*n);
    return err == 0 ? n : nullptr;
}

void C_FAT_VOLUME::fill_attr(const S_NODE& n, S_FAT_ATTR& a) const
{
    const auto& e = n.entry;
    a = S_FAT_ATTR{};
    a.ino = n.ino;
    a.is_dir = n.is_dir;
    a.attributes = e.attr;
    // FAT has a single read-only attribute, so the write bits are either all present or all
    // absent.
    const uint32_t bits = (e.attr & fat_dirent::attr_read_only) != 0 ? 0555 : 0777;
    if (n.is_dir) {
        a.mode = S_IFDIR | bits;
        a.nlink = 2;
        a.size = 0;
    } else {
        a.mode = S_IFREG | bits;
        a.nlink = n.unlinked ? 0 : 1;
        a.size = e.size;
        uint64_t cb = geometry_.cluster_bytes;
        // Counted in units of 512 bytes but rounded up to whole clusters: 5000 bytes in clusters
        // of 4096 take 2 * 8 = 16.
        a.blocks = (a.size + cb - 1) / cb * (cb / 512);
    }
    if (n.ino != root_ino) {
        a.mtime = fat_time_from_stamp(e.wrt_date, e.wrt_time);
        // FAT keeps only a day for the last access. A zero date means none was recorded, and the
        // write time stands in.
        a.atime = e.acc_date != 0 ? fat_time_from_stamp(e.acc_date, 0) : a.mtime;
        a.crtime = fat_time_from_stamp(e.crt_date, e.crt_time, e.crt_tenth);
        a.ctime = a.mtime;
    }
}

int C_FAT_VOLUME::getattr(uint64_t ino, S_FAT_ATTR& attr)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    S_NODE* n = node(ino);
    if (n == nullptr)
        return -ENOENT;
    fill_attr(*n, attr);
    return 0;
}

int C_FAT_VOLUME::setattr(uint64_t ino, const S_FAT_SETATTR& c, S_FAT_ATTR& attr)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    S_NODE* n = node(ino);
    if (n == nullptr)
        return -ENOENT;
    if (read_only_)
        return -EROFS;
    if (n->ino == root_ino && (c.set_mode || c.set_atime || c.set_mtime || c.set_size))
        return c.set_size ? -EISDIR : 0;  // the root has no entry to keep these in
    // The size goes first because it is the step that can fail; an error then leaves the mode and
    // times untouched.
    if (c.set_size) {
        if (n->is_dir)
            return -EISDIR;
        int r = truncate_locked(*n, c.size);
        if (r != 0)
            return r;
    }
    if (c.set_mode) {
        // Only the write bits matter: 0444 sets the read-only attribute, while 0644 or even 0200
        // clears it.
        if ((c.mode & 0222) == 0)
            n->entry.attr |= fat_dirent::attr_read_only;
        else
            n->entry.attr &= static_cast<uint8_t>(~fat_dirent::attr_read_only);
    }
    if (c.set_mtime) {
        S_FAT_STAMP s = fat_stamp_from_time(c.mtime);
        n->entry.wrt_date = s.date;
        n->entry.wrt_time = s.time;
    }
    if (c.set_atime)
        n->entry.acc_date = fat_stamp_from_time(c.atime).date;
    store_entry(*n);
    // Filled from the entry and not from the request, so the caller sees the times at the
    // precision the entry can hold.
    fill_attr(*n, attr);
    return 0;
}

int C_FAT_VOLUME::statfs(S_FAT_STATFS& out)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    out.cluster_bytes = geometry_.cluster_bytes;
    out.clusters = geometry_.cluster_count;
    // Clusters still waiting count as free here, because allocate_locked can flush to make them
    // usable.
    out.free_clusters = table_.free_count();
    out.name_max = 255;
    return 0;
}

// Gives back count lookups and drops the node if nothing else holds it.
void C_FAT_VOLUME::forget(uint64_t ino, uint64_t count)
{
    bool trim = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        S_NODE* n = node(ino);
        if (n == nullptr || ino == root_ino)
            return;
        // Clamped at zero: the counter is unsigned, and a count larger than what is held would
        // wrap to a huge value and keep the node for good.
        n->lookups = count > n->lookups ? 0 : n->lookups - count;
        maybe_drop(*n);
        // Nodes are small and come from every serving thread's heap, which keeps what is
        // freed: once at least as many went as are left, the heaps give it back.
        if (dropped_since_trim_ >= 4096 && dropped_since_trim_ >= nodes_.size()) {
            dropped_since_trim_ = 0;
            trim = true;
        }
    }
    // Done after mu_ is released, so that other calls do not wait for the heap to be trimmed.
    if (trim)
        ::malloc_trim(0);
}

// Resets the first cluster, so a second call for the same node releases nothing; release and
// maybe_drop may both come here. If the chain cannot be loaded, its clusters stay allocated.
void C_FAT_VOLUME::free_node_clusters(S_NODE& n)
{
    if (closed_ || read_only_)
        return;
    if (n.entry.first_cluster != 0 && load_chain(n) == 0)
        table_.release(n.clusters);
    n.clusters.clear();
    n.entry.first_cluster = 0;
    n.entry.size = 0;
}

void C_FAT_VOLUME::drop_written_locked()
{
    std::set<uint64_t> waiting;
    // Works on a swapped-out copy, because maybe_drop puts a folder that is still dirty back into
    // the member set during the loop. Inodes that went in the meantime are skipped by the lookup.
    waiting.swap(written_then_dropped_);
    for (uint64_t ino : waiting)
        if (S_NODE* n = node(ino))
            maybe_drop(*n);
}

bool C_FAT_VOLUME::has_children(uint64_t ino) const
{
    // Keys are ordered by parent and then slot, so the first key not below {ino, 0} belongs to
    // this folder if it has any known child.
    auto it = located_.lower_bound({ino, 0});
    return it != located_.end() && it->first.first == ino;
}

// May free first and several folders above it, so callers must not use the node afterwards.
void C_FAT_VOLUME::maybe_drop(S_NODE& first)
{
    // A folder goes with the last of what the kernel held in it, so each step may free the
    // folder above.
    for (S_NODE* n = &first; n != nullptr;) {
        // A node stays while the kernel still knows it or a handle is open, even after it was
        // unlinked.
        if (n->ino == root_ino || n->lookups != 0 || n->opens != 0)
            return;
        if (n->unlinked) {
            free_node_clusters(*n);
            nodes_.erase(n->ino);
            return;
        }
        if (n->is_dir) {
            // Its cache goes with it: it is read again when asked for. One with changes
            // not yet written goes once they are (drop_written_locked).
            if (has_children(n->ino))
                return;
            if (dirty_dirs_.count(n->ino) != 0) {
                written_then_dropped_.insert(n->ino);
                return;
            }
            auto loaded = dir_clusters_.find(n->entry.first_cluster);
            // The entry may by now belong to another inode, so it is removed only when it names
            // this one.
            if (loaded != dir_clusters_.end() && loaded->second == n->ino)
                dir_clusters_.erase(loaded);
        }
        // Saved before the erase below destroys the node.
        const uint64_t parent = n->parent;
        // Removing this key is what lets has_children turn false for the parent, so the next step
        // of the loop can drop it.
        located_.erase({n->parent, n->slot});
        nodes_.erase(n->ino);
        ++dropped_since_trim_;
        n = parent != 0 ? node(parent) : nullptr;
    }
}

// The truncation comes before the counters, so a failed open leaves nothing to release. Each
// successful open needs one release. truncate has no effect on a folder.
int C_FAT_VOLUME::open(uint64_t ino, bool truncate)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    S_NODE* n = node(ino);
    if (n == nullptr)
        return -ENOENT;
    if (truncate && !n->is_dir) {
        if (read_only_)
            return -EROFS;
        int r = truncate_locked(*n, 0);
        if (r != 0)
            return r;
    }
    ++n->opens;
    ++open_handles_;
    return 0;
}

// Works after the volume is closed too, so late handles can still be given back;
// free_node_clusters then does nothing.
int C_FAT_VOLUME::release(uint64_t ino)
{
    std::lock_guard<std::mutex> g(mu_);
    S_NODE* n = node(ino);
    if (n == nullptr || n->opens == 0)
        return -ENOENT;
    --n->opens;
    --open_handles_;
    // The space of an unlinked file is released with its last handle, even if the kernel still
    // holds lookups that keep the node itself.
    if (n->unlinked && n->opens == 0)
        free_node_clusters(*n);
    maybe_drop(*n);
    return 0;
}

// Walks the path one part at a time from the root. Empty parts are skipped, so "/a//b/" looks up a
// and then b, and "" or "/" gives the root. getattr takes mu_, so callers must not hold it.
int C_FAT_VOLUME::lookup_path(const std::string& path, S_FAT_ATTR& attr)
{
    uint64_t ino = root_ino;
    int r = getattr(ino, attr);
    size_t i = 0;
    while (r == 0 && i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i) {
            r = lookup(ino, path.substr(i, j - i), attr);
            ino = attr.ino;
        }
        i = j + 1;
    }
    return r;
}
