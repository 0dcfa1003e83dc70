// Feeds arbitrary header images to the chunk-list reader. Whatever it accepts must
// compose back to the same bytes up to the used end, and every accessor must stay
// inside its chunk; its password chunks must take a password without reading outside
// their keys.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/header/header_image.h"
#include "engine/header/password_chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HEADER_FIXED_SIZE) return 0;
    // The image is as long as the fixed part says, so the chunk walk is what gets tested;
    // a short input is padded with zeros.
    const uint16_t header_size = vmk::load_le16(data + 130);
    std::vector<uint8_t> image(header_size ? header_size : size, 0);
    std::memcpy(image.data(), data, std::min(size, image.size()));

    C_HEADER_IMAGE h;
    if (h.load(image) != VE_SUCCESS) return 0;
    const std::vector<uint8_t> out = h.compose();
    if (out.size() != image.size() || std::memcmp(out.data(), image.data(), h.used_end()) != 0) __builtin_trap();

    size_t total = 0;
    for (size_t i = 0; i < h.chunk_total(); ++i) {
        C_CHUNK* c = h.chunk(i);
        if (c->offset() + c->size() > h.header_size()) __builtin_trap();
        switch (c->type()) {
            case CHUNK_SERIAL: total += static_cast<C_CHUNK_SERIAL*>(c)->serial_text().size(); break;
            case CHUNK_CONTACT: total += static_cast<C_CHUNK_CONTACT*>(c)->contact().size(); break;
            case CHUNK_ADMIN:
                total += static_cast<C_CHUNK_ADMIN*>(c)->group_name().size();
                total += static_cast<C_CHUNK_ADMIN*>(c)->contact().size();
                break;
            case CHUNK_SALT: {
                auto* s = static_cast<C_CHUNK_SALT*>(c);
                if (s->salt_length() > SALT_MAX_LENGTH) __builtin_trap();
                break;
            }
            default: break;
        }
        c->mark_changed();
    }
    // Re-serialising every chunk must give the same bytes: checksums were verified.
    const std::vector<uint8_t> again = h.compose();
    if (std::memcmp(again.data(), image.data(), h.used_end()) != 0) __builtin_trap();
    (void)total;

    // A password tried on every password chunk of a fresh copy; only where deriving the
    // key is cheap, so the fuzzer keeps its pace.
    C_HEADER_IMAGE locked;
    if (locked.load(image) != VE_SUCCESS) __builtin_trap();
    const auto* salt = static_cast<const C_CHUNK_SALT*>(locked.newest_of_type(CHUNK_SALT));
    const bool cheap = locked.fixed().header_version.get() == HEADER_VERSION_200 || salt == nullptr ||
                       salt->iterations() <= 16;
    for (size_t i = 0; cheap && i < locked.chunk_total(); ++i)
        if (locked.chunk(i)->role() == CHUNK_ROLE_PASSWORD) static_cast<C_CHUNK_PASS*>(locked.chunk(i))->unlock("password");
    return 0;
}
