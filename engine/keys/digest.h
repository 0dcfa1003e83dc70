// MD5 digest (RFC 1321) folded to a caller's length: chunk checksums, password digests of
// old headers, and the lock key handed to the driver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmk {

constexpr size_t MD5_DIGEST_BYTES = 16;

class C_MD5 {
public:
    C_MD5();
    ~C_MD5();
    C_MD5(const C_MD5&) = delete;
    C_MD5& operator=(const C_MD5&) = delete;

    void update(const void* data, size_t length);
    // Writes the 16-byte digest and wipes the working state.
    void final(uint8_t digest[MD5_DIGEST_BYTES]);

private:
    void block(const uint8_t* p);
    void wipe();

    uint32_t state_[4];
    uint64_t bit_count_;
    uint8_t buffer_[64];
    size_t buffered_;
};

}  // namespace vmk

// MD5 of the data; the first min(out_length, 16) digest bytes go to out, the rest of out
// is left as it was.
void hash_buffer(void* out, size_t out_length, const void* data, size_t data_length);
