// The sector device a FAT volume lives on: an abstract interface (the daemon plugs its
// encrypted unit in here) and a plain image file behind it. Offsets and lengths are
// multiples of 512; a large contiguous transfer is one call, since each call costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One run of a write of several (write_runs): result is set to 0 or -errno.
struct S_FAT_RUN {
    uint64_t offset = 0;
    size_t length = 0;
    const void* data = nullptr;
    int result = 0;
};

class C_FAT_DEVICE {
public:
    virtual ~C_FAT_DEVICE() = default;
    virtual uint64_t size_bytes() const = 0;  // multiple of 512
    // 0 or -errno
    virtual int read(uint64_t offset, size_t length, void* buffer) = 0;
    virtual int write(uint64_t offset, size_t length, const void* buffer) = 0;
    // File data: read() of exactly what is asked, where what lies around it is not likely
    // to be asked next, so a cache in between need not bring in more.
    virtual int read_data(uint64_t offset, size_t length, void* buffer) { return read(offset, length, buffer); }
    // Returns only after everything written before reached stable storage.
    virtual int flush() = 0;
    // Runs that share no sector, in any order or all at once: a device that keeps several
    // writes in flight takes them together. Returns the first failure, or 0.
    virtual int write_runs(S_FAT_RUN* runs, size_t count)
    {
        int first = 0;
        for (size_t i = 0; i < count; ++i)
            if ((runs[i].result = write(runs[i].offset, runs[i].length, runs[i].data)) != 0 && first == 0)
                first = runs[i].result;
        return first;
    }
};

class C_FAT_FILE_DEVICE : public C_FAT_DEVICE {
public:
    C_FAT_FILE_DEVICE() = default;
    ~C_FAT_FILE_DEVICE() override;
    C_FAT_FILE_DEVICE(const C_FAT_FILE_DEVICE&) = delete;
    C_FAT_FILE_DEVICE& operator=(const C_FAT_FILE_DEVICE&) = delete;

    // 0 or -errno; the size is rounded down to whole 512-byte sectors.
    int open(const std::string& path, bool read_only);
    void close();

    uint64_t size_bytes() const override { return size_; }
    int read(uint64_t offset, size_t length, void* buffer) override;
    int write(uint64_t offset, size_t length, const void* buffer) override;
    int flush() override;

private:
    int transfer(bool write, uint64_t offset, size_t length, uint8_t* buffer);

    int fd_ = -1;
    uint64_t size_ = 0;
};
