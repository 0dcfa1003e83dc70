// Mounts a FAT image taken from the fuzz input over a device in memory, walks every
// folder, reads every file, then writes, renames and removes a little, forgetting part of
// what it looked up, walks again and unmounts.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/fat/fat_volume.h"

namespace {
class C_MEMORY_DEVICE : public C_FAT_DEVICE {
public:
    explicit C_MEMORY_DEVICE(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t size_bytes() const override { return bytes_.size(); }
    int read(uint64_t offset, size_t length, void* buffer) override
    {
        if (!ok(offset, length))
            return -22;
        std::memcpy(buffer, bytes_.data() + offset, length);
        return 0;
    }
    int write(uint64_t offset, size_t length, const void* buffer) override
    {
        if (!ok(offset, length))
            return -22;
        std::memcpy(bytes_.data() + offset, buffer, length);
        return 0;
    }
    int flush() override { return 0; }

private:
    bool ok(uint64_t offset, size_t length) const
    {
        return offset % 512 == 0 && length % 512 == 0 && offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    std::vector<uint8_t> bytes_;
};

void walk(C_FAT_VOLUME& v, uint64_t dir, int depth, int& budget)
{
    if (depth > 6 || budget <= 0)
        return;
    std::vector<std::string> names;
    v.readdir(dir, 0, [&](const std::string& n, const S_FAT_ATTR&, uint64_t) {
        names.push_back(n);
        return names.size() < 64;
    });
    for (const auto& n : names) {
        if (--budget <= 0)
            return;
        S_FAT_ATTR a;
        if (v.lookup(dir, n, a) != 0)
            continue;
        if (a.is_dir) {
            walk(v, a.ino, depth + 1, budget);
        } else {
            std::vector<uint8_t> buf(std::min<uint64_t>(a.size, 1 << 16));
            v.read(a.ino, 0, buf.size(), buf.data());
            v.write(a.ino, a.size / 2, 7, "written");
        }
        // As the kernel forgets what it looked up: every other entry, so that folders
        // are let go and read again while others below them are still held.
        if (budget % 2 == 0)
            v.forget(a.ino, 1);
    }
    S_FAT_ATTR a;
    if (v.create(dir, "Fuzz File.txt", 0644, a) == 0)
        v.write(a.ino, 1000, 5, "hello");
    v.mkdir(dir, "sub", 0755, a);
    if (!names.empty()) {
        v.rename(dir, names[0], dir, "renamed by fuzz", 0);
        v.unlink(dir, names.back());
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 512 || size > (8u << 20))
        return 0;
    std::vector<uint8_t> bytes(data, data + size - size % 512);
    C_MEMORY_DEVICE device(std::move(bytes));
    C_FAT_VOLUME::fat_volume_is_dirty(device);
    std::unique_ptr<C_FAT_VOLUME> v;
    if (C_FAT_VOLUME::mount(device, false, v) != 0)
        return 0;
    int budget = 200;
    walk(*v, C_FAT_VOLUME::root_ino, 0, budget);
    v->sync_all();
    budget = 100;
    walk(*v, C_FAT_VOLUME::root_ino, 0, budget);
    v->shutdown(false);
    return 0;
}
