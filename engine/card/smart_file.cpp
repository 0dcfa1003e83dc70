#include "engine/card/smart_file.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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

constexpr unsigned k_card_mode = 0600;
constexpr size_t k_volume_text_limits[4] = {255, 255, 255, 32};
constexpr size_t k_volume_label_serial = 8;
constexpr size_t k_pin_file_read = 512;
constexpr size_t k_pin_limit = 256;
// Texts are kept exactly: no end-of-line changes, and white space that is an element's
// whole text stays.
constexpr unsigned k_parse_options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                                     pugi::parse_declaration | pugi::parse_ws_pcdata_single;

S_SMART_HDR* clear_part(std::vector<uint8_t>& image) { return reinterpret_cast<S_SMART_HDR*>(image.data()); }
S_SMART_SECRET* secret_part(std::vector<uint8_t>& image) {
    return reinterpret_cast<S_SMART_SECRET*>(image.data() + SMART_CLEAR_BYTES);
}

uint32_t word_sum(const uint8_t* p, size_t words) {
    uint32_t sum = 0;
    for (size_t i = 0; i < words; ++i) sum += vmk::load_le32(p + 4 * i);
    return sum;
}

uint32_t checksum_a(const std::vector<uint8_t>& image) { return word_sum(image.data() + SMART_CLEAR_BYTES + 4, 255); }
uint32_t checksum_b(const std::vector<uint8_t>& image) {
    return word_sum(image.data() + SMART_STORE_OFFSET, SMART_STORE_BYTES / 4);
}

std::string hex_of(const uint8_t* bytes, size_t count) { return vmk::bytes_to_hex(bytes, count); }

// A password text wiped when it goes.
struct SECRET_TEXT {
    std::string text;
    ~SECRET_TEXT() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Reads up to size bytes from the start of the file; the count read, -1 when it cannot be
// opened.
long read_start(const std::string& path, uint8_t* out, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return -1;
    const size_t n = std::fread(out, 1, size, f);
    std::fclose(f);
    return static_cast<long>(n);
}

bool file_exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return errno != ENOENT && errno != ENOTDIR;
    std::fclose(f);
    return true;
}

std::string text_of(const pugi::xml_node& entry, const char* child) { return entry.child(child).child_value(); }

void append_text(pugi::xml_node& entry, const char* name, const std::string& text) {
    entry.append_child(name).text().set(text.c_str());
}

}  // namespace

std::string smart_file_path(const std::string& drive_root) {
    std::string root = drive_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    return root + "/" + SMART_FOLDER + "/" + SMART_FILE_NAME;
}

bool read_pin_file(const std::string& card_folder, std::string* pin) {
    pin->clear();
    std::string text(k_pin_file_read, '\0');
    const long n = read_start(card_folder + "/" + SMART_PIN_FILE_NAME, reinterpret_cast<uint8_t*>(text.data()),
                              text.size());
    if (n <= 0) return false;
    text.resize(static_cast<size_t>(n));
    text.resize(std::min(text.find('\0'), text.size()));
    text.resize(utf8_cut_length(text, k_pin_limit));
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    const size_t last = text.find_last_not_of(blanks);
    std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    OPENSSL_cleanse(text.data(), text.size());
    bool printable = !trimmed.empty();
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

void C_SMART_FILE::load_new_store() {
    document_.reset();
    has_document_ = document_.load_string(SMART_NEW_STORE, k_parse_options);
}

void C_SMART_FILE::free_image() {
    if (!image_.empty()) OPENSSL_cleanse(image_.data(), image_.size());
    image_.clear();
    image_.shrink_to_fit();
}

void C_SMART_FILE::reset() {
    free_image();
    load_new_store();
}

pugi::xml_node C_SMART_FILE::entries() const { return document_.child("Smartcard").child("Entries"); }

std::string C_SMART_FILE::store_text() const {
    std::ostringstream out;
    document_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

int C_SMART_FILE::derive_password_key(const char* password) {
    const S_SMART_HDR* hdr = clear_part(image_);
    const S_SMART_SECRET* secret = secret_part(image_);
    SECRET_TEXT text{password ? password : ""};
    if (secret->usb_bound != 0) text.text += hex_of(secret->usb_digest, sizeof secret->usb_digest);
    const std::string salt = hex_of(hdr->card_id, sizeof hdr->card_id);
    return PBKDF2(password_key_, sizeof password_key_, text.text.c_str(), reinterpret_cast<const uint8_t*>(salt.data()),
                  salt.size(), SMART_KEY_ITERATIONS)
               ? SMART_SUCCESS
               : SMART_FAILED;
}

std::string entry_value_bytes(const std::string& hex) {
    // The value was written last byte first: read from the end, two characters a byte.
    std::string bytes;
    for (size_t i = hex.size(); i > 0;) {
        if (i >= 2) {
            bytes += static_cast<char>(hex_digit_value(hex[i - 2]) << 4 | hex_digit_value(hex[i - 1]));
            i -= 2;
        } else {
            bytes += static_cast<char>(hex_digit_value(hex[0]));
            i = 0;
        }
    }
    return bytes;
}

bool C_SMART_FILE::password_matches(const char* password) {
    if (!is_open()) return false;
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
    image_.assign(SMART_FILE_BYTES, 0);
    S_SMART_HDR* hdr = clear_part(image_);
    S_SMART_SECRET* secret = secret_part(image_);
    int result = get_random_key(secret, sizeof *secret) == VE_SUCCESS ? SMART_SUCCESS : SMART_FAILED;
    if (result == SMART_SUCCESS) {
        std::memcpy(hdr->magic, SMART_MAGIC, sizeof SMART_MAGIC);
        hdr->version = SMART_VERSION;
        copy_text_cut(hdr->label, SMART_LABEL_MAX + 1, label);
        if (make_guid(secret->card_id) != VE_SUCCESS) result = SMART_FAILED;
        std::memcpy(hdr->card_id, secret->card_id, sizeof hdr->card_id);
    }
    if (result == SMART_SUCCESS) {
        const bool bound = !usb_serial.empty();
        hdr->usb_bound = bound ? 1 : 0;
        secret->usb_bound = bound ? 1 : 0;
        std::memset(secret->usb_digest, 0, sizeof secret->usb_digest);
        if (bound) hash_buffer(secret->usb_digest, sizeof secret->usb_digest, usb_serial.data(), usb_serial.size());
        hdr->usb_digest_word = vmk::load_le32(secret->usb_digest);
        std::memcpy(secret->check_text, SMART_CHECK_TEXT, sizeof SMART_CHECK_TEXT);
        submit_random_from_screen();
        if (get_random_key(data_key_, sizeof data_key_) != VE_SUCCESS) result = SMART_FAILED;
        std::memcpy(secret->data_key, data_key_, sizeof data_key_);
        secret->store_size = SMART_STORE_BYTES;
        secret->text_length = 0;
        hdr->store_size = SMART_STORE_BYTES;
        hdr->text_length = 0;
    }
    if (result == SMART_SUCCESS) result = derive_password_key(password);
    if (result == SMART_SUCCESS) {
        path_ = canonical_file_name(path);
        result = save();
    }
    free_image();
    return result;
}

int C_SMART_FILE::create_on_drive(const std::string& drive_root, const char* password, const std::string& label,
                                  const std::string& usb_serial) {
    const std::string path = smart_file_path(drive_root);
    if (make_folders(parent_folder(path), 0700) != 0) return SMART_CANNOT_WRITE;
    return create(path, password, label, usb_serial);
}

int C_SMART_FILE::save() {
    if (image_.empty()) return SMART_FAILED;
    const std::string text = store_text();
    // Nothing is written for a store that does not fit.
    if (text.size() > SMART_STORE_BYTES - SMART_STORE_SLACK) return SMART_STORE_TOO_LARGE;
    uint8_t plain[SMART_SECRET_BYTES];
    std::memcpy(plain, image_.data() + SMART_CLEAR_BYTES, sizeof plain);
    uint8_t* store = image_.data() + SMART_STORE_OFFSET;
    if (get_random_key(store, SMART_STORE_BYTES) != VE_SUCCESS) return SMART_FAILED;
    std::memcpy(store, text.c_str(), text.size() + 1);
    S_SMART_HDR* hdr = clear_part(image_);
    S_SMART_SECRET* secret = secret_part(image_);
    secret->text_length = static_cast<uint32_t>(text.size());
    hdr->text_length = static_cast<uint32_t>(text.size());
    secret->checksum_b = checksum_b(image_);
    secret->checksum_a = checksum_a(image_);
    exp_header_bf_crypt(1, store, SMART_STORE_BYTES, secret->data_key, SMART_KEY_BYTES);
    exp_header_bf_crypt(1, reinterpret_cast<uint8_t*>(secret), SMART_SECRET_BYTES, password_key_, SMART_KEY_BYTES);
    const int result = write_image();
    // The object keeps working on plain text.
    std::memcpy(image_.data() + SMART_CLEAR_BYTES, plain, sizeof plain);
    OPENSSL_cleanse(plain, sizeof plain);
    OPENSSL_cleanse(store, SMART_STORE_BYTES);
    return result;
}

// The new card goes beside the old one and is renamed over it once it is on the disk.
int C_SMART_FILE::write_image() {
    FolderLock lock;
    const bool locked = lock.lock(parent_folder(path_)) == 0;
    const int e = replace_file(path_, std::string_view(reinterpret_cast<const char*>(image_.data()), image_.size()),
                               k_card_mode, locked ? &lock : nullptr);
    if (e == 0) return SMART_SUCCESS;
    return (e == ENOSPC || e == EIO || e == EDQUOT || e == EFBIG) ? SMART_CANNOT_WRITE : SMART_CANNOT_CREATE;
}

int C_SMART_FILE::open(const std::string& path, const char* password) {
    if (!file_exists(path)) return SMART_MISSING;
    if (!has_document_) return SMART_NO_XML;
    free_image();
    image_.assign(SMART_FILE_BYTES, 0);
    int result = SMART_SUCCESS;
    if (read_start(path, image_.data(), image_.size()) != static_cast<long>(SMART_FILE_BYTES)) result = SMART_CANNOT_READ;
    S_SMART_HDR* hdr = clear_part(image_);
    S_SMART_SECRET* secret = secret_part(image_);
    if (result == SMART_SUCCESS && std::memcmp(hdr->magic, SMART_MAGIC, sizeof SMART_MAGIC) != 0) result = SMART_BAD_MAGIC;
    if (result == SMART_SUCCESS && hdr->version != SMART_VERSION) result = SMART_BAD_VERSION;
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
            if (vmk::load_le32(digest) != hdr->usb_digest_word) result = SMART_WRONG_USB;
            text.text += hex_of(digest, sizeof digest);
        }
    }
    if (result == SMART_SUCCESS) {
        const std::string salt = hex_of(hdr->card_id, sizeof hdr->card_id);
        if (!PBKDF2(password_key_, sizeof password_key_, text.text.c_str(),
                    reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), SMART_KEY_ITERATIONS))
            result = SMART_FAILED;
    }
    if (result == SMART_SUCCESS) {
        exp_header_bf_crypt(0, reinterpret_cast<uint8_t*>(secret), SMART_SECRET_BYTES, password_key_, SMART_KEY_BYTES);
        if (std::memcmp(secret->check_text, SMART_CHECK_TEXT, sizeof SMART_CHECK_TEXT) != 0)
            result = SMART_WRONG_PASSWORD;
        else if (secret->checksum_a != checksum_a(image_))
            result = SMART_CORRUPTED;
    }
    if (result == SMART_SUCCESS) {
        uint8_t* store = image_.data() + SMART_STORE_OFFSET;
        exp_header_bf_crypt(0, store, SMART_STORE_BYTES, secret->data_key, SMART_KEY_BYTES);
        if (secret->checksum_b != checksum_b(image_) || secret->text_length > SMART_STORE_BYTES - SMART_STORE_SLACK) {
            result = SMART_CORRUPTED;
        } else {
            // A store that does not read back as a document is damaged: loading it would
            // lose every entry at the next save.
            const char* begin = reinterpret_cast<const char*>(store);
            const size_t length = strnlen(begin, secret->text_length);
            pugi::xml_document loaded;
            if (!loaded.load_buffer(begin, length, k_parse_options, pugi::encoding_utf8) ||
                !loaded.child("Smartcard").child("Entries")) {
                result = SMART_CORRUPTED;
            } else {
                document_.reset(loaded);
                std::memcpy(data_key_, secret->data_key, sizeof data_key_);
            }
        }
    }
    if (result != SMART_SUCCESS) {
        free_image();
        OPENSSL_cleanse(password_key_, sizeof password_key_);
        return result;
    }
    path_ = canonical_file_name(path);
    return SMART_SUCCESS;
}

int C_SMART_FILE::change_password(const std::string& path, const char* old_password, const char* new_password) {
    path_ = path;
    int result = open(path, old_password);
    if (result == SMART_SUCCESS) result = derive_password_key(new_password);
    if (result == SMART_SUCCESS) result = save();
    free_image();
    return result;
}

int C_SMART_FILE::rekey(const char* new_password) {
    if (image_.empty()) return SMART_FAILED;
    uint8_t old_key[SMART_KEY_BYTES];
    std::memcpy(old_key, password_key_, sizeof old_key);
    int result = derive_password_key(new_password);
    if (result == SMART_SUCCESS) result = save();
    // A card that was not saved still opens with the old password, so the object keeps it.
    if (result != SMART_SUCCESS) std::memcpy(password_key_, old_key, sizeof old_key);
    OPENSSL_cleanse(old_key, sizeof old_key);
    return result;
}

pugi::xml_node C_SMART_FILE::find_entry_by_id(uint32_t id) const {
    const std::string wanted = std::to_string(id);
    for (pugi::xml_node e : entries().children("Entry"))
        if (wanted == e.attribute("ID").value()) return e;
    return {};
}

pugi::xml_node C_SMART_FILE::find_entry_by_label(const std::string& label) const {
    for (pugi::xml_node e : entries().children("Entry"))
        if (label == text_of(e, "Label")) return e;
    return {};
}

std::vector<pugi::xml_node> C_SMART_FILE::search_entries(int object_class, const char* application,
                                                         const char* label) const {
    std::vector<pugi::xml_node> found;
    const std::string wanted_class = std::to_string(object_class);
    for (pugi::xml_node e : entries().children("Entry")) {
        if (object_class != -1 && wanted_class != text_of(e, "Class")) continue;
        if (application && text_of(e, "Application") != application) continue;
        if (label && text_of(e, "Label") != label) continue;
        found.push_back(e);
    }
    return found;
}

int C_SMART_FILE::add_entry(int object_class, const std::string& application, const std::string& label,
                            bool modifiable, bool sensitive, bool extractable, const char* value) {
    if (!has_document_) return SMART_NO_XML;
    if (find_entry_by_label(label)) return SMART_FAILED;
    pugi::xml_node next = document_.child("Smartcard").child("Head").child("NextObjectID");
    pugi::xml_node list = entries();
    if (!next || !list) return SMART_FAILED;
    const uint32_t id = next.text().as_uint();
    pugi::xml_node entry = list.append_child("Entry");
    entry.append_attribute("ID").set_value(id);
    append_text(entry, "Application", application);
    append_text(entry, "Label", label);
    append_text(entry, "Class", std::to_string(object_class));
    append_text(entry, "Private", "True");
    append_text(entry, "Modifiable", modifiable ? "True" : "False");
    if (value) append_text(entry, "Value", value);
    append_text(entry, "Sensitive", sensitive ? "True" : "False");
    append_text(entry, "Extractable", extractable ? "True" : "False");
    next.text().set(id + 1);
    const int result = save();
    if (result != SMART_SUCCESS) {
        // What the card does not hold, the object does not either.
        list.remove_child(entry);
        next.text().set(id);
    }
    return result;
}

int C_SMART_FILE::delete_entry(uint32_t id) {
    pugi::xml_node entry = find_entry_by_id(id);
    if (!entry) return SMART_NO_ENTRY;
    pugi::xml_document kept;
    kept.append_copy(entry);
    pugi::xml_node list = entries();
    pugi::xml_node after = entry.next_sibling();
    list.remove_child(entry);
    const int result = save();
    if (result != SMART_SUCCESS) {
        if (after) list.insert_copy_before(kept.first_child(), after);
        else list.append_copy(kept.first_child());
    }
    return result;
}

int C_SMART_FILE::count_volume_entries() const {
    return static_cast<int>(search_entries(0, VOLUME_ENTRY_APPLICATION, nullptr).size());
}

bool C_SMART_FILE::read_volume_entry(int index, std::string* password, std::string* file_name,
                                     std::string* description, std::string* serial) const {
    const std::vector<pugi::xml_node> list = search_entries(0, VOLUME_ENTRY_APPLICATION, nullptr);
    std::string* texts[4] = {password, file_name, description, serial};
    for (std::string* t : texts) t->clear();
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
    std::string bytes = entry_value_bytes(text_of(list[static_cast<size_t>(index)], "Value"));
    size_t at = 0;
    for (size_t t = 0; t < 4 && at < bytes.size(); ++t) {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        const std::string_view part(bytes.data() + at, end - at);
        texts[t]->assign(part.substr(0, utf8_cut_length(part, k_volume_text_limits[t])));
        at = end + 1;
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

void C_SMART_FILE::write_volume_entry(const std::string& password, const std::string& file_name,
                                      const std::string& description, const std::string& serial) {
    pugi::xml_node next = document_.child("Smartcard").child("Head").child("NextObjectID");
    pugi::xml_node list = entries();
    if (!next || !list) return;
    std::string bytes;
    const std::string* texts[4] = {&password, &file_name, &description, &serial};
    for (size_t t = 0; t < 4; ++t) {
        bytes.append(*texts[t], 0, utf8_cut_length(*texts[t], k_volume_text_limits[t]));
        bytes += '\0';
    }
    std::string value = hex_of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const uint32_t id = next.text().as_uint();
    pugi::xml_node entry = list.append_child("Entry");
    entry.append_attribute("ID").set_value(id);
    append_text(entry, "Application", VOLUME_ENTRY_APPLICATION);
    append_text(entry, "Label",
                VOLUME_ENTRY_LABEL_PREFIX + serial.substr(0, utf8_cut_length(serial, k_volume_label_serial)));
    append_text(entry, "Class", "0");
    append_text(entry, "Private", "True");
    append_text(entry, "Modifiable", "True");
    append_text(entry, "Value", value);
    next.text().set(id + 1);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    OPENSSL_cleanse(value.data(), value.size());
}

int C_SMART_FILE::peek_header(const std::string& path, S_SMART_HDR* out) {
    S_SMART_HDR hdr;
    if (read_start(path, reinterpret_cast<uint8_t*>(&hdr), sizeof hdr) != static_cast<long>(sizeof hdr)) return 0;
    if (std::memcmp(hdr.magic, SMART_MAGIC, sizeof SMART_MAGIC) != 0 || hdr.version != SMART_VERSION) return 0;
    if (out) *out = hdr;
    return 1;
}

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
    text->assign(hdr.label, strnlen(hdr.label, SMART_LABEL_MAX));
    return 1;
}

bool C_SMART_FILE::has_room(const std::string& drive_root) {
    uint64_t free_bytes = 0;
    return host_free_bytes(drive_root, &free_bytes) == 0 && free_bytes >= SMART_ROOM_BYTES;
}
