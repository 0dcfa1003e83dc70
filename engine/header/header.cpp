/*
 * Opens, unlocks, edits and writes back the header of an encrypted volume file. open() or create()
 * supplies the file and the image; decrypt_by_password() or decrypt_by_backdoor() then gets the
 * volume key from a chunk, and both finish in unlock_with(), which sets the cipher, the geometry
 * and decrypted_. The mount functions refuse to work before that. Setters for the fixed part
 * change the image in memory only, and write_changes() puts it on disk once a cipher is known. The
 * destructor records a backup of an unlocked writable header before it closes the file and wipes
 * the key.
 */
#include "engine/header/header.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/crypto.h>

#include "engine/header/check_texts.h"
#include "engine/common/hex.h"
#include "engine/keys/encryption_types.h"
#include "engine/header/header_backup.h"
#include "engine/common/le.h"
#include "engine/keys/random_pool.h"
#include "engine/common/stamp.h"
#include "platform/files/text_cut.h"

using vmk::load_le16;
using vmk::load_le32;

namespace {

// The default handler, so g_recovery_unlock is never null and decrypt_by_backdoor() can call it
// without a test. Until another is installed, recovery ends with VE_INCOMPATIBLE_VERSION.
VOLUME_ERROR no_recovery(const C_CHUNK&, const void*, uint8_t*, uint32_t*) { return VE_INCOMPATIBLE_VERSION; }
std::atomic<RECOVERY_UNLOCK> g_recovery_unlock{no_recovery};

}  // namespace

// Null puts the default handler back. The pointer is atomic, so it may be replaced while another
// thread is loading it.
void set_recovery_unlock(RECOVERY_UNLOCK unlock) { g_recovery_unlock = unlock ? unlock : no_recovery; }

C_HEADER::C_HEADER() = default;

// Rounds 50..99 down to a multiple of 5 by integer division: 87 / 5 is 17, which gives 85, and 99
// gives 95. Values outside the range, such as 49 or 100, become 0.
uint8_t auto_expand_percent_rule(uint8_t percent) {
    return (percent < 50 || percent > 99) ? 0 : static_cast<uint8_t>(percent / 5 * 5);
}

// The same rounding for 5..40: 7 gives 5 and 40 stays 40, while 4 and 41 become 0.
uint8_t auto_shrink_percent_rule(uint8_t percent) {
    return (percent < 5 || percent > 40) ? 0 : static_cast<uint8_t>(percent / 5 * 5);
}

C_HEADER::~C_HEADER() {
    // Only a header that unlocked, and so passed every check of its fixed part, is copied.
    if (file_.is_open() && !created_ && !read_only_ && decrypted_) {
        C_HEADER_BACKUP backup(file_, file_name_);
        backup.record(true, password_changed_);
    }
    // The backup above works through file_, so the file is closed only after it. The key and the
    // boot parameters are overwritten with OPENSSL_cleanse because a plain memset just before the
    // object ends could be optimised away.
    file_.close();
    wipe_key();
    OPENSSL_cleanse(boot_parameters_, sizeof boot_parameters_);
}

void C_HEADER::wipe_key() {
    OPENSSL_cleanse(key_, sizeof key_);
    key_length_ = 0;
}

// On success the file stays open and the image is loaded but still locked. Each failure after the
// file was opened closes it again. VE_READ_ONLY_FILE tells the caller that a second call with
// read_only set can work.
VOLUME_ERROR C_HEADER::open(const char* file_name, int read_only) {
    if (file_name == nullptr || file_name[0] == '\0') return VE_FILENAME_MISSING;
    read_only_ = read_only != 0;

    int error = file_.open_existing(file_name, !read_only_, HostFile::SHARE_READ);
    // Programs that only read the header hold the file for a moment. A writer waits that
    // moment out (up to half a second) instead of settling for read-only: two opens of one
    // volume side by side would otherwise both end read-only and both be mounted.
    HOST_HELD_BY held = HOST_HELD_BY::unknown;
    // Up to 50 waits of 10 ms make the half second. The holder is asked for again in each round,
    // so held describes the latest failed try when the error is sorted out below. A writer ends
    // the wait at once, and so does an error other than a sharing violation.
    for (int round = 0; !read_only_ && host_error_kind(error) == HOST_ERROR_KIND::sharing_violation; ++round) {
        held = host_file_held_by(file_name);
        if (held == HOST_HELD_BY::writer || round == 50) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        error = file_.open_existing(file_name, true, HostFile::SHARE_READ);
    }
    if (error != 0) {
        if (read_only_) return VE_CANNOT_OPEN_FILE;
        const HOST_ERROR_KIND kind = host_error_kind(error);
        // Held by readers (a volume open read-only elsewhere): it can be opened read-only.
        // Held by a writer: it is in use. The probe takes no lock, so it never turns
        // another writer away.
        if (kind == HOST_ERROR_KIND::sharing_violation)
            return held == HOST_HELD_BY::readers ? VE_READ_ONLY_FILE : VE_CANNOT_OPEN_FILE;
        if (kind == HOST_ERROR_KIND::access_denied) {
            HostFile probe;
            if (probe.open_existing(file_name, false, HostFile::SHARE_READ) == 0) return VE_READ_ONLY_FILE;
        }
        return VE_CANNOT_OPEN_FILE;
    }

    // Runs before the fixed part is read, so everything parsed below is the file as this check
    // leaves it.
    if (!read_only_) {
        C_HEADER_BACKUP backup(file_, file_name);
        backup.check_at_open();
    }

    uint8_t fixed[HEADER_FIXED_SIZE];
    size_t done = 0;
    if (file_.read_at(0, fixed, sizeof fixed, &done) != 0 || done != sizeof fixed) {
        file_.close();
        return VE_NOT_A_VOLUME;
    }
    if (!read_only_) {
        // Writes back the byte just read, which proves that the file really takes writes and
        // leaves its contents as they were. Access denied here leads to a read-only open; that
        // call skips this block, so the recursion goes one level deep at most.
        error = file_.write_at(0, fixed, 1);
        if (error != 0) {
            file_.close();
            if (host_error_kind(error) == HOST_ERROR_KIND::access_denied) return open(file_name, 1);
            return VE_DISK_ERROR;
        }
    }

    const S_HDR_200& hdr = *reinterpret_cast<const S_HDR_200*>(fixed);
    const uint16_t version = hdr.header_version;
    if (version != HEADER_VERSION_200 && version != HEADER_VERSION_300) {
        file_.close();
        return VE_INCOMPATIBLE_VERSION;
    }
    const uint16_t size = hdr.header_size;
    // The size is a 16-bit value, so the image allocated below stays under 64 KB whatever the file
    // says. It also becomes the data offset in mount_source().
    if (size < HEADER_SIZE_MIN || size % HEADER_SIZE_UNIT != 0) {
        file_.close();
        return VE_NOT_A_VOLUME;
    }
    file_name_ = file_name;
    std::vector<uint8_t> image(size, 0);
    if (file_.read_at(0, image.data(), image.size(), &done) != 0 || done != image.size()) {
        file_.close();
        return VE_NOT_A_VOLUME;
    }
    const uint16_t type = hdr.encryption_type;
    // Each step runs only if the ones before it passed, so the first error is the one returned.
    // The fixed part is checked before load() takes the image away, and the chunk comparison comes
    // last because it needs the loaded chunks.
    VOLUME_ERROR result = check_fixed_header(*reinterpret_cast<const S_HDR_200*>(image.data()));
    if (result == VE_SUCCESS && cipher_routine_for_type(type) == nullptr) result = VE_UNSUPPORTED_ENCRYPTION;
    if (result == VE_SUCCESS) result = image_.load(std::move(image));
    if (result == VE_SUCCESS) result = check_type_against_chunks();
    if (result != VE_SUCCESS) {
        file_.close();
        return result;
    }
    return VE_SUCCESS;
}

// Takes over the file and copies the key, which must fit HEADER_KEY_MAX. The cipher is set here,
// so write_changes() works without an unlock, but decrypted_ is not, so creating alone does not
// make mount_source() accept the header. created_ keeps the destructor from recording a backup.
VOLUME_ERROR C_HEADER::create(HostFile file, const char* file_name, const S_HDR_200& fixed, const uint8_t* key,
                              uint32_t key_length) {
    if (key_length > HEADER_KEY_MAX) return VE_INTERNAL;
    const VOLUME_ERROR result = image_.create(fixed);
    if (result != VE_SUCCESS) return result;
    file_ = std::move(file);
    file_name_ = file_name ? file_name : "";
    read_only_ = false;
    cipher_ = cipher_routine_for_type(fixed.encryption_type);
    std::memcpy(key_, key, key_length);
    key_length_ = key_length;
    created_ = true;
    return VE_SUCCESS;
}

void C_HEADER::cleanup_after_create() {
    // The creator owns the file from here on; nothing is recorded or closed by us.
    file_ = HostFile();
}

VOLUME_ERROR C_HEADER::check_type_against_chunks() const {
    // The fixed part is stored in the clear; the password chunks' own type, kind and key
    // length (readable while locked) say which cipher the volume was made with.
    const uint16_t type = encryption_type();
    // One password chunk that disagrees is enough to reject the header. Without this test a
    // changed type field would choose a different cipher for the volume's data. A header with no
    // password chunk passes here, and decrypt_by_password() turns it down later.
    for (size_t i = 0; i < image_.chunk_total(); ++i) {
        const C_CHUNK* c = image_.chunk(i);
        if (c->role() != CHUNK_ROLE_PASSWORD) continue;
        const auto* pass = static_cast<const C_CHUNK_PASS*>(c);
        if (pass->type() != password_chunk_for_type(type) || pass->stored_key_length() != key_bytes_for_type(type))
            return VE_DAMAGED;
        // Native chunks also store the encryption type itself, which tells apart types that agree
        // in chunk kind and key length.
        if (pass->type() == CHUNK_PASS_NATIVE && pass->stored_encryption_type() != type) return VE_DAMAGED;
    }
    return VE_SUCCESS;
}

// Searches from the end, so "first" means the chunk added last. With three chunks the loop tests
// 2, 1, 0; with none, the unsigned index is compared before it is used and the result is null.
C_CHUNK* C_HEADER::first_of_role(CHUNK_ROLE role) const {
    for (size_t i = image_.chunk_total(); i-- > 0;)
        if (image_.chunk(i)->role() == role) return image_.chunk(i);
    return nullptr;
}

// The cast relies on the password role belonging to C_CHUNK_PASS objects only, so a new chunk
// class with that role has to derive from it.
C_CHUNK_PASS* C_HEADER::first_password_chunk() const {
    return static_cast<C_CHUNK_PASS*>(first_of_role(CHUNK_ROLE_PASSWORD));
}

// Tries the password chunks from the newest to the oldest and stops at the first that accepts. If
// none does, the error is that of the last one tried, or VE_INCOMPATIBLE_VERSION when the header
// has no password chunk.
VOLUME_ERROR C_HEADER::decrypt_by_password(C_CHUNK_PASS** out, const char* password) {
    if (password == nullptr) return VE_PASSWORD_MISSING;
    if (!image_.has_image()) return VE_INTERNAL;
    if (image_.chunk_total() == 0) return VE_INCOMPATIBLE_VERSION;
    VOLUME_ERROR result = VE_INCOMPATIBLE_VERSION;
    C_CHUNK_PASS* accepted = nullptr;
    C_PASSWORD_KEYS keys;
    for (size_t i = image_.chunk_total(); i-- > 0;) {
        C_CHUNK* c = image_.chunk(i);
        if (c->role() != CHUNK_ROLE_PASSWORD) continue;
        auto* pass = static_cast<C_CHUNK_PASS*>(c);
        result = pass->unlock(password, &keys);
        if (result == VE_SUCCESS) {
            accepted = pass;
            break;
        }
    }
    if (accepted == nullptr) return result;
    result = unlock_with(*accepted, false);
    if (result != VE_SUCCESS) return result;
    // Set only after unlock_with() succeeded, so the password settings and change_password() reach
    // this chunk only once the volume key has been accepted. The chunk handed out still belongs to
    // image_.
    unlocked_chunk_ = accepted;
    if (out) *out = accepted;
    return VE_SUCCESS;
}

int C_HEADER::has_backdoor() const {
    return (image_.newest_of_type(CHUNK_CODED) || image_.newest_of_type(CHUNK_ADMIN)) ? 1 : 0;
}

int C_HEADER::GetBackdoorPublic(uint8_t* out, size_t size) const {
    const C_CHUNK* admin = image_.newest_of_type(CHUNK_ADMIN);
    if (admin == nullptr || out == nullptr || size < C_CHUNK_ADMIN::k_public_size) return 0;
    std::memcpy(out, admin->data() + C_CHUNK_ADMIN::k_public_offset, C_CHUNK_ADMIN::k_public_size);
    return 1;
}

// The handler gets the buffer's capacity in key_length and returns the key's length there. The key
// has to be in key_ before unlock_with() runs, because its recovery branch reads it from there
// instead of from the chunk.
VOLUME_ERROR C_HEADER::decrypt_by_backdoor(uint8_t* out_key, uint32_t* length, const void* admin_data) {
    C_CHUNK* chunk = first_of_role(CHUNK_ROLE_RECOVERY);
    if (chunk == nullptr) return VE_INCOMPATIBLE_VERSION;
    uint8_t key[HEADER_KEY_MAX] = {};
    uint32_t key_length = sizeof key;
    VOLUME_ERROR result = g_recovery_unlock.load()(*chunk, admin_data, key, &key_length);
    if (result == VE_SUCCESS) {
        // The handler is installed from outside, so its length is capped before it is used to copy
        // into key_.
        key_length = std::min<uint32_t>(key_length, HEADER_KEY_MAX);
        std::memcpy(key_, key, key_length);
        key_length_ = key_length;
        result = unlock_with(*chunk, true);
    }
    OPENSSL_cleanse(key, sizeof key);
    if (result != VE_SUCCESS) return result;
    // No password chunk is open after a recovery: the password getters return their defaults, and
    // change_password() without a key gives VE_INTERNAL. The overload that takes a key does not
    // need unlocked_chunk_.
    unlocked_chunk_ = nullptr;
    if (out_key && length) {
        // On entry *length is the room in out_key. With room for 32 bytes and a 16-byte key, 16
        // are copied and *length becomes 16 before it is fitted to the type.
        const uint32_t n = std::min(*length, key_length_);
        std::memcpy(out_key, key_, n);
        uint16_t chunk_type = 0;
        *length = n;
        key_length_for_type(out_key, length, &chunk_type, encryption_type());
    }
    return VE_SUCCESS;
}

// The common end of both unlock paths. The password path fetches the key from the chunk and
// verifies its form; the recovery path shapes the key already in key_ to the volume's type.
// decrypted_ is set last, so an error on the way does not make the header mountable.
VOLUME_ERROR C_HEADER::unlock_with(C_CHUNK& chunk, bool recovery) {
    if (recovery) {
        uint16_t chunk_type = 0;
        key_length_for_type(key_, &key_length_, &chunk_type, encryption_type());
    } else {
        wipe_key();
        uint32_t n = HEADER_KEY_MAX;
        const VOLUME_ERROR got = static_cast<C_CHUNK_PASS&>(chunk).get_key(key_, &n);
        if (got != VE_SUCCESS) return got;
        key_length_ = n;
        // Types that share a chunk kind differ in the form of their key (the fixed filler
        // of None, the short bytes of DES/40): a key the type would not have made is not
        // this volume's type.
        uint8_t trimmed[HEADER_KEY_MAX];
        // key_length_for_type() may change both the bytes and the length it is given, so it works
        // on a copy. The lengths are compared first, and the bytes only when they agree, in
        // constant time because this is key material.
        std::memcpy(trimmed, key_, sizeof trimmed);
        uint32_t length = key_length_;
        uint16_t chunk_type = 0;
        key_length_for_type(trimmed, &length, &chunk_type, encryption_type());
        const bool same = length == key_length_ && CRYPTO_memcmp(trimmed, key_, length) == 0;
        OPENSSL_cleanse(trimmed, sizeof trimmed);
        if (!same) return VE_DAMAGED;
    }
    cipher_ = cipher_routine_for_type(encryption_type());
    if (cipher_ == nullptr) return VE_UNSUPPORTED_ENCRYPTION;
    VOLUME_ERROR result = read_geometry();
    if (result != VE_SUCCESS) return result;
    key_check();
    // Needs cipher_, which was set above. The result is not tested, so a write that fails does not
    // turn away a key that was accepted.
    write_changes();

    password_expired_ = false;
    grace_days_left_ = 0;
    if (!recovery) {
        auto& pass = static_cast<C_CHUNK_PASS&>(chunk);
        const uint16_t d = pass.password_change_days();
        if (d != 0) {
            const int n = days_between(pass.password_stamp(), current_stamp());
            // With 30 change days and 5 grace days, day 29 is still in time. Day 30 is expired
            // with 5 days left, day 34 has 1 left, and from day 35 on none, which makes
            // mount_source() refuse. The sum is an int, so two large 16-bit values cannot wrap.
            // Zero change days means the password does not expire.
            if (n >= d) {
                password_expired_ = true;
                const int limit = d + pass.password_grace_days();
                grace_days_left_ = n < limit ? static_cast<uint16_t>(limit - n) : 0;
            }
        }
    }

    // A volume without a serial number gets one at its first writable unlock and is written at
    // once, so later opens find the same number. If making or appending it fails, as with a full
    // chunk list, the unlock still succeeds and the next one tries again.
    if (image_.newest_of_type(CHUNK_SERIAL) == nullptr && !read_only_) {
        auto serial = std::make_unique<C_CHUNK_SERIAL>();
        uint8_t guid[16];
        if (make_guid(guid) == VE_SUCCESS) {
            serial->fill(guid);
            if (image_.append_chunk(std::move(serial)) == VE_SUCCESS) write_changes();
        }
    }
    decrypted_ = true;
    return VE_SUCCESS;
}

// Decrypts a copy, so the chunk keeps its stored bytes. The 24 bytes from offset 8 are three DES
// blocks: 8..15 must equal the check text, and 16..27 then give the three words. On a mismatch, a
// missing chunk or a key under 8 bytes the words stay zero; the unlock itself is not refused here.
void C_HEADER::key_check() {
    std::fill(std::begin(check_words_), std::end(check_words_), 0u);
    const C_CHUNK* check = image_.newest_of_type(CHUNK_CHECK);
    if (check == nullptr || key_length_ < 8) return;
    uint8_t copy[32];
    std::memcpy(copy, check->data(), sizeof copy);
    exp_header_des_crypt(0, copy + 8, 24, key_, nullptr);
    if (CRYPTO_memcmp(copy + 8, CHECK_TEXT_SHORT, 8) == 0) {
        check_words_[0] = load_le32(copy + 16);
        check_words_[1] = load_le32(copy + 20);
        check_words_[2] = load_le32(copy + 24);
    }
    OPENSSL_cleanse(copy, sizeof copy);
}

// An administrator chunk takes precedence over a contact chunk, even when its own contact text is
// empty.
std::string C_HEADER::backdoor_contact() const {
    if (const auto* admin = static_cast<const C_CHUNK_ADMIN*>(image_.newest_of_type(CHUNK_ADMIN))) return admin->contact();
    if (const auto* contact = static_cast<const C_CHUNK_CONTACT*>(image_.newest_of_type(CHUNK_CONTACT)))
        return contact->contact();
    return {};
}

// Points into the chunk held by image_, so it is valid only as long as that chunk is. The field is
// 16 raw bytes with no terminating zero.
const uint8_t* C_HEADER::backdoor_groupserial() const {
    const C_CHUNK* admin = image_.newest_of_type(CHUNK_ADMIN);
    return admin ? admin->data() + C_CHUNK_ADMIN::k_group_serial_offset : nullptr;
}

// The block covers bytes 520..2035 of the chunk and so includes the group serial, the group name
// and the contact text. The same lifetime applies as for backdoor_groupserial().
const uint8_t* C_HEADER::backdoor_branddata() const {
    const C_CHUNK* admin = image_.newest_of_type(CHUNK_ADMIN);
    return admin ? admin->data() + C_CHUNK_ADMIN::k_brand_offset : nullptr;
}

std::string C_HEADER::backdoor_groupname() const {
    const auto* admin = static_cast<const C_CHUNK_ADMIN*>(image_.newest_of_type(CHUNK_ADMIN));
    return admin ? admin->group_name() : std::string();
}

// The result tells whether a serial number exists, so out may be null just to ask. A short buffer
// gets a cut text that is still terminated: size 20 holds 19 digits and the zero. Without a serial
// number the buffer becomes an empty string.
int C_HEADER::GetSerialNumberString(char* out, size_t size) const {
    const auto* serial = static_cast<const C_CHUNK_SERIAL*>(image_.newest_of_type(CHUNK_SERIAL));
    if (out && size > 0) out[0] = '\0';
    if (serial == nullptr) return 0;
    if (out && size > 0) {
        const std::string text = serial->serial_text();
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return 1;
}

C_CHUNK_SALT* C_HEADER::GetSaltChunk() const { return static_cast<C_CHUNK_SALT*>(image_.newest_of_type(CHUNK_SALT)); }

std::string C_HEADER::description() const {
    if (!image_.has_image()) return {};
    return std::string(image_.fixed().description, header_description_length(image_.fixed()));
}

void C_HEADER::description(const char* text) {
    if (!image_.has_image()) return;
    char* field = image_.fixed().description;
    constexpr size_t size = sizeof image_.fixed().description;
    // Clearing the whole field first removes the tail of a longer earlier description, which would
    // otherwise stay readable in the unencrypted fixed part. A null text leaves the field empty.
    std::memset(field, 0, size);
    // One byte past the limit is enough to tell where the last whole character ends.
    if (text) copy_text_cut(field, size, std::string_view(text, strnlen(text, size)));
    image_.mark_fixed_changed();
}

uint16_t C_HEADER::header_version() const { return image_.has_image() ? image_.fixed().header_version.get() : 0; }
uint16_t C_HEADER::header_size() const { return image_.header_size(); }
uint16_t C_HEADER::encryption_type() const { return image_.has_image() ? image_.fixed().encryption_type.get() : 0; }
uint32_t C_HEADER::creator_version() const { return image_.has_image() ? image_.fixed().creator_version.get() : 0; }
uint32_t C_HEADER::creator_stamp() const { return image_.has_image() ? image_.fixed().creator_stamp.get() : 0; }
std::string C_HEADER::creator_title() const {
    if (!image_.has_image()) return {};
    const char* t = image_.fixed().creator_title;
    // The field may be full with no terminating zero, so its length is bounded by the field size.
    // The cut then keeps at most size - 1 bytes without splitting a UTF-8 character.
    const std::string_view title(t, vmk::fixed_text_length(t, sizeof image_.fixed().creator_title));
    return std::string(title.substr(0, utf8_cut_length(title, sizeof image_.fixed().creator_title - 1)));
}

uint8_t C_HEADER::auto_expand_percent() const { return image_.has_image() ? image_.fixed().auto_expand_percent : 0; }
void C_HEADER::auto_expand_percent(uint8_t percent) {
    if (!image_.has_image()) return;
    // The rule is applied on storing, so the getter can return something other than what was
    // passed: 87 reads back as 85, and 30 as 0.
    image_.fixed().auto_expand_percent = auto_expand_percent_rule(percent);
    image_.mark_fixed_changed();
}
uint8_t C_HEADER::auto_shrink_percent() const { return image_.has_image() ? image_.fixed().auto_shrink_percent : 0; }
void C_HEADER::auto_shrink_percent(uint8_t percent) {
    if (!image_.has_image()) return;
    image_.fixed().auto_shrink_percent = auto_shrink_percent_rule(percent);
    image_.mark_fixed_changed();
}
int C_HEADER::auto_size_notify() const { return image_.has_image() ? image_.fixed().auto_size_notify : 0; }
void C_HEADER::auto_size_notify(int notify) {
    if (!image_.has_image()) return;
    image_.fixed().auto_size_notify = notify ? 1 : 0;
    image_.mark_fixed_changed();
}

int C_HEADER::is_changed() const { return image_.has_image() && image_.is_changed() ? 1 : 0; }

uint16_t C_HEADER::password_change_days() const { return unlocked_chunk_ ? unlocked_chunk_->password_change_days() : 0; }
void C_HEADER::password_change_days(uint16_t days) {
    if (unlocked_chunk_) unlocked_chunk_->password_change_days(days);
}
uint16_t C_HEADER::password_grace_days() const { return unlocked_chunk_ ? unlocked_chunk_->password_grace_days() : 0; }
void C_HEADER::password_grace_days(uint16_t days) {
    if (unlocked_chunk_) unlocked_chunk_->password_grace_days(days);
}
// With no password chunk open, this 1 and the 255 of max_password_length() form the widest range,
// so neither limits a password.
uint8_t C_HEADER::min_password_length() const { return unlocked_chunk_ ? unlocked_chunk_->min_password_length() : 1; }
void C_HEADER::min_password_length(uint8_t length) {
    if (unlocked_chunk_) unlocked_chunk_->min_password_length(length);
}
uint8_t C_HEADER::max_password_length() const { return unlocked_chunk_ ? unlocked_chunk_->max_password_length() : 255; }
void C_HEADER::max_password_length(uint8_t length) {
    if (unlocked_chunk_) unlocked_chunk_->max_password_length(length);
}
void C_HEADER::clear_activ_keys() {
    if (unlocked_chunk_) unlocked_chunk_->clear_activ_keys();
}
VOLUME_ERROR C_HEADER::add_activ_key(const void* key) {
    return unlocked_chunk_ ? unlocked_chunk_->add_activ_key(key) : VE_INTERNAL;
}
int C_HEADER::activ_key_count() const { return 0; }
int C_HEADER::max_activ_key_count() const { return 0; }
const void* C_HEADER::activ_key(int) const { return nullptr; }

VOLUME_ERROR C_HEADER::change_password(const char* new_password) {
    if (unlocked_chunk_ == nullptr) return VE_INTERNAL;
    const VOLUME_ERROR result = unlocked_chunk_->change_password(new_password);
    // Remembered for the destructor, which passes it on to the backup record. Nothing is written
    // here; that is left to write_changes().
    if (result == VE_SUCCESS) password_changed_ = true;
    return result;
}

// Works without an unlocked password chunk, for instance with the key decrypt_by_backdoor()
// returned. It resets the password chunk nearest the end of the list.
VOLUME_ERROR C_HEADER::change_password(const char* new_password, const uint8_t* key, uint32_t key_length) {
    C_CHUNK_PASS* chunk = first_password_chunk();
    if (chunk == nullptr) return VE_DAMAGED;
    const VOLUME_ERROR result = chunk->reset_password(new_password, key, key_length);
    if (result == VE_SUCCESS) password_changed_ = true;
    return result;
}

// Read-only counts as success, so callers need not treat it separately. cipher_ is null until the
// header is unlocked or created, which keeps a header that was only opened from being written.
VOLUME_ERROR C_HEADER::write_changes() {
    if (read_only_) return VE_SUCCESS;
    if (cipher_ == nullptr) return VE_UNSUPPORTED_ENCRYPTION;
    if (!file_.is_open()) return VE_DISK_ERROR;
    return image_.write(file_);
}

int C_HEADER::IsKnownGoodHeaderBackupAvailable() {
    if (!file_.is_open()) return 0;
    C_HEADER_BACKUP backup(file_, file_name_);
    return backup.good_copy_available() ? 1 : 0;
}

void C_HEADER::DeleteHeaderBackupStream() {
    if (!file_.is_open() || read_only_) return;
    C_HEADER_BACKUP backup(file_, file_name_);
    backup.delete_stream();
}

// Works on the file and does not reload image_, so the header has to be opened again to see the
// restored copy.
int C_HEADER::RestoreLastKnownGoodHeaderBackup() {
    if (!file_.is_open() || read_only_) return 0;
    C_HEADER_BACKUP backup(file_, file_name_);
    return backup.restore_good_copy() ? 1 : 0;
}

// An expired password still mounts while grace days remain. source->key points at key_ instead of
// holding a copy, so the source must not outlive this header or a wipe_key(). The volume's data
// starts right after the header, hence the header size as data offset.
VOLUME_ERROR C_HEADER::mount_source(S_MOUNT_SOURCE* source) const {
    if (cipher_ == nullptr || !decrypted_) return VE_UNSUPPORTED_ENCRYPTION;
    if (password_expired_ && grace_days_left_ == 0) return VE_PASSWORD_EXPIRED;
    source->host_path = file_name_;
    source->bytes_per_sector = bytes_per_sector_;
    source->sectors_per_track = sectors_per_track_;
    source->tracks_per_cylinder = tracks_per_cylinder_;
    source->cylinders = cylinders_;
    source->signature = signature_;
    source->partition_type = partition_type_;
    source->key = key_;
    source->key_length = key_length_;
    source->data_offset = header_size();
    source->encryption_type = encryption_type();
    source->read_only = read_only_;
    return VE_SUCCESS;
}

VOLUME_ERROR C_HEADER::fill_mount_nt(S_MOUNT_NT* record) {
    S_MOUNT_SOURCE source;
    // The first call is the gate: a locked or expired volume is turned away before a resize is
    // offered. VE_SUCCESS is zero, so any other result returns.
    if (VOLUME_ERROR e = mount_source(&source)) return e;
    // The offer never stops the mount; a resize changes the geometry the record takes.
    if (offer_auto_resize() == VE_SUCCESS) mount_source(&source);
    const VOLUME_ERROR result = ::fill_mount_nt(source, record);
    // Pending header changes are saved only once the mount record is filled. A failed write does
    // not undo the mount, since the result returned is that of the record.
    if (result == VE_SUCCESS) write_changes();
    return result;
}

// Keeps the same order as fill_mount_nt(): gate, offer, refreshed source, record, write. A change
// to one of them usually belongs in both.
VOLUME_ERROR C_HEADER::fill_mount_95(S_MOUNT_95* record) {
    S_MOUNT_SOURCE source;
    if (VOLUME_ERROR e = mount_source(&source)) return e;
    // The offer never stops the mount; a resize changes the geometry the record takes.
    if (offer_auto_resize() == VE_SUCCESS) mount_source(&source);
    const VOLUME_ERROR result = ::fill_mount_95(source, record);
    if (result == VE_SUCCESS) write_changes();
    return result;
}
