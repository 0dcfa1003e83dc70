// The checksummed chunks behind a volume header's fixed start.
//
// A chunk object keeps the chunk's bytes as read (or as built for a new header) and
// knows its fixed size, its role and which byte ranges are encrypted under which key.
// The password and recovery chunks add their key handling on top of these classes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/header/header_format.h"
#include "engine/common/result_codes.h"

enum CHUNK_TYPE : uint16_t {
    CHUNK_CHECK = 1,
    CHUNK_PASS_DES = 9,
    CHUNK_CODED = 10,
    CHUNK_CONTACT = 11,
    CHUNK_PASS_BF = 12,
    CHUNK_PASS_TDES = 13,
    CHUNK_PASS_NATIVE = 14,
    CHUNK_SERIAL = 15,
    CHUNK_SALT = 16,
    CHUNK_ADMIN = 17,
};

enum CHUNK_ROLE : int {
    CHUNK_ROLE_UNKNOWN = 0,
    CHUNK_ROLE_PASSWORD = 2,
    CHUNK_ROLE_RECOVERY = 3,
    CHUNK_ROLE_DATA = 4,
};

// The key a range of chunk bytes is encrypted under.
enum CHUNK_KEY : int {
    CHUNK_KEY_PASSWORD,   // derived from the password
    CHUNK_KEY_VOLUME,     // the volume key
    CHUNK_KEY_DH_SECRET,  // the administrator's Diffie-Hellman shared secret
    CHUNK_KEY_SESSION,    // the coded-unlock session key
};

struct CHUNK_RANGE {
    uint16_t begin;  // first byte, from the chunk start
    uint16_t end;    // one past the last byte
    CHUNK_KEY key;
};

constexpr uint16_t CHUNK_HEAD_SIZE = 8;
constexpr uint16_t CHUNK_MIN_SIZE = 16;

// The most chunks a header holds. A new volume gets five (key check, salt, password,
// administrator, serial), and nothing but a serial is ever added; the rest leaves room
// for chunks of other writers. A longer list is made only to cost whoever opens it (every
// password chunk is tried), so it is damaged, and nothing is appended past it.
constexpr uint16_t HEADER_CHUNKS_MAX = 16;

// Limits on values read from a salt chunk; anything outside makes the header damaged.
constexpr uint32_t SALT_MAX_LENGTH = 128;
constexpr uint32_t SALT_MAX_ITERATIONS = 1000000;

class C_HEADER_IMAGE;

class C_CHUNK {
public:
    virtual ~C_CHUNK();
    C_CHUNK(const C_CHUNK&) = delete;
    C_CHUNK& operator=(const C_CHUNK&) = delete;

    uint16_t type() const { return type_; }
    CHUNK_ROLE role() const { return role_; }
    uint16_t size() const { return static_cast<uint16_t>(bytes_.size()); }
    uint16_t offset() const;

    // The chunk's bytes, head included: as stored while locked, plain while unlocked.
    const uint8_t* data() const { return bytes_.data(); }
    uint8_t* data() { return bytes_.data(); }

    bool is_changed() const { return changed_; }
    void mark_changed() { changed_ = true; }
    bool is_unlocked() const { return unlocked_; }

    virtual std::span<const CHUNK_RANGE> encrypted_ranges() const { return {}; }

    // True when the stored checksum matches bytes 8..size-1.
    bool checksum_matches() const;

    // Checks values that later readers use as lengths or counts; 121 when one would lead
    // a reader outside its field.
    virtual VOLUME_ERROR check_content() const { return VE_SUCCESS; }

    // The bytes as they go to disk: a copy, with the encrypted ranges encrypted when the
    // chunk is unlocked (a locked chunk is written as read) and the checksum set.
    void serialize(uint8_t* out) const;

protected:
    C_CHUNK(CHUNK_ROLE role, const uint8_t* bytes, uint16_t size);
    // A new chunk of the given type and size: zero bytes with the head's size and type.
    C_CHUNK(uint16_t type, CHUNK_ROLE role, uint16_t size);

    // Encrypts the encrypted ranges of an unlocked chunk in a serialisation buffer.
    virtual void encrypt_for_write(uint8_t* /*buffer*/) const {}

    void set_unlocked(bool unlocked) { unlocked_ = unlocked; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    // The header the chunk belongs to (set when it is read or appended).
    const C_HEADER_IMAGE* owner() const { return owner_; }

private:
    friend class C_HEADER_IMAGE;
    void set_offset(uint16_t offset);
    void set_owner(const C_HEADER_IMAGE* owner) { owner_ = owner; }
    void mark_clean() { changed_ = false; }

    uint16_t type_;
    CHUNK_ROLE role_;
    std::vector<uint8_t> bytes_;
    bool changed_ = false;
    bool unlocked_ = false;
    const C_HEADER_IMAGE* owner_ = nullptr;
};

// Writes the checksum of bytes 8..size-1 into bytes 6..7 of a chunk buffer.
void set_chunk_checksum(uint8_t* chunk, uint16_t size);

// Fixed size of a known chunk type; 0 for types kept as opaque chunks.
uint16_t chunk_fixed_size(uint16_t type);
CHUNK_ROLE chunk_role(uint16_t type);

// The chunk object for bytes read from a header (an opaque chunk for unknown types).
std::unique_ptr<C_CHUNK> make_chunk(const uint8_t* bytes, uint16_t size);

// A zeroed chunk of a known type, ready to be filled and appended; none for unknown types.
std::unique_ptr<C_CHUNK> make_new_chunk(uint16_t type);

// A chunk class of a fixed type, size and role.
template <uint16_t TYPE, uint16_t SIZE, CHUNK_ROLE ROLE>
class C_CHUNK_OF : public C_CHUNK {
public:
    static constexpr uint16_t k_type = TYPE;
    static constexpr uint16_t k_size = SIZE;
    static constexpr CHUNK_ROLE k_role = ROLE;
    // From bytes read from a header (size already checked to be k_size).
    explicit C_CHUNK_OF(const uint8_t* bytes) : C_CHUNK(ROLE, bytes, SIZE) {}
    // A new, zeroed chunk.
    C_CHUNK_OF() : C_CHUNK(TYPE, ROLE, SIZE) {}
};

// Type 1: the key check. Bytes 8..31 DES-CBC under the volume key's first 8 bytes.
class C_CHUNK_CHECK : public C_CHUNK_OF<CHUNK_CHECK, 32, CHUNK_ROLE_DATA> {
public:
    using C_CHUNK_OF::C_CHUNK_OF;
    std::span<const CHUNK_RANGE> encrypted_ranges() const override;
};

// Type 10: administrator recovery by challenge and response (read only).
class C_CHUNK_CODED : public C_CHUNK_OF<CHUNK_CODED, 96, CHUNK_ROLE_RECOVERY> {
public:
    using C_CHUNK_OF::C_CHUNK_OF;
    std::span<const CHUNK_RANGE> encrypted_ranges() const override;
};

// Type 11: administrator contact text (read only).
class C_CHUNK_CONTACT : public C_CHUNK_OF<CHUNK_CONTACT, 264, CHUNK_ROLE_DATA> {
public:
    using C_CHUNK_OF::C_CHUNK_OF;
    std::string contact() const;
};

// Type 15: the volume's serial number, a GUID and its text. Not encrypted.
class C_CHUNK_SERIAL : public C_CHUNK_OF<CHUNK_SERIAL, 64, CHUNK_ROLE_DATA> {
public:
    static constexpr size_t k_guid_bytes = 16;
    static constexpr size_t k_text_size = 33;  // 32 digits and a zero
    using C_CHUNK_OF::C_CHUNK_OF;
    void fill(const uint8_t guid[k_guid_bytes]);
    const uint8_t* guid() const { return data() + 8; }
    std::string serial_text() const;
};

// Type 16: salt and iteration count of the 0x300 key derivation. Not encrypted.
class C_CHUNK_SALT : public C_CHUNK_OF<CHUNK_SALT, 144, CHUNK_ROLE_DATA> {
public:
    using C_CHUNK_OF::C_CHUNK_OF;
    VOLUME_ERROR check_content() const override;
    // Sets the iteration count and up to 128 salt bytes.
    void fill(uint32_t iterations, const uint8_t* salt, uint32_t salt_length);
    uint32_t iterations() const;
    uint32_t salt_length() const;
    const uint8_t* salt() const { return data() + 16; }
};

// Type 17: administrator recovery by Diffie-Hellman.
class C_CHUNK_ADMIN : public C_CHUNK_OF<CHUNK_ADMIN, 2072, CHUNK_ROLE_RECOVERY> {
public:
    static constexpr uint16_t k_public_offset = 8;
    static constexpr uint16_t k_public_size = 512;
    static constexpr uint16_t k_brand_offset = 520;
    static constexpr uint16_t k_brand_size = 1516;
    static constexpr uint16_t k_group_serial_offset = 560;
    static constexpr uint16_t k_group_serial_size = 16;
    static constexpr uint16_t k_group_name_offset = 576;
    static constexpr uint16_t k_group_name_size = 64;
    static constexpr uint16_t k_contact_offset = 640;
    static constexpr uint16_t k_contact_size = 256;
    static constexpr uint16_t k_check_offset = 2036;
    static constexpr uint16_t k_check_size = 32;
    using C_CHUNK_OF::C_CHUNK_OF;
    std::span<const CHUNK_RANGE> encrypted_ranges() const override;
    std::string group_name() const;
    std::string contact() const;
};

// Any other type: kept and written back byte for byte.
class C_CHUNK_OPAQUE : public C_CHUNK {
public:
    C_CHUNK_OPAQUE(const uint8_t* bytes, uint16_t size) : C_CHUNK(CHUNK_ROLE_UNKNOWN, bytes, size) {}
};
