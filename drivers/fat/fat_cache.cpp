// The block cache: blocks by index in offset order (so dirty runs come out sorted), an
// LRU list for eviction, per-sector valid and dirty bits.
#include "drivers/fat/fat_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t STAGING = 1 << 20;
// Runs written out together at most: enough to keep a device's queue full while the
// next ones are gathered.
constexpr size_t STAGING_RUNS = 64;

bool cache_aligned_in_range(uint64_t offset, size_t length, uint64_t size)
{
    return offset % SECTOR == 0 && length % SECTOR == 0 && offset <= size && length <= size - offset;
}

uint8_t* new_block(size_t size)
{
    return static_cast<uint8_t*>(std::aligned_alloc(4096, size));
}

}  // namespace

void C_FAT_CACHED_DEVICE::FREE_BLOCK::operator()(uint8_t* p) const
{
    if (p != nullptr)
        explicit_bzero(p, STAGING);
    std::free(p);
}

C_FAT_CACHED_DEVICE::C_FAT_CACHED_DEVICE(C_FAT_DEVICE& device, size_t capacity, size_t dirty_limit)
    : device_(device), capacity_blocks_(std::max<size_t>(capacity / BLOCK, 4)), dirty_limit_(dirty_limit)
{
}

C_FAT_CACHED_DEVICE::~C_FAT_CACHED_DEVICE() { drop(); }

size_t C_FAT_CACHED_DEVICE::block_bytes(uint64_t index) const
{
    uint64_t start = index * BLOCK, size = device_.size_bytes();
    return start >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(BLOCK, size - start));
}

size_t C_FAT_CACHED_DEVICE::count_dirty(const S_BLOCK& b) const
{
    size_t n = 0;
    for (uint64_t w : b.dirty)
        n += static_cast<size_t>(__builtin_popcountll(w));
    return n;
}

// Forgets a block and hands back its buffer, wiped where it held anything: a block of a
// few small writes wipes those sectors, not all of its 64 KiB.
uint8_t* C_FAT_CACHED_DEVICE::take(std::map<uint64_t, S_BLOCK>::iterator it)
{
    S_BLOCK& b = it->second;
    dirty_bytes_ -= count_dirty(b) * SECTOR;
    for (size_t s = 0; s < SECTORS;) {
        if (!test(b.held, s)) {
            ++s;
            continue;
        }
        size_t end = s + 1;
        while (end < SECTORS && test(b.held, end))
            ++end;
        explicit_bzero(b.data + s * SECTOR, (end - s) * SECTOR);
        s = end;
    }
    uint8_t* data = b.data;
    lru_.erase(b.lru);
    blocks_.erase(it);
    return data;
}

void C_FAT_CACHED_DEVICE::release(std::map<uint64_t, S_BLOCK>::iterator it)
{
    std::free(take(it));
}

void C_FAT_CACHED_DEVICE::drop()
{
    std::lock_guard<std::mutex> g(mu_);
    while (!blocks_.empty())
        release(blocks_.begin());
    dirty_bytes_ = 0;
}

C_FAT_CACHED_DEVICE::S_BLOCK* C_FAT_CACHED_DEVICE::find(uint64_t index)
{
    auto it = blocks_.find(index);
    if (it == blocks_.end())
        return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return &it->second;
}

// The block, made (empty) when it is not cached; the least recently used one goes first
// when the cache is full, written out if it must be, and the new block takes its buffer
// (a buffer freed and allocated again costs page faults, and the heap keeps it anyway).
int C_FAT_CACHED_DEVICE::get(uint64_t index, S_BLOCK*& out)
{
    if ((out = find(index)) != nullptr)
        return 0;
    uint8_t* data = nullptr;
    if (blocks_.size() >= capacity_blocks_) {
        uint64_t victim = lru_.back();
        auto it = blocks_.find(victim);
        if (count_dirty(it->second) != 0) {
            int r = write_dirty(victim, victim);
            if (r != 0)
                return r;
        }
        data = take(it);
    }
    if (data == nullptr)
        data = new_block(BLOCK);
    if (data == nullptr)
        return -ENOMEM;
    lru_.push_front(index);
    S_BLOCK& b = blocks_[index];
    b.data = data;
    b.id = ++next_id_;
    b.lru = lru_.begin();
    out = &b;
    return 0;
}

uint8_t* C_FAT_CACHED_DEVICE::staging()
{
    if (!staging_)
        staging_.reset(new_block(STAGING));
    return staging_.get();
}

// Writes the dirty sectors of blocks first..last, adjacent ones joined into one run; the
// runs of one staging buffer go to the device together, as many as it takes at once. A
// sector stays dirty until the run that carries it succeeded.
int C_FAT_CACHED_DEVICE::write_dirty(uint64_t first, uint64_t last)
{
    if (dirty_bytes_ == 0)
        return 0;
    if (staging() == nullptr)
        return -ENOMEM;
    struct PIECE {
        S_BLOCK* block;
        size_t from, to;  // sectors
        size_t run;
    };
    std::vector<PIECE> pieces;
    S_FAT_RUN runs[STAGING_RUNS];
    size_t count = 0, used = 0;  // runs, and bytes of the staging buffer they take
    int failed = 0;
    auto commit = [&]() {
        device_.write_runs(runs, count);
        for (const PIECE& p : pieces) {
            if (runs[p.run].result != 0) {
                if (failed == 0)
                    failed = runs[p.run].result;
                continue;
            }
            for (size_t s = p.from; s < p.to; ++s)
                if (test(p.block->dirty, s)) {
                    clear(p.block->dirty, s);
                    dirty_bytes_ -= SECTOR;
                }
        }
        pieces.clear();
        count = used = 0;
    };
    for (auto it = blocks_.lower_bound(first); it != blocks_.end() && it->first <= last && failed == 0; ++it) {
        S_BLOCK& b = it->second;
        for (size_t s = 0; s < SECTORS;) {
            if (!test(b.dirty, s)) {
                ++s;
                continue;
            }
            size_t e = s;
            while (e < SECTORS && test(b.dirty, e))
                ++e;
            const uint64_t at = it->first * BLOCK + s * SECTOR;
            const size_t bytes = (e - s) * SECTOR;
            const bool joins = count != 0 && at == runs[count - 1].offset + runs[count - 1].length;
            if (used + bytes > STAGING || (!joins && count == STAGING_RUNS))
                commit();
            if (count == 0 || !joins)
                runs[count++] = S_FAT_RUN{at, 0, staging_.get() + used, 0};
            std::memcpy(staging_.get() + used, b.data + s * SECTOR, bytes);
            runs[count - 1].length += bytes;
            used += bytes;
            pieces.push_back({&b, s, e, count - 1});
            s = e;
        }
    }
    if (count != 0 && failed == 0)
        commit();
    return failed;
}

// Reads take the cache's lock only to look and to merge: the device works on several of
// them at once. A read sees every write that completed before it began; one that runs
// beside it may or may not show.
int C_FAT_CACHED_DEVICE::read(uint64_t offset, size_t length, void* buffer)
{
    if (!cache_aligned_in_range(offset, length, device_.size_bytes()))
        return -EINVAL;
    if (length == 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t first = offset / BLOCK, last = (offset + length - 1) / BLOCK;
    if (length >= BLOCK)
        return read_large(offset, length, out, first, last);
    for (uint64_t index = first; index <= last; ++index) {
        const uint64_t base = index * BLOCK;
        const uint64_t from = std::max(offset, base), to = std::min(offset + length, base + BLOCK);
        if (int r = read_small(index, from - base, to - base, out + (from - offset)))
            return r;
    }
    return 0;
}

int C_FAT_CACHED_DEVICE::read_data(uint64_t offset, size_t length, void* buffer)
{
    if (!cache_aligned_in_range(offset, length, device_.size_bytes()))
        return -EINVAL;
    if (length == 0)
        return 0;
    return read_large(offset, length, static_cast<uint8_t*>(buffer), offset / BLOCK, (offset + length - 1) / BLOCK);
}

// Straight from the device, then whatever is newer here laid over it. A block that holds
// unwritten sectors in the range when the read begins could be written out and let go
// while the device is read; then the read runs under the lock, as one that must see them.
int C_FAT_CACHED_DEVICE::read_large(uint64_t offset, size_t length, uint8_t* out, uint64_t first, uint64_t last)
{
    std::unique_lock<std::mutex> g(mu_);
    bool pending = false;
    for (auto it = blocks_.lower_bound(first); it != blocks_.end() && it->first <= last && !pending; ++it)
        pending = count_dirty(it->second) != 0;
    if (!pending)
        g.unlock();
    int r = device_.read(offset, length, out);
    if (r != 0)
        return r;
    if (!pending)
        g.lock();
    for (auto it = blocks_.lower_bound(first); it != blocks_.end() && it->first <= last; ++it) {
        const uint64_t base = it->first * BLOCK;
        for (size_t s = 0; s < SECTORS; ++s) {
            uint64_t at = base + s * SECTOR;
            // Valid sectors are at least as new as the device: a sector written out after
            // the device read above is still here.
            if (at >= offset && at < offset + length && test(it->second.valid, s))
                std::memcpy(out + (at - offset), it->second.data + s * SECTOR, SECTOR);
        }
    }
    return 0;
}

// Bytes from..to of one block. A block met for the first time is read whole; one partly
// here already (a file's last sector after its data was written) only where it must be.
// The device is read without the lock into a buffer of this call; what it brings joins the
// block only while that block is still the one it was read for, and never over a sector
// written in the meantime.
int C_FAT_CACHED_DEVICE::read_small(uint64_t index, uint64_t from, uint64_t to, uint8_t* out)
{
    std::unique_lock<std::mutex> g(mu_);
    S_BLOCK* b = nullptr;
    if (int r = get(index, b))
        return r;
    size_t first_missing = SECTORS, last_missing = 0;
    uint64_t missing[SECTORS / 64] = {};
    for (uint64_t at = from; at < to; at += SECTOR) {
        size_t s = static_cast<size_t>(at / SECTOR);
        if (!test(b->valid, s)) {
            first_missing = std::min(first_missing, s);
            last_missing = s;
            set(missing, s);
        }
    }
    if (first_missing == SECTORS) {
        std::memcpy(out, b->data + from, static_cast<size_t>(to - from));
        return 0;
    }
    // What is here now goes out first: a sector written before this read began stays seen
    // even when its block is written out and let go while the device is read.
    for (uint64_t at = from; at < to; at += SECTOR)
        if (test(b->valid, static_cast<size_t>(at / SECTOR)))
            std::memcpy(out + (at - from), b->data + at, SECTOR);
    const bool fresh = std::all_of(std::begin(b->valid), std::end(b->valid), [](uint64_t w) { return w == 0; });
    const size_t fill_from = fresh ? 0 : first_missing;
    const size_t fill_to = fresh ? block_bytes(index) / SECTOR : last_missing + 1;
    const uint64_t id = b->id;
    g.unlock();

    alignas(64) uint8_t tmp[BLOCK];  // plaintext: wiped before it goes
    const size_t bytes = (fill_to - fill_from) * SECTOR;
    int r = device_.read(index * BLOCK + fill_from * SECTOR, bytes, tmp);
    g.lock();
    if (r == 0) {
        S_BLOCK* now = find(index);
        if (now != nullptr && now->id == id) {
            for (size_t s = fill_from; s < fill_to; ++s)
                if (!test(now->valid, s)) {
                    std::memcpy(now->data + s * SECTOR, tmp + (s - fill_from) * SECTOR, SECTOR);
                    set(now->valid, s);
                    set(now->held, s);
                }
            std::memcpy(out, now->data + from, static_cast<size_t>(to - from));
        } else {
            for (size_t s = first_missing; s <= last_missing; ++s)
                if (test(missing, s))
                    std::memcpy(out + (s * SECTOR - from), tmp + (s - fill_from) * SECTOR, SECTOR);
        }
    }
    explicit_bzero(tmp, bytes);
    return r;
}

int C_FAT_CACHED_DEVICE::write(uint64_t offset, size_t length, const void* buffer)
{
    if (!cache_aligned_in_range(offset, length, device_.size_bytes()))
        return -EINVAL;
    if (length == 0)
        return 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    std::lock_guard<std::mutex> g(mu_);
    const uint64_t first = offset / BLOCK, last = (offset + length - 1) / BLOCK;
    if (length >= BLOCK) {
        int r = device_.write(offset, length, in);
        for (auto it = blocks_.lower_bound(first); it != blocks_.end() && it->first <= last; ++it) {
            S_BLOCK& b = it->second;
            const uint64_t base = it->first * BLOCK;
            for (size_t s = 0; s < SECTORS; ++s) {
                uint64_t at = base + s * SECTOR;
                if (at < offset || at >= offset + length)
                    continue;
                if (r != 0) {
                    // The device may hold part of it: what is not waiting to be written
                    // is read again.
                    if (!test(b.dirty, s))
                        clear(b.valid, s);
                    continue;
                }
                std::memcpy(b.data + s * SECTOR, in + (at - offset), SECTOR);
                set(b.valid, s);
                set(b.held, s);
                if (test(b.dirty, s)) {
                    clear(b.dirty, s);
                    dirty_bytes_ -= SECTOR;
                }
            }
        }
        return r;
    }
    for (uint64_t index = first; index <= last; ++index) {
        const uint64_t base = index * BLOCK;
        const uint64_t from = std::max(offset, base), to = std::min(offset + length, base + BLOCK);
        S_BLOCK* b = nullptr;
        if (int r = get(index, b))
            return r;
        std::memcpy(b->data + (from - base), in + (from - offset), static_cast<size_t>(to - from));
        for (uint64_t at = from; at < to; at += SECTOR) {
            size_t s = static_cast<size_t>((at - base) / SECTOR);
            set(b->valid, s);
            set(b->held, s);
            if (!test(b->dirty, s)) {
                set(b->dirty, s);
                dirty_bytes_ += SECTOR;
            }
        }
    }
    // Accepted either way: a device that fails here fails the next flush too.
    if (dirty_bytes_ > dirty_limit_)
        write_dirty(0, UINT64_MAX);
    return 0;
}

int C_FAT_CACHED_DEVICE::flush()
{
    std::lock_guard<std::mutex> g(mu_);
    if (int r = write_dirty(0, UINT64_MAX))
        return r;
    return device_.flush();
}
