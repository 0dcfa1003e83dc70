/*
 * Creates, checks, loads and stores one fixed-size brand record, and does the Diffie-Hellman math
 * that ties volume keys to it. The create and read methods clear loaded_ first and set it only
 * after the last check, so a failed attempt leaves no brand loaded. The administrator's secret is
 * not in the record: it is derived again from the password and the record's random data, iteration
 * count and group. make_volume_key() and recover_volume_key() reach the same shared value from
 * opposite sides. File and resource operations return BRAND_ codes, while the volume key methods
 * throw std::runtime_error.
 */
#include "engine/brand/brand_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "engine/brand/dh_groups.h"
#include "engine/brand/record_fields.h"
#include "engine/keys/random_pool.h"
#include "platform/desktop/module_resources.h"
#include "platform/desktop/resource_file.h"
#include "platform/files/file_util.h"
#include "platform/files/host_file.h"

namespace {

// Every record this system creates has 3000 + (random AND 0x3FF) iterations. A record with
// another count was not made here; one with billions would hang whoever derives a secret
// from it, so it is refused like any other incompatible record.
constexpr uint32_t k_min_iterations = 3000;
// This is 4023, small enough that the cast to int in derive_secret() cannot change the count of a
// loaded record.
constexpr uint32_t k_max_iterations = 3000 + 0x3FF;

// Adapts the pool's result code to the true or false that BRAND_SOURCES expects.
bool openssl_random(void* out, size_t length) { return get_random_key(out, length) == VE_SUCCESS; }

const BRAND_SOURCES k_system_sources = {openssl_random, vmk::filetime_now};
// Holds only a pointer, atomic so that it can be replaced while another thread loads it. The
// structure it points to is not copied and must live as long as it is in use.
std::atomic<const BRAND_SOURCES*> g_sources{&k_system_sources};

// A secret-sized buffer that is wiped whatever way the scope is left.
struct C_SECRET {
    uint8_t bytes[BRAND_SECRET_SIZE] = {};
    ~C_SECRET() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Hashes the three pieces as one run of bytes, with no separators or lengths between them, so
// their order and sizes are part of the result. A failure of OpenSSL is thrown, never returned as
// a digest.
void sha256(const void* a, size_t na, const void* b, size_t nb, const void* c, size_t nc, uint8_t out[32]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, a, na) == 1 &&
                    EVP_DigestUpdate(ctx, b, nb) == 1 && EVP_DigestUpdate(ctx, c, nc) == 1 &&
                    EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw CBrandFileException(BRAND_UNEXPECTED);
}

}  // namespace

// Passing null puts the system's random data and clock back.
void set_brand_sources(const BRAND_SOURCES* sources) { g_sources = sources ? sources : &k_system_sources; }

// Gives the first four bytes of a SHA-1 digest, read as a little-endian number. The last 4 bytes
// of the hashed length are left out, as a checksum cannot cover itself: a full record hashes 1516
// - 4 = 1512 bytes.
uint32_t brand_checksum(const S_BRAND_RECORD& record) {
    // Every accepted record is 1516 bytes long; a size field that says otherwise is
    // never trusted as a length.
    uint32_t size = record.size;
    // Below 4 the subtraction would wrap around, and above the record size the hash would read
    // past the structure. A size of 0 is therefore hashed as a full record.
    if (size < 4 || size > BRAND_RECORD_SIZE) size = BRAND_RECORD_SIZE;
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(&record), size - 4, digest);
    return vmk::load_le32(digest);
}

const char* brand_error_text(int code) {
    // Indexed directly by the BRAND_ code, so the order here has to follow those values; a new
    // code needs its text at the same position.
    static const char* const texts[] = {
        "Success",
        "Operation cancelled.",
        "An unexpected error occured while attempting to access this file.",
        "Branding data not loaded.",
        "Error creating branding file.",
        "Error writing branding file.",
        "Error reading branding file.",
        "Branding file not found.",
        "The specified file or brand is not compatible with this version of Vellumark.",
        "The specified file is not a valid Vellumark branding file.",
        "Unable to open file to read branding data.",
        "This DLL file does not contain any embedded branding information.",
    };
    // The table has twelve texts, so codes 0 to 11 are found and -1 or 12 gives the fallback.
    if (code < 0 || code >= static_cast<int>(std::size(texts))) return "Unknown Error";
    return texts[code];
}

// Runs an operation body: its CBrandFileException is its result, anything else thrown is 2.
#define BRAND_OPERATION(body)                                                        \
    try {                                                                            \
        body                                                                         \
    } catch (const CBrandFileException& e) {                                         \
        return static_cast<int>(e.code);                                             \
    } catch (...) {                                                                  \
        return BRAND_UNEXPECTED;                                                     \
    }

// Zeroes the record before the texts are made from it, so the text getters return empty strings
// until a brand is there.
C_BRAND_FILE::C_BRAND_FILE() {
    std::memset(&record_, 0, sizeof record_);
    std::memset(password_, 0, sizeof password_);
    refresh_texts();
}

C_BRAND_FILE::~C_BRAND_FILE() { clear(); }

// Also makes the text copies anew from the wiped record, so they end up empty too. The group
// chosen for new records, dh_group_, is kept.
void C_BRAND_FILE::clear() {
    loaded_ = 0;
    OPENSSL_cleanse(&record_, sizeof record_);
    OPENSSL_cleanse(password_, sizeof password_);
    refresh_texts();
}

void C_BRAND_FILE::require_loaded() const {
    if (!is_loaded()) throw std::runtime_error("Brand not loaded.");
}

const char* C_BRAND_FILE::group_name() const { return texts_.group_name; }
const char* C_BRAND_FILE::contact_info() const { return texts_.contact; }
const char* C_BRAND_FILE::notice() const { return texts_.notice; }
const char* C_BRAND_FILE::online_account() const { return texts_.online_account; }

// Changes the text only. The password check covers the secret, the random data and the serial, so
// the password stays valid, and the write methods compute the checksum again before saving.
void C_BRAND_FILE::set_group_name(const char* text) {
    vmk::copy_record_text(record_.group_name, sizeof record_.group_name, text);
    refresh_texts();
}
void C_BRAND_FILE::set_contact_info(const char* text) {
    vmk::copy_record_text(record_.contact, sizeof record_.contact, text);
    refresh_texts();
}
void C_BRAND_FILE::set_notice(const char* text) {
    vmk::copy_record_text(record_.notice, sizeof record_.notice, text);
    refresh_texts();
}

// The texts callers get are copies with a terminator, made whenever the record changes:
// a record may end a field without one, and a pointer handed out stays valid until then.
void C_BRAND_FILE::refresh_texts() {
    // The out buffer must have size + 1 bytes. The rest is filled with zeros, so a field that uses
    // its whole size still gets one terminator, and nothing of a longer earlier text remains.
    const auto take = [](char* out, const char* field, size_t size) {
        const size_t n = vmk::fixed_text_length(field, size);
        std::memcpy(out, field, n);
        std::memset(out + n, 0, size + 1 - n);
    };
    take(texts_.group_name, record_.group_name, sizeof record_.group_name);
    take(texts_.contact, record_.contact, sizeof record_.contact);
    take(texts_.notice, record_.notice, sizeof record_.notice);
    take(texts_.online_account, record_.online_account, sizeof record_.online_account);
}

void C_BRAND_FILE::copy_record(uint8_t out[BRAND_RECORD_SIZE]) const { std::memcpy(out, &record_, BRAND_RECORD_SIZE); }

// Maps any number to an exponent from 1 to p - 2, which rules out 0. With a toy prime of 23, 50
// becomes 50 mod 21 = 8, then 9. The input is read completely before out is written, so both may
// be the same buffer. False for an unknown group or a result too wide for out.
bool C_BRAND_FILE::reduce_secret(const uint8_t* in, uint8_t* out) const {
    const C_BIGNUM* p = dh_group_prime(record_.dh_group);
    if (p == nullptr) return false;
    C_BIGNUM x, pm2(*p);
    x.set_bytes_le(in, BRAND_SECRET_SIZE);
    pm2.sub_word(2);
    x.mod(pm2);
    x.add_word(1);
    return x.get_bytes_le(out, BRAND_SECRET_SIZE);
}

// The same password and record always give the same secret, which is why the secret need not be
// stored. The record's group, random data and iteration count must be set before the call. A null
// password counts as an empty one.
bool C_BRAND_FILE::derive_secret(const char* password, uint8_t out[BRAND_SECRET_SIZE]) const {
    // Tested before the thousands of PBKDF2 rounds, which would be wasted on a group without a
    // prime.
    if (!dh_group_known(record_.dh_group)) return false;
    const char* text = password ? password : "";
    C_SECRET x;
    if (PKCS5_PBKDF2_HMAC(text, static_cast<int>(std::strlen(text)), record_.random_data, BRAND_RANDOM_SIZE,
                          static_cast<int>(record_.iterations.get()), EVP_sha1(), BRAND_SECRET_SIZE, x.bytes) != 1)
        return false;
    return reduce_secret(x.bytes, out);
}

// Computes generator^secret mod p, stored little-endian and padded with zeros. The generator
// pointer is used without a test of its own, so each group that has a prime must have a generator
// too.
bool C_BRAND_FILE::compute_public(const uint8_t* secret, uint8_t out[BRAND_PUBLIC_SIZE]) const {
    const C_BIGNUM* p = dh_group_prime(record_.dh_group);
    if (p == nullptr) return false;
    C_BIGNUM x, y;
    x.set_bytes_le(secret, BRAND_SECRET_SIZE);
    return y.mod_exp(*dh_group_generator(record_.dh_group), x, *p) && y.get_bytes_le(out, BRAND_PUBLIC_SIZE);
}

// Raises the other side's public value to this side's secret. With toy numbers p = 23 and g = 5,
// secrets 6 and 15 have public values 8 and 19, and both 19^6 and 8^15 give 2. The fixed
// little-endian width makes both sides' bytes equal as well.
bool C_BRAND_FILE::compute_shared_key(const uint8_t* secret, const uint8_t* other_public,
                                      uint8_t out[BRAND_SECRET_SIZE]) const {
    const C_BIGNUM* p = dh_group_prime(record_.dh_group);
    if (p == nullptr) return false;
    C_BIGNUM x, other, shared;
    x.set_bytes_le(secret, BRAND_SECRET_SIZE);
    other.set_bytes_le(other_public, BRAND_PUBLIC_SIZE);
    return shared.mod_exp(other, x, *p) && shared.get_bytes_le(out, BRAND_SECRET_SIZE);
}

// The value is SHA-256 over the secret, the random data and the group serial, so all three, with
// the group and iteration count, must be final first. It writes 32 bytes to out.
void C_BRAND_FILE::compute_check_value(const char* password, uint8_t out[BRAND_CHECK_SIZE]) const {
    C_SECRET secret;
    if (!derive_secret(password, secret.bytes)) throw CBrandFileException(BRAND_INCOMPATIBLE);
    sha256(secret.bytes, BRAND_SECRET_SIZE, record_.random_data, BRAND_RANDOM_SIZE, record_.group_serial,
           BRAND_SERIAL_SIZE, out);
}

// Repeats the full derivation, so each call costs all the record's iterations. Any failure on the
// way counts as a wrong password instead of reaching the caller.
bool C_BRAND_FILE::verify_password(const char* password) const {
    if (!is_loaded()) return false;
    uint8_t check[BRAND_CHECK_SIZE];
    try {
        compute_check_value(password, check);
    } catch (...) {
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how much of the value matched.
    const bool same = CRYPTO_memcmp(check, record_.password_check, BRAND_CHECK_SIZE) == 0;
    OPENSSL_cleanse(check, sizeof check);
    return same;
}

// Draws a fresh secret for each call and wipes it on return. The caller keeps volume_public, from
// which recover_volume_key() can find shared again with the administrator's secret. Use the
// outputs only when nothing was thrown, as volume_public is filled before the shared value is
// known.
void C_BRAND_FILE::make_volume_key(uint8_t shared[BRAND_SECRET_SIZE], uint8_t volume_public[BRAND_PUBLIC_SIZE]) const {
    require_loaded();
    C_SECRET x;
    if (!g_sources.load()->random(x.bytes, sizeof x.bytes)) throw std::runtime_error("No random data.");
    if (!reduce_secret(x.bytes, x.bytes) || !compute_public(x.bytes, volume_public) ||
        !compute_shared_key(x.bytes, record_.admin_public, shared))
        throw std::runtime_error("Brand not compatible.");
}

// Expects the administrator's secret as derive_secret() gives it for this record; another secret
// raises no error here but yields a different shared value.
void C_BRAND_FILE::recover_volume_key(uint8_t shared[BRAND_SECRET_SIZE], const uint8_t* admin_secret,
                                      const uint8_t* volume_public) const {
    require_loaded();
    if (!compute_shared_key(admin_secret, volume_public, shared)) throw std::runtime_error("Brand not compatible.");
}

// Clears loaded_ before anything can fail, since create_record() fills record_ field by field and
// may stop halfway.
int C_BRAND_FILE::create(const char* group_name, const char* password, const char* contact, const char* notice,
                         const char* online_account) {
    loaded_ = 0;
    BRAND_OPERATION(return create_record(group_name, password, contact, notice, online_account);)
}

// The order matters: random data, iterations and group come before anything derived from the
// password, and the checksum comes after every other field. The group is taken from dh_group_, not
// from a record loaded earlier.
int C_BRAND_FILE::create_record(const char* group_name, const char* password, const char* contact, const char* notice,
                                const char* online_account) {
    // A group without a prime, or one that is not ours, makes no key at all.
    if (!dh_group_known(dh_group_)) throw CBrandFileException(BRAND_INCOMPATIBLE);
    const BRAND_SOURCES& sources = *g_sources.load();

    vmk::copy_record_text(record_.tag, sizeof record_.tag, BRAND_TAG);
    record_.version = BRAND_RECORD_VERSION;
    record_.size = static_cast<uint32_t>(BRAND_RECORD_SIZE);
    vmk::copy_record_text(record_.group_name, sizeof record_.group_name, group_name);
    vmk::copy_record_text(record_.contact, sizeof record_.contact, contact);
    vmk::copy_record_text(record_.notice, sizeof record_.notice, notice);
    vmk::copy_record_text(record_.online_account, sizeof record_.online_account, online_account);
    OPENSSL_cleanse(password_, sizeof password_);
    copy_text_cut(password_, sizeof password_, password ? password : "");

    record_.time_created = sources.filetime_now();

    uint8_t count[4];
    // The sources are asked in this order, serial, random data, count, and the first refusal ends
    // the creation.
    if (!sources.random(record_.group_serial, BRAND_SERIAL_SIZE) ||
        !sources.random(record_.random_data, BRAND_RANDOM_SIZE) || !sources.random(count, sizeof count))
        throw CBrandFileException(BRAND_UNEXPECTED);
    // The mask keeps ten bits, so the count lies between 3000 and 4023, the range check_and_take()
    // accepts. A draw of 0x12345 gives 0x345 = 837 and so 3837 iterations.
    record_.iterations = k_min_iterations + (vmk::load_le32(count) & 0x3FF);
    record_.dh_group = dh_group_;

    compute_check_value(password_, record_.password_check);

    // dummy_public holds a public value in a secret-sized buffer, so BRAND_SECRET_SIZE must not be
    // smaller than BRAND_PUBLIC_SIZE.
    C_SECRET secret, dummy_secret, dummy_public, one, two;
    if (!derive_secret(password_, secret.bytes) || !compute_public(secret.bytes, record_.admin_public))
        throw CBrandFileException(BRAND_UNEXPECTED);

    // The pair must agree with a second pair made the same way, or the record would lock
    // its administrator out of every volume made under it.
    if (!derive_secret(BRAND_SELF_TEST_PASSWORD, dummy_secret.bytes) ||
        !compute_public(dummy_secret.bytes, dummy_public.bytes) ||
        !compute_shared_key(secret.bytes, dummy_public.bytes, one.bytes) ||
        !compute_shared_key(dummy_secret.bytes, record_.admin_public, two.bytes) ||
        CRYPTO_memcmp(one.bytes, two.bytes, BRAND_SECRET_SIZE) != 0 ||
        !dh_public_in_range(dh_group_, record_.admin_public))
        throw CBrandFileException(BRAND_UNEXPECTED);

    // Computed last because it covers the fields set above; a change to the record after this line
    // would make it invalid.
    record_.checksum = brand_checksum(record_);
    refresh_texts();
    loaded_ = 1;
    return BRAND_SUCCESS;
}

// The one gate for records from memory, files and modules. bad_content is 0 for a file or buffer;
// otherwise it is the code that replaces BRAND_INVALID.
int C_BRAND_FILE::check_and_take(const uint8_t* bytes, size_t size, int bad_content) {
    // From a file a wrong tag, a short record or a bad checksum mean "not a brand file",
    // and version or size "another version"; a resource is either right or incompatible.
    const int invalid = bad_content != 0 ? bad_content : BRAND_INVALID;
    const int incompatible = BRAND_INCOMPATIBLE;
    // A file or buffer may be longer than a record and only its start is used, while a resource
    // must match the size exactly.
    if (size < BRAND_RECORD_SIZE) throw CBrandFileException(invalid);
    if (bad_content != 0 && size != BRAND_RECORD_SIZE) throw CBrandFileException(bad_content);
    // Checking happens on a local copy, so a wrong tag, size, version or checksum leaves record_
    // as it was. The copy also frees the caller from aligning the bytes.
    S_BRAND_RECORD record;
    std::memcpy(&record, bytes, BRAND_RECORD_SIZE);
    if (std::strncmp(record.tag, BRAND_TAG, sizeof record.tag) != 0) throw CBrandFileException(invalid);
    if (record.size != BRAND_RECORD_SIZE || record.version != BRAND_RECORD_VERSION)
        throw CBrandFileException(incompatible);
    // The size field was compared just before, so the checksum here covers the full record.
    if (brand_checksum(record) != record.checksum) throw CBrandFileException(invalid);
    std::memcpy(&record_, &record, sizeof record);
    refresh_texts();
    // A group without a prime, or an administrator value of 0, 1 or p - 1 (which make
    // every volume key one known number), is never used for key math.
    if (!dh_group_known(record_.dh_group) || !dh_public_in_range(record_.dh_group, record_.admin_public) ||
        record_.iterations < k_min_iterations || record_.iterations > k_max_iterations)
        throw CBrandFileException(incompatible);
    // Reached only after all checks; any throw above leaves loaded_ at the 0 set by the read
    // method.
    loaded_ = 1;
    return BRAND_SUCCESS;
}

// Loads a record already in memory. A null pointer is reported as BRAND_INVALID, like content that
// is too short.
int C_BRAND_FILE::read_record(const uint8_t* bytes, size_t size) {
    loaded_ = 0;
    BRAND_OPERATION(if (bytes == nullptr) throw CBrandFileException(BRAND_INVALID);
                    return check_and_take(bytes, size, 0);)
}

// Reads at most one record from the start of the file. The number of bytes read is passed on as
// the size, so a file that is too short fails the length check and gives BRAND_INVALID, as a read
// error does.
int C_BRAND_FILE::read_file(const char* path) {
    loaded_ = 0;
    BRAND_OPERATION({
        HostFile file;
        if (path == nullptr || file.open_existing(path, false, HostFile::SHARE_READ) != 0)
            throw CBrandFileException(BRAND_CANNOT_OPEN);
        uint8_t bytes[BRAND_RECORD_SIZE];
        size_t done = 0;
        if (file.read_at(0, bytes, sizeof bytes, &done) != 0) throw CBrandFileException(BRAND_INVALID);
        return check_and_take(bytes, done, 0);
    })
}

// The first open only tells a file that cannot be opened from one without a brand: read_resource()
// would report both as BRAND_NO_RESOURCE. It opens the path again for itself.
int C_BRAND_FILE::read_module(const char* path) {
    loaded_ = 0;
    BRAND_OPERATION({
        ResourceFile module;
        if (path == nullptr || module.open(path) != 0) throw CBrandFileException(BRAND_CANNOT_OPEN);
        return read_resource(path);
    })
}

// Without a path it looks in the module this code is part of, found through the address of a
// static variable in the function. The entry's size is compared before its data is read, so an
// entry of another length is refused without loading it.
int C_BRAND_FILE::read_resource(const char* module) {
    loaded_ = 0;
    BRAND_OPERATION({
        static const int k_anchor = 0;
        const std::string path = module ? std::string(module) : module_file_of(&k_anchor);
        ResourceFile file;
        if (path.empty() || file.open(path) != 0) throw CBrandFileException(BRAND_NO_RESOURCE);
        const RESOURCE_ENTRY* entry = file.find(k_resource_type_rcdata, BRAND_RESOURCE_NAME);
        if (entry == nullptr) throw CBrandFileException(BRAND_NO_RESOURCE);
        std::vector<uint8_t> data;
        if (entry->size != BRAND_RECORD_SIZE || file.read(*entry, &data) != 0)
            throw CBrandFileException(BRAND_INCOMPATIBLE);
        const int result = check_and_take(data.data(), data.size(), BRAND_INCOMPATIBLE);
        OPENSSL_cleanse(data.data(), data.size());
        return result;
    })
}

// Writes record_ alone; the password kept in password_ does not reach the file. The checksum is
// computed again because the text setters may have changed the record. Errors that mean a full
// disk, a quota, a size limit or failed I/O give BRAND_WRITE_FAILED, and other errors give
// BRAND_CREATE_FAILED.
int C_BRAND_FILE::write_file(const char* path) {
    BRAND_OPERATION({
        if (!is_loaded()) throw CBrandFileException(BRAND_NOT_LOADED);
        if (path == nullptr || *path == '\0') throw CBrandFileException(BRAND_CREATE_FAILED);
        record_.checksum = brand_checksum(record_);
        // Into a temp file renamed over the old one: a failed write leaves the old brand. A
        // brand file is its writer's alone, an old one too: it carries the administrator
        // password's check value.
        const int error = write_file_atomically(path, &record_, sizeof record_, 0600);
        if (error == 0) return BRAND_SUCCESS;
        if (error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO)
            throw CBrandFileException(BRAND_WRITE_FAILED);
        throw CBrandFileException(BRAND_CREATE_FAILED);
    })
}

// Stores the record under the type and name read_resource() looks for, so the two must change
// together. Success needs both the update and the commit to return 0.
int C_BRAND_FILE::write_resource(const char* path) {
    BRAND_OPERATION({
        if (!is_loaded()) throw CBrandFileException(BRAND_NOT_LOADED);
        record_.checksum = brand_checksum(record_);
        ResourceUpdate update;
        if (path == nullptr || update.begin(path) != 0) throw CBrandFileException(BRAND_CANNOT_OPEN);
        const bool updated = update.update(k_resource_type_rcdata, BRAND_RESOURCE_NAME, k_language_neutral, &record_,
                                           sizeof record_) == 0;
        const bool committed = update.commit() == 0;
        return updated && committed ? BRAND_SUCCESS : BRAND_WRITE_FAILED;
    })
}
