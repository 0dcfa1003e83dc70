// The card file itself: creating, opening, reading again, writing and re-keying a card, and
// the checks that need no password. The entries of the store are in smart_entries.cpp.
#include "engine/card/smart_file.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "engine/common/hex.h"
#include "engine/keys/digest.h"
#include "engine/keys/encryption_types.h"
#include "engine/keys/password_quality.h"
#include "engine/keys/random_pool.h"
#include "platform/disks/usb_disk.h"
#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"
#include "platform/files/host_fs.h"
#include "platform/files/text_cut.h"
#include "platform/settings/platform_profile.h"

namespace {

// Reading and writing for the owner only.
constexpr unsigned k_card_mode = 0600;
constexpr size_t k_pin_file_read = 512;
constexpr size_t k_pin_limit = 256;
// Texts are kept exactly: no end-of-line changes, and white space that is an element's
// whole text stays.
constexpr unsigned k_parse_options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                                     pugi::parse_declaration | pugi::parse_ws_pcdata_single;

// These two return views into the caller's buffer, not copies; they go stale when that buffer is
// reallocated or assigned anew.
S_SMART_HDR* clear_part(uint8_t* file) { return reinterpret_cast<S_SMART_HDR*>(file); }
S_SMART_SECRET* secret_part(uint8_t* file) { return reinterpret_cast<S_SMART_SECRET*>(file + SMART_CLEAR_BYTES); }

// The sum wraps modulo 2^32. Words are read as little-endian, so a card gives the same sum on any
// machine.
uint32_t word_sum(const uint8_t* p, size_t words) {
    uint32_t sum = 0;
    for (size_t i = 0; i < words; ++i) sum += vmk::load_le32(p + 4 * i);
    return sum;
}

// Covers 1020 bytes and leaves out the first word of the secret part, since a sum cannot include
// the field it is stored in. Both sums are taken over plain bytes, before encryption and after
// decryption.
uint32_t checksum_a(const uint8_t* file) { return word_sum(file + SMART_CLEAR_BYTES + 4, 255); }
uint32_t checksum_b(const uint8_t* file) { return word_sum(file + SMART_STORE_OFFSET, SMART_STORE_BYTES / 4); }

std::string hex_of(const uint8_t* bytes, size_t count) { return vmk::bytes_to_hex(bytes, count); }

// A password text wiped when it goes.
struct SECRET_TEXT {
    std::string text;
    ~SECRET_TEXT() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Bytes holding plain card contents, wiped when they go.
struct PLAIN_BYTES {
    std::vector<uint8_t> bytes;
    ~PLAIN_BYTES() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Reads up to size bytes from the start of the file; the count read, -1 when it cannot be
// opened.
long read_start(const std::string& path, uint8_t* out, size_t size) {
    // The "e" closes the descriptor on exec, so a child process does not inherit the open card.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return -1;
    const size_t n = std::fread(out, 1, size, f);
    std::fclose(f);
    return static_cast<long>(n);
}

// Only a missing file or folder counts as absent. A file that is there but may not be opened
// counts as existing, so read_card_file reports it as unreadable, not missing.
bool file_exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return errno != ENOENT && errno != ENOTDIR;
    std::fclose(f);
    return true;
}

// The card's bytes: SMART_MISSING, SMART_CANNOT_READ (also a file too short), or success.
int read_card_file(const std::string& path, std::vector<uint8_t>* file) {
    if (!file_exists(path)) return SMART_MISSING;
    file->assign(SMART_FILE_BYTES, 0);
    const long n = read_start(path, file->data(), file->size());
    // Only the first SMART_FILE_BYTES are looked at: a shorter file is refused, while bytes after
    // them are ignored.
    return n == static_cast<long>(SMART_FILE_BYTES) ? SMART_SUCCESS : SMART_CANNOT_READ;
}

int check_clear_part(const uint8_t* file) {
    const S_SMART_HDR* hdr = reinterpret_cast<const S_SMART_HDR*>(file);
    if (std::memcmp(hdr->magic, SMART_MAGIC, sizeof SMART_MAGIC) != 0) return SMART_BAD_MAGIC;
    if (hdr->version != SMART_VERSION) return SMART_BAD_VERSION;
    return SMART_SUCCESS;
}

}  // namespace

// Trailing slashes are dropped, so "/media/usb//" and "/media/usb" give the same path. A root of
// "/" becomes empty, or the result would begin with two slashes.
std::string smart_file_path(const std::string& drive_root) {
    std::string root = drive_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    return root + "/" + SMART_FOLDER + "/" + SMART_FILE_NAME;
}

// The result is cleared first, so every false return leaves it empty.
bool read_pin_file(const std::string& card_folder, std::string* pin) {
    pin->clear();
    std::string text(k_pin_file_read, '\0');
    const long n = read_start(card_folder + "/" + SMART_PIN_FILE_NAME, reinterpret_cast<uint8_t*>(text.data()),
                              text.size());
    if (n <= 0) return false;
    text.resize(static_cast<size_t>(n));
    // With no zero byte find gives npos, and the minimum keeps the whole text.
    text.resize(std::min(text.find('\0'), text.size()));
    // Cut before the blanks are trimmed, so leading blanks count towards the limit.
    text.resize(utf8_cut_length(text, k_pin_limit));
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    const size_t last = text.find_last_not_of(blanks);
    std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    OPENSSL_cleanse(text.data(), text.size());
    bool printable = !trimmed.empty();
    // One byte outside 0x20 to 0x7E refuses the whole PIN instead of being dropped. Spaces inside
    // it are allowed.
    for (unsigned char c : trimmed) printable = printable && c >= 0x20 && c < 0x7F;
    if (printable) *pin = trimmed;
    OPENSSL_cleanse(trimmed.data(), trimmed.size());
    return printable;
}

C_SMART_FILE::C_SMART_FILE() { load_new_store(); }

C_SMART_FILE::~C_SMART_FILE() {
    free_image();
    OPENSSL_cleanse(password_key_, sizeof password_key_);
    OPENSSL_cleanse(data_key_, sizeof data_key_);
}

// The document becomes the starting store, which is what create writes to a new card.
// has_document_ remembers whether it could be parsed; create and open refuse to work without it.
void C_SMART_FILE::load_new_store() {
    document_.reset();
    has_document_ = document_.load_string(SMART_NEW_STORE, k_parse_options);
}

void C_SMART_FILE::free_image() {
    // image_ holds the secret part in plain form, data key included, and must be wiped while its
    // size still covers the bytes. sealed_ needs no wipe, as it is the card as it lies on the
    // drive.
    if (!image_.empty()) OPENSSL_cleanse(image_.data(), image_.size());
    image_.clear();
    image_.shrink_to_fit();
    sealed_.clear();
    sealed_.shrink_to_fit();
}

void C_SMART_FILE::reset() {
    free_image();
    load_new_store();
}

pugi::xml_node C_SMART_FILE::entries() const { return document_.child("Smartcard").child("Entries"); }

std::string C_SMART_FILE::store_text() const {
    std::ostringstream out;
    // Raw format adds no indentation, which would otherwise take up room in a store of fixed size.
    document_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

// The key comes from the password, followed by the USB digest in hex when the card is bound to a
// stick, with the hex text of the card ID as salt. Both are read from image_, which must therefore
// be filled and plain. open builds the same text by itself, so a change here must be made there
// too, or existing cards no longer open.
int C_SMART_FILE::derive_password_key(const char* password) {
    const S_SMART_HDR* hdr = clear_part(image_.data());
    const S_SMART_SECRET* secret = secret_part(image_.data());
    SECRET_TEXT text{password ? password : ""};
    if (secret->usb_bound != 0) text.text += hex_of(secret->usb_digest, sizeof secret->usb_digest);
    const std::string salt = hex_of(hdr->card_id, sizeof hdr->card_id);
    return PBKDF2(password_key_, sizeof password_key_, text.text.c_str(), reinterpret_cast<const uint8_t*>(salt.data()),
                  salt.size(), SMART_KEY_ITERATIONS)
               ? SMART_SUCCESS
               : SMART_FAILED;
}

bool C_SMART_FILE::password_matches(const char* password) {
    if (!is_open()) return false;
    // derive_password_key overwrites password_key_, so the key in use is set aside and put back
    // whatever the outcome. Otherwise a wrong guess would make the next write seal the card under
    // that guess.
    uint8_t kept[SMART_KEY_BYTES];
    std::memcpy(kept, password_key_, sizeof kept);
    const bool same =
        derive_password_key(password) == SMART_SUCCESS && CRYPTO_memcmp(kept, password_key_, sizeof kept) == 0;
    std::memcpy(password_key_, kept, sizeof kept);
    OPENSSL_cleanse(kept, sizeof kept);
    return same;
}

int C_SMART_FILE::create(const std::string& path, const char* password, const std::string& label,
                         const std::string& usb_serial) {
    if (!has_document_) return SMART_NO_XML;
    if (!has_room(parent_folder(path))) return SMART_NO_ROOM;
    free_image();
    // image_ covers only the clear and secret parts; the store is built afresh from document_ at
    // each write.
    image_.assign(SMART_STORE_OFFSET, 0);
    S_SMART_HDR* hdr = clear_part(image_.data());
    S_SMART_SECRET* secret = secret_part(image_.data());
    // Random bytes fill the whole secret part first, so what the fields below leave unset is not a
    // run of known zeros. Done later, this would destroy those fields.
    int result = get_random_key(secret, sizeof *secret) == VE_SUCCESS ? SMART_SUCCESS : SMART_FAILED;
    if (result == SMART_SUCCESS) {
        std::memcpy(hdr->magic, SMART_MAGIC, sizeof SMART_MAGIC);
        hdr->version = SMART_VERSION;
        copy_text_cut(hdr->label, SMART_LABEL_MAX + 1, label);
        if (make_guid(secret->card_id) != VE_SUCCESS) result = SMART_FAILED;
        // The ID stands in both parts. The clear copy is the salt, which must be readable before
        // anything is decrypted, and refresh uses it to recognise the card.
        std::memcpy(hdr->card_id, secret->card_id, sizeof hdr->card_id);
    }
    if (result == SMART_SUCCESS) {
        const bool bound = !usb_serial.empty();
        // The clear flag tells open to look for a stick before it can decrypt; the secret one
        // steers derive_password_key.
        hdr->usb_bound = bound ? 1 : 0;
        secret->usb_bound = bound ? 1 : 0;
        std::memset(secret->usb_digest, 0, sizeof secret->usb_digest);
        if (bound) hash_buffer(secret->usb_digest, sizeof secret->usb_digest, usb_serial.data(), usb_serial.size());
        // Only the first four bytes of the digest are kept in the clear, enough to search for the
        // stick. The whole digest stays in the secret part.
        hdr->usb_digest_word = vmk::load_le32(secret->usb_digest);
        std::memcpy(secret->check_text, SMART_CHECK_TEXT, sizeof SMART_CHECK_TEXT);
        submit_random_from_screen();
        if (get_random_key(data_key_, sizeof data_key_) != VE_SUCCESS) result = SMART_FAILED;
        // The store is encrypted with this random key, not with the password key, so the data key
        // stays the same when the password changes.
        std::memcpy(secret->data_key, data_key_, sizeof data_key_);
        secret->store_size = SMART_STORE_BYTES;
        secret->text_length = 0;
        hdr->store_size = SMART_STORE_BYTES;
        hdr->text_length = 0;
    }
    // Must follow the steps above, as it reads the card ID and the USB digest from image_.
    if (result == SMART_SUCCESS) result = derive_password_key(password);
    if (result == SMART_SUCCESS) {
        path_ = canonical_file_name(path);
        result = write_card(nullptr);
    }
    // The card is not left open, even on success; the caller opens it to use it.
    free_image();
    return result;
}

int C_SMART_FILE::create_on_drive(const std::string& drive_root, const char* password, const std::string& label,
                                  const std::string& usb_serial) {
    const std::string path = smart_file_path(drive_root);
    // The folder has to exist first, because create asks for the free space of that folder.
    if (make_folders(parent_folder(path), 0700) != 0) return SMART_CANNOT_WRITE;
    return create(path, password, label, usb_serial);
}

// The new card goes beside the old one and is renamed over it once it is on the disk; a
// write or sync that fails leaves the old card as it was.
int C_SMART_FILE::write_card(const FolderLock* held) {
    // image_ supplies the clear and secret parts in plain form, so the card must have been opened
    // or be in creation.
    if (image_.empty()) return SMART_FAILED;
    SECRET_TEXT text{store_text()};
    // Nothing is written for a store that does not fit.
    if (text.text.size() > SMART_STORE_BYTES - SMART_STORE_SLACK) return SMART_STORE_TOO_LARGE;
    PLAIN_BYTES plain;
    plain.bytes.assign(SMART_FILE_BYTES, 0);
    uint8_t* file = plain.bytes.data();
    std::memcpy(file, image_.data(), SMART_STORE_OFFSET);
    uint8_t* store = file + SMART_STORE_OFFSET;
    // Random bytes fill the store before the text is laid over its start, so the unused rest does
    // not show how long the text is. The terminating zero is copied too, and unseal stops there.
    if (get_random_key(store, SMART_STORE_BYTES) != VE_SUCCESS) return SMART_FAILED;
    std::memcpy(store, text.text.c_str(), text.text.size() + 1);
    S_SMART_HDR* hdr = clear_part(file);
    S_SMART_SECRET* secret = secret_part(file);
    secret->text_length = static_cast<uint32_t>(text.text.size());
    hdr->text_length = static_cast<uint32_t>(text.text.size());
    // The order matters: checksum_b is a field of the secret part, which checksum_a covers, so it
    // has to be in place first.
    secret->checksum_b = checksum_b(file);
    secret->checksum_a = checksum_a(file);
    // The store goes first, because its key is read from the secret part, which the next call
    // encrypts.
    exp_header_bf_crypt(1, store, SMART_STORE_BYTES, secret->data_key, SMART_KEY_BYTES);
    exp_header_bf_crypt(1, reinterpret_cast<uint8_t*>(secret), SMART_SECRET_BYTES, password_key_, SMART_KEY_BYTES);
    // Declared outside the condition so that the lock lasts until the file is replaced. When it
    // cannot be had, held stays null and the write goes ahead without it.
    FolderLock own;
    if (!held && own.lock(parent_folder(path_)) == 0) held = &own;
    const int e = replace_file(path_, std::string_view(reinterpret_cast<const char*>(file), SMART_FILE_BYTES),
                               k_card_mode, held);
    if (e != 0)
        return (e == ENOSPC || e == EIO || e == EDQUOT || e == EFBIG) ? SMART_CANNOT_WRITE : SMART_CANNOT_CREATE;
    // What is on the drive now: all encrypted but the clear part.
    sealed_ = plain.bytes;
    // The lengths in image_ change only once the file is in place. The checksums are not copied
    // back, since each write computes them anew.
    S_SMART_SECRET* kept = secret_part(image_.data());
    kept->text_length = static_cast<uint32_t>(text.text.size());
    clear_part(image_.data())->text_length = static_cast<uint32_t>(text.text.size());
    return SMART_SUCCESS;
}

// Works on a copy and touches the object only after the last check, so a failure leaves the
// document, image_ and sealed_ as they were. password_key_ must be set beforehand.
int C_SMART_FILE::unseal(const std::vector<uint8_t>& file) {
    PLAIN_BYTES plain;
    plain.bytes = file;
    uint8_t* bytes = plain.bytes.data();
    S_SMART_SECRET* secret = secret_part(bytes);
    exp_header_bf_crypt(0, reinterpret_cast<uint8_t*>(secret), SMART_SECRET_BYTES, password_key_, SMART_KEY_BYTES);
    // A wrong key turns the check text into noise, which tells a wrong password from damage. The
    // checksums are looked at only after the key has proved right.
    if (std::memcmp(secret->check_text, SMART_CHECK_TEXT, sizeof SMART_CHECK_TEXT) != 0) return SMART_WRONG_PASSWORD;
    if (secret->checksum_a != checksum_a(bytes)) return SMART_CORRUPTED;
    uint8_t* store = bytes + SMART_STORE_OFFSET;
    // Possible only now, as the data key comes out of the secret part that has just been decrypted
    // and checked.
    exp_header_bf_crypt(0, store, SMART_STORE_BYTES, secret->data_key, SMART_KEY_BYTES);
    if (secret->checksum_b != checksum_b(bytes) || secret->text_length > SMART_STORE_BYTES - SMART_STORE_SLACK)
        return SMART_CORRUPTED;
    // A store that does not read back as a document is damaged: loading it would lose
    // every entry at the next save.
    const char* begin = reinterpret_cast<const char*>(store);
    // Stops at the first zero byte or at the recorded length, whichever comes first, so the random
    // filling is not parsed.
    const size_t length = strnlen(begin, secret->text_length);
    pugi::xml_document loaded;
    if (!loaded.load_buffer(begin, length, k_parse_options, pugi::encoding_utf8) ||
        !loaded.child("Smartcard").child("Entries"))
        return SMART_CORRUPTED;
    // Replaces the whole document: nodes obtained before this call are no longer valid.
    document_.reset(loaded);
    std::memcpy(data_key_, secret->data_key, sizeof data_key_);
    if (!image_.empty()) OPENSSL_cleanse(image_.data(), image_.size());
    image_.assign(bytes, bytes + SMART_STORE_OFFSET);
    // Kept as read, still encrypted, so that refresh can compare it with the file and change can
    // return to it.
    sealed_ = file;
    return SMART_SUCCESS;
}

int C_SMART_FILE::open(const std::string& path, const char* password) {
    if (!file_exists(path)) return SMART_MISSING;
    if (!has_document_) return SMART_NO_XML;
    free_image();
    std::vector<uint8_t> file;
    int result = read_card_file(path, &file);
    // The file was there a moment ago, so its vanishing now is reported as a failed read.
    if (result == SMART_MISSING) result = SMART_CANNOT_READ;
    if (result == SMART_SUCCESS) result = check_clear_part(file.data());
    // The fields may be read only while result is a success, since the buffer is empty if the file
    // vanished.
    const S_SMART_HDR* hdr = clear_part(file.data());
    SECRET_TEXT text{password ? password : ""};
    if (result == SMART_SUCCESS && hdr->usb_bound != 0) {
        char serial[100] = {};
        C_USB_DISK disk;
        uint8_t digest[16];
        if (!is_xp_or_later()) {
            result = SMART_NEEDS_SERIALS;
        } else if (!disk.find_by_digest(hdr->usb_digest_word, serial, sizeof serial)) {
            result = SMART_WRONG_USB;
        } else {
            hash_buffer(digest, sizeof digest, serial, std::strlen(serial));
            // The digest is computed again from the serial that was found. The header holds four
            // of its bytes, but all sixteen go into the key, so another stick that happens to
            // share those four still fails in unseal.
            if (vmk::load_le32(digest) != hdr->usb_digest_word) result = SMART_WRONG_USB;
            text.text += hex_of(digest, sizeof digest);
        }
    }
    if (result == SMART_SUCCESS) {
        const std::string salt = hex_of(hdr->card_id, sizeof hdr->card_id);
        // Repeats derive_password_key with values from the file, because image_ stays empty until
        // unseal succeeds, and unseal needs this key.
        if (!PBKDF2(password_key_, sizeof password_key_, text.text.c_str(),
                    reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), SMART_KEY_ITERATIONS))
            result = SMART_FAILED;
    }
    if (result == SMART_SUCCESS) result = unseal(file);
    // A failed open leaves no card image and no password key behind, not even those of a card that
    // was open before.
    if (result != SMART_SUCCESS) {
        free_image();
        OPENSSL_cleanse(password_key_, sizeof password_key_);
        return result;
    }
    path_ = canonical_file_name(path);
    return SMART_SUCCESS;
}

int C_SMART_FILE::refresh() {
    if (!is_open()) return SMART_FAILED;
    std::vector<uint8_t> file;
    // Any nonzero result is returned, which relies on SMART_SUCCESS being 0.
    if (const int result = read_card_file(path_, &file)) return result;
    // An unchanged file skips the decryption and leaves the document alone, including edits not
    // yet written.
    if (file == sealed_) return SMART_SUCCESS;
    if (const int result = check_clear_part(file.data())) return result;
    // A card made anew in its place is another card, whatever its password.
    const uint8_t* id = clear_part(file.data())->card_id;
    if (std::memcmp(id, clear_part(image_.data())->card_id, sizeof S_SMART_HDR::card_id) != 0) return SMART_MISSING;
    // Decrypts with the key already held, so a card whose password was changed elsewhere ends in
    // SMART_WRONG_PASSWORD.
    return unseal(file);
}

// Locks the folder, reads the card again, runs the edit on that fresh state and writes the result
// under the same lock, so another process's change is not overwritten. The edit must find its
// nodes itself and return SMART_SUCCESS to have anything written.
int C_SMART_FILE::change(const std::function<int()>& edit) {
    if (!is_open()) return SMART_FAILED;
    FolderLock lock;
    const bool locked = lock.lock(parent_folder(path_)) == 0;
    int result = refresh();
    if (result != SMART_SUCCESS) return result;
    uint8_t key[SMART_KEY_BYTES];
    // rekey's edit replaces the password key, and sealed_ opens only with the one that was valid
    // before the edit.
    std::memcpy(key, password_key_, sizeof key);
    result = edit();
    if (result == SMART_SUCCESS) result = write_card(locked ? &lock : nullptr);
    if (result != SMART_SUCCESS) {
        // The card on the drive is the one read above: the object goes back to it.
        std::memcpy(password_key_, key, sizeof key);
        const std::vector<uint8_t> kept = sealed_;
        // If even the last good copy does not open, the object falls back to no card and the
        // starting store, so half-made edits do not remain.
        if (unseal(kept) != SMART_SUCCESS) reset();
    }
    OPENSSL_cleanse(key, sizeof key);
    return result;
}

int C_SMART_FILE::change_password(const std::string& path, const char* old_password, const char* new_password) {
    // Read and written under one lock, so that nobody's change in between is lost.
    FolderLock lock;
    const bool locked = lock.lock(parent_folder(path)) == 0;
    path_ = path;
    int result = open(path, old_password);
    // open has filled image_, from which the new key takes the card ID and the USB digest; the
    // entries and the data key stay as they are.
    if (result == SMART_SUCCESS) result = derive_password_key(new_password);
    if (result == SMART_SUCCESS) result = write_card(locked ? &lock : nullptr);
    // Leaves the card closed whether or not the change succeeded, unlike rekey, which works on the
    // open card and keeps it open.
    free_image();
    return result;
}

// Only the password key changes in the edit. change then writes the card under the new key, or
// puts the old key back if that fails.
int C_SMART_FILE::rekey(const char* new_password) {
    return change([&] { return derive_password_key(new_password); });
}

// Needs no password, as it reads only the clear part. It gives 1 for a card of this version and 0
// otherwise, with out left untouched; a null out just asks whether this is a card.
int C_SMART_FILE::peek_header(const std::string& path, S_SMART_HDR* out) {
    S_SMART_HDR hdr;
    if (read_start(path, reinterpret_cast<uint8_t*>(&hdr), sizeof hdr) != static_cast<long>(sizeof hdr)) return 0;
    if (std::memcmp(hdr.magic, SMART_MAGIC, sizeof SMART_MAGIC) != 0 || hdr.version != SMART_VERSION) return 0;
    if (out) *out = hdr;
    return 1;
}

// text is filled in every case, with the label or with a message saying why there is none, so only
// the return value tells the two apart.
int C_SMART_FILE::peek_label(const std::string& path, std::string* text) {
    S_SMART_HDR hdr;
    const long n = read_start(path, reinterpret_cast<uint8_t*>(&hdr), sizeof hdr);
    if (n < 0) {
        *text = "No smartcard file.";
        return 0;
    }
    if (n != static_cast<long>(sizeof hdr) || std::memcmp(hdr.magic, SMART_MAGIC, sizeof SMART_MAGIC) != 0) {
        *text = "Invalid smartcard file.";
        return 0;
    }
    if (hdr.version != SMART_VERSION) {
        *text = "Incompatible version.";
        return 0;
    }
    // The length is bounded because a label read from a file may lack its terminating zero.
    text->assign(hdr.label, strnlen(hdr.label, SMART_LABEL_MAX));
    return 1;
}

// A failed query counts as no room. create passes the card's folder, not the root of the drive.
bool C_SMART_FILE::has_room(const std::string& drive_root) {
    uint64_t free_bytes = 0;
    return host_free_bytes(drive_root, &free_bytes) == 0 && free_bytes >= SMART_ROOM_BYTES;
}
