// Page-aligned buffers for sector transfers (unbuffered host files need them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

class C_ALIGNED_BUFFER {
public:
    static constexpr size_t k_alignment = 4096;

    C_ALIGNED_BUFFER() = default;
    ~C_ALIGNED_BUFFER() { std::free(data_); }
    C_ALIGNED_BUFFER(const C_ALIGNED_BUFFER&) = delete;
    C_ALIGNED_BUFFER& operator=(const C_ALIGNED_BUFFER&) = delete;

    // Zeroed room for size bytes (rounded up to whole pages); false when memory is short.
    bool allocate(size_t size) {
        std::free(data_);
        size_ = (size + k_alignment - 1) / k_alignment * k_alignment;
        data_ = static_cast<uint8_t*>(std::aligned_alloc(k_alignment, size_));
        if (!data_) {
            size_ = 0;
            return false;
        }
        std::memset(data_, 0, size_);
        return true;
    }
    // Tries each size in turn, largest first; false when none can be had.
    template <size_t N>
    bool allocate_first(const size_t (&sizes)[N]) {
        for (size_t s : sizes)
            if (allocate(s)) return true;
        return false;
    }

    uint8_t* data() { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
