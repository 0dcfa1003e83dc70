// File data: cluster chains loaded and checked once per file, reads and writes at any
// offset turned into as few device calls as the chain allows (one per contiguous run),
// zero-filled gaps, truncation in both directions and the 4 GiB limit.
#include "drivers/fat/fat_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
constexpr uint64_t unit = 512;  // the device's transfer granule
}

int C_FAT_VOLUME::load_chain(S_NODE& n)
{
    if (n.chain_loaded)
        return 0;
    n.clusters.clear();
    if (n.entry.first_cluster != 0) {
        int r = table_.chain(n.entry.first_cluster, n.clusters, geometry_.cluster_count);
        if (r != 0)
            return r;
    }
    if (!n.is_dir) {
        uint64_t need = (static_cast<uint64_t>(n.entry.size) + geometry_.cluster_bytes - 1) / geometry_.cluster_bytes;
        if (n.clusters.size() < need)
            return -EIO;  // the size claims more than the chain holds
    }
    n.chain_loaded = true;
    return 0;
}

int C_FAT_VOLUME::grow_chain(S_NODE& n, uint32_t total)
{
    if (total <= n.clusters.size())
        return 0;
    std::vector<uint32_t> fresh;
    uint32_t near = n.clusters.empty() ? 0 : n.clusters.back() + 1;
    int r = allocate_locked(total - static_cast<uint32_t>(n.clusters.size()), near, fresh);
    if (r != 0)
        return r;
    if (n.clusters.empty())
        n.entry.first_cluster = fresh.front();
    else
        table_.set(n.clusters.back(), fresh.front());
    n.clusters.insert(n.clusters.end(), fresh.begin(), fresh.end());
    return 0;
}

void C_FAT_VOLUME::shrink_chain(S_NODE& n, uint32_t total)
{
    if (total >= n.clusters.size())
        return;
    if (total == 0) {
        table_.release(n.clusters);
        n.clusters.clear();
        n.entry.first_cluster = 0;
        return;
    }
    table_.set(n.clusters[total - 1], geometry_.eoc());
    table_.release(n.clusters, total);
    n.clusters.resize(total);
}

// A part of a file read from inside it is most likely a random read: just that comes in.
// A read through the end of a file (a small file read whole, say) goes by way of the
// device's blocks, which bring in what lies next to it, often the next file.
int C_FAT_VOLUME::dev_read(uint64_t off, size_t len, uint8_t* dst, bool exact)
{
    const auto get = [&](uint64_t at, size_t n, uint8_t* to) {
        return exact ? device_.read_data(at, n, to) : device_.read(at, n, to);
    };
    uint8_t sector[unit];
    if (off % unit != 0 && len > 0) {
        uint64_t base = off - off % unit;
        int r = get(base, unit, sector);
        if (r != 0)
            return r;
        size_t n = std::min<size_t>(len, unit - off % unit);
        std::memcpy(dst, sector + off % unit, n);
        off += n, dst += n, len -= n;
    }
    size_t middle = len - len % unit;
    if (middle > 0) {
        int r = get(off, middle, dst);
        if (r != 0)
            return r;
        off += middle, dst += middle, len -= middle;
    }
    if (len > 0) {
        int r = get(off, unit, sector);
        if (r != 0)
            return r;
        std::memcpy(dst, sector, len);
    }
    return 0;
}

int C_FAT_VOLUME::dev_write(uint64_t off, size_t len, const uint8_t* src, bool end_free)
{
    static const uint8_t zeros[1 << 20] = {};
    uint8_t sector[unit];
    auto put = [&](uint64_t at, size_t n, const uint8_t* from) -> int {
        if (from != nullptr)
            return device_.write(at, n, from);
        for (size_t done = 0; done < n;) {
            size_t k = std::min(n - done, sizeof zeros);
            int r = device_.write(at + done, k, zeros);
            if (r != 0)
                return r;
            done += k;
        }
        return 0;
    };
    if (off % unit != 0 && len > 0) {
        uint64_t base = off - off % unit;
        int r = device_.read(base, unit, sector);
        if (r != 0)
            return r;
        size_t n = std::min<size_t>(len, unit - off % unit);
        if (src != nullptr)
            std::memcpy(sector + off % unit, src, n);
        else
            std::memset(sector + off % unit, 0, n);
        if ((r = device_.write(base, unit, sector)) != 0)
            return r;
        off += n, len -= n;
        if (src != nullptr)
            src += n;
    }
    size_t middle = len - len % unit;
    if (middle > 0) {
        int r = put(off, middle, src);
        if (r != 0)
            return r;
        off += middle, len -= middle;
        if (src != nullptr)
            src += middle;
    }
    if (len > 0) {
        if (end_free) {
            std::memset(sector, 0, unit);
        } else if (int r = device_.read(off, unit, sector)) {
            return r;
        }
        if (src != nullptr)
            std::memcpy(sector, src, len);
        else
            std::memset(sector, 0, len);
        if (int r = device_.write(off, unit, sector))
            return r;
    }
    return 0;
}

// The stretch of a file from off that lies on consecutive clusters, at most len bytes: its
// device offset and length. -EIO where the chain ends first.
int C_FAT_VOLUME::run_at(const S_NODE& n, uint64_t off, uint64_t len, uint64_t& at, uint64_t& bytes) const
{
    const uint64_t cb = geometry_.cluster_bytes;
    uint64_t ci = off / cb, in = off % cb;
    if (ci >= n.clusters.size())
        return -EIO;
    uint64_t run = 1;
    while (ci + run < n.clusters.size() && n.clusters[ci + run] == n.clusters[ci + run - 1] + 1 && run * cb - in < len)
        ++run;
    bytes = std::min(len, run * cb - in);
    at = geometry_.cluster_offset(n.clusters[ci]) + in;
    return 0;
}

// buffer nullptr on a write writes zeros.
int C_FAT_VOLUME::transfer(S_NODE& n, uint64_t off, uint64_t len, uint8_t* buf, bool write, bool end_free)
{
    while (len > 0) {
        uint64_t at = 0, k = 0;
        int r = run_at(n, off, len, at, k);
        if (r != 0)
            return r;
        r = write ? dev_write(at, static_cast<size_t>(k), buf, end_free && k == len)
                  : dev_read(at, static_cast<size_t>(k), buf, false);
        if (r != 0)
            return r;
        off += k;
        len -= k;
        if (buf != nullptr)
            buf += k;
    }
    if (write)
        data_written_ = true;
    return 0;
}

void C_FAT_VOLUME::touch(S_NODE& n, bool modified)
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    S_FAT_STAMP s = fat_stamp_from_time(ts);
    if (modified) {
        n.entry.wrt_date = s.date;
        n.entry.wrt_time = s.time;
        n.entry.attr |= fat_dirent::attr_archive;
    }
    n.entry.acc_date = s.date;
}

int C_FAT_VOLUME::truncate_locked(S_NODE& n, uint64_t size)
{
    if (size > max_file_size)
        return -EFBIG;
    int r = load_chain(n);
    if (r != 0)
        return r;
    const uint64_t cb = geometry_.cluster_bytes;
    auto need = static_cast<uint32_t>((size + cb - 1) / cb);
    uint64_t old = n.entry.size;
    if (size < old) {
        shrink_chain(n, need);
    } else if (size > old) {
        if ((r = grow_chain(n, need)) != 0)
            return r;
        if ((r = transfer(n, old, size - old, nullptr, true, true)) != 0)
            return r;
    }
    n.entry.size = static_cast<uint32_t>(size);
    touch(n, true);
    store_entry(n);
    return 0;
}

// The device runs of the range are found under the volume lock; the data is read after it
// is let go, so a drive's reads overlap one another and everything else. The runs stay
// this file's, or unused, meanwhile: clusters released are handed out again only after a
// write-back that first waits for every read begun before it.
ssize_t C_FAT_VOLUME::read(uint64_t ino, uint64_t offset, size_t length, void* buffer)
{
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_)
        return -EIO;
    S_NODE* n = node(ino);
    if (n == nullptr)
        return -ENOENT;
    if (n->is_dir)
        return -EISDIR;
    uint64_t size = n->entry.size;
    if (offset >= size || length == 0)
        return 0;
    uint64_t len = std::min<uint64_t>(length, size - offset);
    int r = load_chain(*n);
    if (r != 0)
        return r;
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // device offset, bytes
    for (uint64_t off = offset, left = len; left > 0;) {
        uint64_t at = 0, k = 0;
        if ((r = run_at(*n, off, left, at, k)) != 0)
            return r;
        runs.emplace_back(at, k);
        off += k;
        left -= k;
    }
    std::shared_lock<std::shared_mutex> reading(readers_);
    lk.unlock();
    auto* out = static_cast<uint8_t*>(buffer);
    const bool exact = offset + len < size;
    for (const auto& [at, k] : runs) {
        if ((r = dev_read(at, static_cast<size_t>(k), out, exact)) != 0)
            return r;
        out += k;
    }
    return static_cast<ssize_t>(len);
}

ssize_t C_FAT_VOLUME::write(uint64_t ino, uint64_t offset, size_t length, const void* buffer)
{
    std::lock_guard<std::mutex> g(mu_);
    if (closed_)
        return -EIO;
    S_NODE* n = node(ino);
    if (n == nullptr)
        return -ENOENT;
    if (n->is_dir)
        return -EISDIR;
    if (read_only_)
        return -EROFS;
    if (length == 0)
        return 0;
    if (offset >= max_file_size)
        return -EFBIG;
    int r = load_chain(*n);
    if (r != 0)
        return r;
    const uint64_t cb = geometry_.cluster_bytes;
    uint64_t cur = n->entry.size;
    // As much as fits below the size limit and on the volume, as write(2) does.
    uint64_t end = offset + std::min<uint64_t>(length, max_file_size - offset);
    uint64_t need = (std::max(end, cur) + cb - 1) / cb;
    uint64_t avail = n->clusters.size() + table_.free_count();
    if (need > avail) {
        end = std::min<uint64_t>(end, avail * cb);
        if (end <= offset)
            return -ENOSPC;
        need = avail;
    }
    if ((r = grow_chain(*n, static_cast<uint32_t>(need))) != 0)
        return r;
    if (offset > cur && (r = transfer(*n, cur, offset - cur, nullptr, true)) != 0)
        return r;
    // The transfer takes a non-const buffer for reads; a write only reads from it.
    auto* src = const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer));
    // Written up to or past the old end: what follows in the last sector is no data.
    if ((r = transfer(*n, offset, end - offset, src, true, end >= cur)) != 0)
        return r;
    if (end > cur)
        n->entry.size = static_cast<uint32_t>(end);
    touch(*n, true);
    store_entry(*n);
    return static_cast<ssize_t>(end - offset);
}
