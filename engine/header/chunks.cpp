/*
 * Turns the raw bytes of header chunks into typed objects and back. Each object keeps its chunk as
 * one byte buffer with little-endian fields: size at 0, type at 2, offset at 4, a two-byte
 * checksum at 6, content from 8. On reading, make_chunk picks the class by the type field; for a
 * new chunk, make_new_chunk does so from a type number. Accessors then work directly on the
 * buffer, and serialize writes a copy, encrypting it first if the chunk is unlocked. A new chunk
 * type needs an entry in each of the four switches over the type.
 */
#include "engine/header/chunks.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/common/hex.h"
#include "engine/keys/digest.h"
#include "engine/common/le.h"
#include "engine/header/password_chunks.h"
#include "platform/files/text_cut.h"

using vmk::load_le16;
using vmk::load_le32;
using vmk::store_le16;
using vmk::store_le32;

// The buffer length comes from the size argument; the size stored in the first two bytes is copied
// along but not compared with it here. The caller must have that many readable bytes.
C_CHUNK::C_CHUNK(CHUNK_ROLE role, const uint8_t* bytes, uint16_t size)
    : type_(load_le16(bytes + 2)), role_(role), bytes_(bytes, bytes + size) {}

// Only size and type are filled in. Offset and checksum stay zero in the buffer; set_offset
// supplies the first, and serialize puts the second into its output.
C_CHUNK::C_CHUNK(uint16_t type, CHUNK_ROLE role, uint16_t size) : type_(type), role_(role), bytes_(size, 0) {
    store_le16(bytes_.data(), size);
    store_le16(bytes_.data() + 2, type);
}

// The buffer may hold decrypted content. OPENSSL_cleanse is used because a compiler may drop a
// plain memset on memory that is about to be freed.
C_CHUNK::~C_CHUNK() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

uint16_t C_CHUNK::offset() const { return load_le16(bytes_.data() + 4); }

// The offset lies in the head, outside the hashed bytes, so moving a chunk does not invalidate its
// checksum.
void C_CHUNK::set_offset(uint16_t offset) { store_le16(bytes_.data() + 4, offset); }

// Hashes the buffer as it stands, while the stored sum is taken over the encrypted form. The test
// therefore belongs before unlocking or changing a chunk. The size must be at least
// CHUNK_HEAD_SIZE, since the subtraction is unsigned.
bool C_CHUNK::checksum_matches() const {
    uint8_t sum[2];
    hash_buffer(sum, sizeof sum, bytes_.data() + CHUNK_HEAD_SIZE, bytes_.size() - CHUNK_HEAD_SIZE);
    return sum[0] == bytes_[6] && sum[1] == bytes_[7];
}

// The out buffer must have room for size() bytes. Encryption works on that copy, so the object
// stays readable, and it has to come before the checksum, which covers the encrypted bytes. A
// chunk that was not unlocked is copied as it was read.
void C_CHUNK::serialize(uint8_t* out) const {
    std::memcpy(out, bytes_.data(), bytes_.size());
    if (unlocked_) encrypt_for_write(out);
    set_chunk_checksum(out, size());
}

void set_chunk_checksum(uint8_t* chunk, uint16_t size) {
    hash_buffer(chunk + 6, 2, chunk + CHUNK_HEAD_SIZE, size - CHUNK_HEAD_SIZE);
}

namespace {

constexpr CHUNK_RANGE k_check_ranges[] = {{8, 32, CHUNK_KEY_VOLUME}};
constexpr CHUNK_RANGE k_coded_ranges[] = {{40, 48, CHUNK_KEY_SESSION}};
constexpr CHUNK_RANGE k_admin_ranges[] = {{2036, 2068, CHUNK_KEY_DH_SECRET}};

std::string field_text(const uint8_t* field, size_t size) {
    // A text field keeps room for its zero, so a field without one still gives at most
    // size - 1 bytes, ending between two characters.
    const std::string_view text(reinterpret_cast<const char*>(field), vmk::fixed_text_length(field, size));
    // For a 256-byte field without a zero the limit is 255. If a two-byte character occupies bytes
    // 254 and 255, cutting there would split it, so the text ends at 254 bytes.
    return std::string(text.substr(0, utf8_cut_length(text, size - 1)));
}

}  // namespace

// The spans returned here and below own nothing; they point at the constant tables above, which
// live as long as the program.
std::span<const CHUNK_RANGE> C_CHUNK_CHECK::encrypted_ranges() const { return k_check_ranges; }
std::span<const CHUNK_RANGE> C_CHUNK_CODED::encrypted_ranges() const { return k_coded_ranges; }
std::span<const CHUNK_RANGE> C_CHUNK_ADMIN::encrypted_ranges() const { return k_admin_ranges; }

std::string C_CHUNK_CONTACT::contact() const { return field_text(data() + 8, 256); }

// Writes the GUID in both forms together, raw at 8 and as hex text at 24, so the two agree. The
// raw form has just the 16 bytes between those offsets.
void C_CHUNK_SERIAL::fill(const uint8_t guid[k_guid_bytes]) {
    std::memcpy(data() + 8, guid, k_guid_bytes);
    bytes_to_hex(guid, k_guid_bytes, reinterpret_cast<char*>(data() + 24));
    mark_changed();
}
std::string C_CHUNK_SERIAL::serial_text() const { return field_text(data() + 24, k_text_size); }

uint32_t C_CHUNK_SALT::iterations() const { return load_le32(data() + 8); }
uint32_t C_CHUNK_SALT::salt_length() const { return load_le32(data() + 12); }
void C_CHUNK_SALT::fill(uint32_t iterations, const uint8_t* salt, uint32_t salt_length) {
    // Shortened before it is stored, so the length field matches the number of bytes copied and
    // passes check_content.
    salt_length = std::min(salt_length, SALT_MAX_LENGTH);
    store_le32(data() + 8, iterations);
    store_le32(data() + 12, salt_length);
    // Clears the whole field first, so a shorter salt leaves no bytes of a longer earlier one
    // behind it. For the same reason the salt argument must not point into this chunk.
    std::memset(data() + 16, 0, SALT_MAX_LENGTH);
    std::memcpy(data() + 16, salt, salt_length);
    mark_changed();
}
// Accepts iteration counts from 1 to SALT_MAX_ITERATIONS inclusive, which also bounds the work a
// header can ask for. A salt length of 0 passes; a chunk with all-zero content fails on its
// iteration count.
VOLUME_ERROR C_CHUNK_SALT::check_content() const {
    if (salt_length() > SALT_MAX_LENGTH) return VE_DAMAGED;
    if (iterations() == 0 || iterations() > SALT_MAX_ITERATIONS) return VE_DAMAGED;
    return VE_SUCCESS;
}

std::string C_CHUNK_ADMIN::group_name() const { return field_text(data() + k_group_name_offset, k_group_name_size); }
std::string C_CHUNK_ADMIN::contact() const { return field_text(data() + k_contact_offset, k_contact_size); }

// Returns 0 for a type without an entry, which make_chunk takes to mean that any size is
// acceptable.
uint16_t chunk_fixed_size(uint16_t type) {
    switch (type) {
        case CHUNK_CHECK: return C_CHUNK_CHECK::k_size;
        case CHUNK_PASS_DES: return C_CHUNK_PASS_DES::k_size;
        case CHUNK_CODED: return C_CHUNK_CODED::k_size;
        case CHUNK_CONTACT: return C_CHUNK_CONTACT::k_size;
        case CHUNK_PASS_BF: return C_CHUNK_PASS_BF::k_size;
        case CHUNK_PASS_TDES: return C_CHUNK_PASS_TDES::k_size;
        case CHUNK_PASS_NATIVE: return C_CHUNK_PASS_NATIVE::k_size;
        case CHUNK_SERIAL: return C_CHUNK_SERIAL::k_size;
        case CHUNK_SALT: return C_CHUNK_SALT::k_size;
        case CHUNK_ADMIN: return C_CHUNK_ADMIN::k_size;
        default: return 0;
    }
}

CHUNK_ROLE chunk_role(uint16_t type) {
    switch (type) {
        case CHUNK_PASS_DES:
        case CHUNK_PASS_BF:
        case CHUNK_PASS_TDES:
        case CHUNK_PASS_NATIVE: return CHUNK_ROLE_PASSWORD;
        case CHUNK_CODED:
        case CHUNK_ADMIN: return CHUNK_ROLE_RECOVERY;
        case CHUNK_CHECK:
        case CHUNK_CONTACT:
        case CHUNK_SERIAL:
        case CHUNK_SALT: return CHUNK_ROLE_DATA;
        default: return CHUNK_ROLE_UNKNOWN;
    }
}

namespace {
template <typename T>
std::unique_ptr<C_CHUNK> from_bytes(const uint8_t* bytes) {
    // The typed constructors get no size and rely on their own k_size, so the size must have been
    // compared before this call.
    return std::make_unique<T>(bytes);
}
}  // namespace

// Gives nullptr when a known type comes with the wrong size. The checksum is not looked at here;
// that is left to checksum_matches.
std::unique_ptr<C_CHUNK> make_chunk(const uint8_t* bytes, uint16_t size) {
    const uint16_t type = load_le16(bytes + 2);
    const uint16_t fixed = chunk_fixed_size(type);
    if (fixed != 0 && size != fixed) return nullptr;
    switch (type) {
        case CHUNK_CHECK: return from_bytes<C_CHUNK_CHECK>(bytes);
        case CHUNK_PASS_DES: return from_bytes<C_CHUNK_PASS_DES>(bytes);
        case CHUNK_CODED: return from_bytes<C_CHUNK_CODED>(bytes);
        case CHUNK_CONTACT: return from_bytes<C_CHUNK_CONTACT>(bytes);
        case CHUNK_PASS_BF: return from_bytes<C_CHUNK_PASS_BF>(bytes);
        case CHUNK_PASS_TDES: return from_bytes<C_CHUNK_PASS_TDES>(bytes);
        case CHUNK_PASS_NATIVE: return from_bytes<C_CHUNK_PASS_NATIVE>(bytes);
        case CHUNK_SERIAL: return from_bytes<C_CHUNK_SERIAL>(bytes);
        case CHUNK_SALT: return from_bytes<C_CHUNK_SALT>(bytes);
        case CHUNK_ADMIN: return from_bytes<C_CHUNK_ADMIN>(bytes);
        // An unknown type is kept as plain bytes instead of being refused, so serialize can write
        // its content back unchanged.
        default: return std::make_unique<C_CHUNK_OPAQUE>(bytes, size);
    }
}

// Unlike make_chunk, this gives nullptr for an unknown type: there are no bytes to keep and no
// size to create it with.
std::unique_ptr<C_CHUNK> make_new_chunk(uint16_t type) {
    switch (type) {
        case CHUNK_CHECK: return std::make_unique<C_CHUNK_CHECK>();
        case CHUNK_PASS_DES: return std::make_unique<C_CHUNK_PASS_DES>();
        case CHUNK_CODED: return std::make_unique<C_CHUNK_CODED>();
        case CHUNK_CONTACT: return std::make_unique<C_CHUNK_CONTACT>();
        case CHUNK_PASS_BF: return std::make_unique<C_CHUNK_PASS_BF>();
        case CHUNK_PASS_TDES: return std::make_unique<C_CHUNK_PASS_TDES>();
        case CHUNK_PASS_NATIVE: return std::make_unique<C_CHUNK_PASS_NATIVE>();
        case CHUNK_SERIAL: return std::make_unique<C_CHUNK_SERIAL>();
        case CHUNK_SALT: return std::make_unique<C_CHUNK_SALT>();
        case CHUNK_ADMIN: return std::make_unique<C_CHUNK_ADMIN>();
        default: return nullptr;
    }
}
