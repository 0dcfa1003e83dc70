// C_BRAND_FILE: creates, checks, reads and writes brand records, and does the key
// arithmetic of the group administrator's Diffie-Hellman key: the secret derived from
// the administrator password, its public value, shared keys, and the shared key a new
// volume is encrypted under.
//
// Operations answer the brand result codes below and never let an exception out; the
// caller shows brand_error_text of a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/brand/brand_record.h"

enum BRAND_RESULT : int {
    BRAND_SUCCESS = 0,
    BRAND_CANCELLED = 1,
    BRAND_UNEXPECTED = 2,
    BRAND_NOT_LOADED = 3,
    BRAND_CREATE_FAILED = 4,
    BRAND_WRITE_FAILED = 5,
    BRAND_READ_FAILED = 6,
    BRAND_NOT_FOUND = 7,
    BRAND_INCOMPATIBLE = 8,
    BRAND_INVALID = 9,
    BRAND_CANNOT_OPEN = 10,
    BRAND_NO_RESOURCE = 11,
};

const char* brand_error_text(int code);

// Raised inside the operations and turned into their result at their edge.
class CBrandFileException {
public:
    explicit CBrandFileException(uint32_t code) : code(code) {}
    uint32_t code;
};

constexpr size_t BRAND_SECRET_SIZE = 512;
constexpr size_t BRAND_PASSWORD_MAX = 255;
constexpr uint32_t BRAND_DEFAULT_GROUP = 16;

// The fixed password whose key pair checks a new brand's key pair: both shared keys must
// agree. Not a secret; changing it changes nothing stored.
constexpr char BRAND_SELF_TEST_PASSWORD[] = "Vmk!SelfTest#16c";
static_assert(sizeof BRAND_SELF_TEST_PASSWORD == 17);

class C_BRAND_FILE {
public:
    C_BRAND_FILE();
    virtual ~C_BRAND_FILE();
    C_BRAND_FILE(const C_BRAND_FILE&) = delete;
    C_BRAND_FILE& operator=(const C_BRAND_FILE&) = delete;

    int create(const char* group_name, const char* password, const char* contact, const char* notice,
               const char* online_account);
    int read_file(const char* path);
    // The record resource of a library or program file, read without loading it.
    int read_module(const char* path);
    // The record resource of a module already in the process, named by its file; null
    // names the library this code is in.
    int read_resource(const char* module);
    // A record held in memory (the copy inside a volume header), with the checks of
    // read_file.
    int read_record(const uint8_t* bytes, size_t size);
    int write_file(const char* path);
    int write_resource(const char* path);

    void copy_record(uint8_t out[BRAND_RECORD_SIZE]) const;
    void compute_check_value(const char* password, uint8_t out[BRAND_CHECK_SIZE]) const;
    bool verify_password(const char* password) const;
    // The secret of a password under the record's salt, iterations and group. False when
    // the record's group is not one of the four.
    bool derive_secret(const char* password, uint8_t out[BRAND_SECRET_SIZE]) const;
    bool reduce_secret(const uint8_t* in, uint8_t* out) const;
    bool compute_public(const uint8_t* secret, uint8_t out[BRAND_PUBLIC_SIZE]) const;
    bool compute_shared_key(const uint8_t* secret, const uint8_t* other_public, uint8_t out[BRAND_SECRET_SIZE]) const;

    // A new volume's shared key and public value under the administrator's public value.
    // Throw std::runtime_error("Brand not loaded.") without a loaded record.
    void make_volume_key(uint8_t shared[BRAND_SECRET_SIZE], uint8_t volume_public[BRAND_PUBLIC_SIZE]) const;
    void recover_volume_key(uint8_t shared[BRAND_SECRET_SIZE], const uint8_t* admin_secret,
                            const uint8_t* volume_public) const;

    void set_dh_group(uint32_t group) { dh_group_ = group; }
    uint32_t dh_group() const { return dh_group_; }
    bool is_loaded() const { return loaded_ != 0; }

    // Texts of the record; empty when nothing is loaded.
    const char* group_name() const;
    const char* contact_info() const;
    const char* notice() const;
    const char* online_account() const;
    void set_group_name(const char* text);
    void set_contact_info(const char* text);
    void set_notice(const char* text);
    const uint8_t* group_serial() const { return record_.group_serial; }
    static size_t group_serial_size() { return BRAND_SERIAL_SIZE; }
    const uint8_t* random_data() const { return record_.random_data; }
    const S_BRAND_RECORD& record() const { return record_; }

    void clear();

private:
    int create_record(const char* group_name, const char* password, const char* contact, const char* notice,
                      const char* online_account);
    int check_and_take(const uint8_t* bytes, size_t size, int bad_content);
    void require_loaded() const;
    void refresh_texts();

    S_BRAND_RECORD record_;
    uint32_t loaded_ = 0;
    char password_[BRAND_PASSWORD_MAX + 1];
    uint32_t dh_group_ = BRAND_DEFAULT_GROUP;
    struct {
        char group_name[65];
        char contact[257];
        char notice[257];
        char online_account[65];
    } texts_ = {};
};

// Where create takes its random bytes and its clock. Tests put fixed ones in to compare a
// record with an independent computation; null restores OpenSSL's generator and the
// system clock.
struct BRAND_SOURCES {
    bool (*random)(void* out, size_t length);
    uint64_t (*filetime_now)();
};
void set_brand_sources(const BRAND_SOURCES* sources);
