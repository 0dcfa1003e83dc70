/*
 * Keeps volume entries and keys on a PKCS #11 token as data objects, all through the one module
 * session the token server holds. Objects are found by label and application, and both classes
 * share the search, list and replace helpers. A volume entry's value is four zero-ended texts in a
 * fixed order; a key is first encrypted with a DES3 key that stays on the token.
 * C_TOKEN_ENTRY::read() leaves the object's handle behind, and write() uses it to choose between
 * changing and creating. Clear copies of secrets held in local buffers are wiped after use.
 */
#include "tokenserver/token_entries.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "engine/common/hex.h"
#include "engine/devices/token_result.h"
#include "platform/files/text_cut.h"
#include "tokenserver/token_server.h"
#include "tokenserver/module_call.h"

namespace {

constexpr size_t LABEL_LIMIT = 32;
constexpr size_t TEXT_LIMIT = 255;
constexpr size_t SERIAL_LIMIT = 32;
// Holds the longest value write() can build: three texts of 255 bytes, a serial of 32 and four
// zeros make 801.
constexpr size_t ENTRY_VALUE_BYTES = 1000;
constexpr size_t KEY_VALUE_BYTES = 8192;
constexpr size_t KEY_SERIAL_CHARACTERS = 8;
constexpr size_t LIST_BYTES_PER_ENTRY = 35;
constexpr size_t CHECK_BYTES = 1024;
constexpr CK_BYTE CHECK_BYTE = 0x33;

// Not const, because CK_ATTRIBUTE holds a plain void pointer. They are globals so that a template
// can point at them for as long as it lives.
CK_OBJECT_CLASS g_data_class = CKO_DATA;
CK_BBOOL g_true = CK_TRUE;
CK_BBOOL g_false = CK_FALSE;

// A text cut to at most limit bytes, never inside a character.
std::string cut_text(const std::string& text, size_t limit) { return text.substr(0, utf8_cut_length(text, limit)); }

// The attribute borrows the text's buffer. The string must outlive the module call, so callers
// keep it in a named variable, not a temporary.
CK_ATTRIBUTE text_attribute(CK_ATTRIBUTE_TYPE type, const std::string& text) {
    return {type, const_cast<char*>(text.data()), text.size()};
}

CK_ATTRIBUTE flag(CK_ATTRIBUTE_TYPE type, bool value) { return {type, value ? &g_true : &g_false, sizeof(CK_BBOOL)}; }

// The first object of a template; a failed search is no object.
CK_OBJECT_HANDLE find_one(C_TOKEN_SERVER& server, CK_ATTRIBUTE* attributes, CK_ULONG count) {
    CK_FUNCTION_LIST* f = server.functions();
    // From here the session has an active search, and PKCS #11 allows it just one.
    // C_FindObjectsFinal must run even when C_FindObjects fails, or the next search is refused.
    if (module_call(f->C_FindObjectsInit, server.session(), attributes, count) != CKR_OK) return 0;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (module_call(f->C_FindObjects, server.session(), &object, 1, &found) != CKR_OK || found != 1) object = 0;
    module_call(f->C_FindObjectsFinal, server.session());
    return object;
}

// The texts of an entry's value, each up to its zero or the end of what the token gave.
std::vector<std::string> split_value(const char* value, size_t length, size_t count) {
    std::vector<std::string> texts;
    size_t at = 0;
    while (texts.size() < count) {
        // Clamping keeps the pointer inside the value once at has passed the end. The 5 bytes
        // "pw", 0, "f", 0 with count 4 give "pw", "f", "" and "": a short value still yields count
        // texts, so read() can index all four.
        const char* start = value + std::min(at, length);
        const size_t left = length - std::min(at, length);
        const size_t n = strnlen(start, left);
        texts.emplace_back(start, n);
        at += n + 1;
    }
    return texts;
}

// Sets the value of an existing object. A module that keeps data values fixed gets the new
// object first and loses the old one after it, so a failure leaves the old entry whole.
CK_RV replace_value(C_TOKEN_SERVER& server, CK_OBJECT_HANDLE* object, CK_ATTRIBUTE value, CK_ATTRIBUTE* t,
                    CK_ULONG count) {
    CK_FUNCTION_LIST* f = server.functions();
    CK_RV rv = module_call(f->C_SetAttributeValue, server.session(), *object, &value, 1);
    // Success and ordinary errors end here. Just the two answers that mean the value is fixed lead
    // on to a new object, which is why t must be the full template and already carry the same
    // value.
    if (rv != CKR_ATTRIBUTE_READ_ONLY && rv != CKR_ACTION_PROHIBITED) return rv;
    CK_OBJECT_HANDLE created = 0;
    rv = module_call(f->C_CreateObject, server.session(), t, count, &created);
    if (rv != CKR_OK) return rv;
    module_call(f->C_DestroyObject, server.session(), *object);
    *object = created;
    return CKR_OK;
}

// clear() alone would leave the characters in the buffer, and OPENSSL_cleanse is not optimised
// away as a plain memset could be.
void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

// Gives the labels joined by semicolons, without their prefix: with prefix "P-", the labels "P-01"
// and "X" become "01;X". The result is empty if the search fails.
int list_token_labels(C_TOKEN_SERVER& server, const char* application, const char* prefix, std::string* out,
                      size_t size) {
    out->clear();
    CK_FUNCTION_LIST* f = server.functions();
    std::string app = application;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &g_data_class, sizeof g_data_class}, text_attribute(CKA_APPLICATION, app),
                        flag(CKA_TOKEN, true)};
    if (const CK_RV rv = module_call(f->C_FindObjectsInit, server.session(), t, 3)) return token_result_from_ckr(rv);
    // size limits how many objects are asked for, not the length of the text: 350 allows 10
    // handles. Objects beyond that are left out without an error.
    std::vector<CK_OBJECT_HANDLE> objects(size / LIST_BYTES_PER_ENTRY);
    CK_ULONG found = 0;
    if (const CK_RV rv = module_call(f->C_FindObjects, server.session(), objects.data(), objects.size(), &found)) {
        module_call(f->C_FindObjectsFinal, server.session());
        return token_result_from_ckr(rv);
    }
    const std::string lead = prefix;
    bool first = true;
    for (CK_ULONG i = 0; i < found && i < objects.size(); ++i) {
        char label[LABEL_LIMIT + 1] = {};
        CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
        // A label longer than the 33-byte buffer makes the call fail, and an unavailable one
        // reports a huge length. Either way the object is skipped before a separator is written.
        if (module_call(f->C_GetAttributeValue, server.session(), objects[i], &a, 1) != CKR_OK || a.ulValueLen > sizeof label)
            continue;
        std::string text(label, strnlen(label, a.ulValueLen));
        // A label without the prefix is listed whole, not cut.
        if (text.compare(0, lead.size(), lead) == 0) text.erase(0, lead.size());
        // Tested with a flag and not with out->empty(), since a label that is just the prefix adds
        // an empty text and still needs its separator.
        if (!first) out->push_back(';');
        first = false;
        out->append(text);
    }
    module_call(f->C_FindObjectsFinal, server.session());
    return TOKEN_SUCCESS;
}

C_TOKEN_ENTRY::~C_TOKEN_ENTRY() {
    wipe(password_);
    wipe(file_name_);
    wipe(description_);
    wipe(serial_);
}

void C_TOKEN_ENTRY::set_fields(const char* password, const char* file_name, const char* description,
                               const char* serial) {
    // A null argument keeps the field as it is; an empty text clears it. The old password is wiped
    // first, as assigning a shorter one would leave its tail in the buffer.
    if (password) {
        wipe(password_);
        password_ = cut_text(password, TEXT_LIMIT);
    }
    if (file_name) file_name_ = cut_text(file_name, TEXT_LIMIT);
    if (description) description_ = cut_text(description, TEXT_LIMIT);
    if (serial) serial_ = cut_text(serial, SERIAL_LIMIT);
}

CK_OBJECT_HANDLE C_TOKEN_ENTRY::find() {
    std::string app = VOLUME_ENTRY_APP;
    CK_ATTRIBUTE t[] = {text_attribute(CKA_LABEL, label_), {CKA_CLASS, &g_data_class, sizeof g_data_class},
                        text_attribute(CKA_APPLICATION, app), flag(CKA_TOKEN, true)};
    return find_one(server_, t, 4);
}

int C_TOKEN_ENTRY::read(const std::string& label) {
    label_ = cut_text(label, LABEL_LIMIT);
    // Kept for write(). When nothing is found it is 0, and a write() after this creates the entry.
    object_ = find();
    if (!object_) return TOKEN_NOT_FOUND;
    std::vector<char> value(ENTRY_VALUE_BYTES);
    CK_ATTRIBUTE a{CKA_VALUE, value.data(), value.size()};
    const CK_RV rv = module_call(server_.functions()->C_GetAttributeValue, server_.session(), object_, &a, 1);
    if (rv == CKR_OK && a.ulValueLen <= value.size()) {
        std::vector<std::string> texts = split_value(value.data(), a.ulValueLen, 4);
        // None of the four pointers is null, so every field is replaced, and texts absent from the
        // value become empty.
        set_fields(texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), texts[3].c_str());
        for (std::string& t : texts) wipe(t);
    }
    OPENSSL_cleanse(value.data(), value.size());
    return rv == CKR_OK ? TOKEN_SUCCESS : token_result_from_ckr(rv);
}

int C_TOKEN_ENTRY::write(const std::string& label) {
    label_ = cut_text(label, LABEL_LIMIT);
    std::string value;
    // The order must match the one read() hands to set_fields(). "pw", "f", "" and "01" take 3 + 2
    // + 1 + 3 = 9 bytes; the empty text keeps its zero, so the serial stays fourth.
    for (const std::string* text : {&password_, &file_name_, &description_, &serial_}) {
        value += *text;
        value.push_back('\0');
    }
    std::string app = VOLUME_ENTRY_APP;
    CK_ATTRIBUTE t[] = {text_attribute(CKA_LABEL, label_),
                        text_attribute(CKA_VALUE, value),
                        {CKA_CLASS, &g_data_class, sizeof g_data_class},
                        text_attribute(CKA_APPLICATION, app),
                        flag(CKA_TOKEN, true),
                        flag(CKA_PRIVATE, true),
                        flag(CKA_MODIFIABLE, true)};
    // No search is made here: the handle from an earlier read() or write() decides. t[1] is the
    // value attribute, so its place in the template matters.
    const CK_RV rv = object_ ? replace_value(server_, &object_, t[1], t, 7)
                             : module_call(server_.functions()->C_CreateObject, server_.session(), t, 7, &object_);
    wipe(value);
    return token_result_from_ckr(rv);
}

int C_TOKEN_ENTRY::remove(const std::string& label) {
    label_ = cut_text(label, LABEL_LIMIT);
    const CK_OBJECT_HANDLE object = find();
    if (!object) return TOKEN_NOT_FOUND;
    return token_result_from_ckr(module_call(server_.functions()->C_DestroyObject, server_.session(), object));
}

int C_TOKEN_ENTRY::list(std::string* out, size_t size) {
    return list_token_labels(server_, VOLUME_ENTRY_APP, VOLUME_ENTRY_PREFIX, out, size);
}

void C_TOKEN_KEYS::set_label(const std::string& serial) {
    // At most the first 8 bytes of the serial count: "0123456789" is stored under "01234567", and
    // serials that agree that far share one entry.
    label_ = std::string(KEY_ENTRY_PREFIX) + cut_text(serial, KEY_SERIAL_CHARACTERS);
}

CK_OBJECT_HANDLE C_TOKEN_KEYS::find_entry() {
    std::string app = KEY_ENTRY_APP;
    CK_ATTRIBUTE t[] = {text_attribute(CKA_LABEL, label_), text_attribute(CKA_APPLICATION, app),
                        flag(CKA_TOKEN, true)};
    return find_one(server_, t, 3);
}

// Finds the token's secret key by label or generates it, then remembers the handle. A failure
// leaves 0, so the next call tries again. The key is sensitive and not extractable, so stored
// values can be decrypted only through the token.
CK_OBJECT_HANDLE C_TOKEN_KEYS::ensure_key() {
    if (key_) return key_;
    std::string label = TOKEN_SECRET_KEY_LABEL;
    CK_ATTRIBUTE by_label[] = {text_attribute(CKA_LABEL, label), flag(CKA_TOKEN, true)};
    key_ = find_one(server_, by_label, 2);
    if (key_) return key_;
    CK_MECHANISM mechanism{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_ATTRIBUTE t[] = {text_attribute(CKA_LABEL, label), flag(CKA_TOKEN, true),      flag(CKA_PRIVATE, true),
                        flag(CKA_MODIFIABLE, false),      flag(CKA_EXTRACTABLE, false), flag(CKA_SENSITIVE, true),
                        flag(CKA_DECRYPT, true),          flag(CKA_ENCRYPT, true)};
    CK_OBJECT_HANDLE key = 0;
    if (module_call(server_.functions()->C_GenerateKey, server_.session(), &mechanism, t, 8, &key) != CKR_OK) key = 0;
    key_ = key;
    return key_;
}

// Needs key_ set by ensure_key(). ECB adds no padding, so *length must be a multiple of 8; on
// return it holds the output length.
CK_RV C_TOKEN_KEYS::crypt(bool encrypt, CK_BYTE* data, CK_ULONG* length) {
    CK_FUNCTION_LIST* f = server_.functions();
    CK_MECHANISM mechanism{CKM_DES3_ECB, nullptr, 0};
    const CK_RV rv = encrypt ? module_call(f->C_EncryptInit, server_.session(), &mechanism, key_)
                             : module_call(f->C_DecryptInit, server_.session(), &mechanism, key_);
    if (rv != CKR_OK) return rv;
    // In place: the output is the input.
    return encrypt ? module_call(f->C_Encrypt, server_.session(), data, *length, data, length)
                   : module_call(f->C_Decrypt, server_.session(), data, *length, data, length);
}

int C_TOKEN_KEYS::read(const std::string& serial, std::string* hex) {
    hex->clear();
    set_label(serial);
    if (!ensure_key()) return TOKEN_GENERAL_ERROR;
    const CK_OBJECT_HANDLE entry = find_entry();
    if (!entry) return TOKEN_NOT_FOUND;
    std::vector<CK_BYTE> value(KEY_VALUE_BYTES);
    CK_ATTRIBUTE a{CKA_VALUE, value.data(), value.size()};
    CK_RV rv = module_call(server_.functions()->C_GetAttributeValue, server_.session(), entry, &a, 1);
    CK_ULONG length = a.ulValueLen;
    if (rv == CKR_OK) rv = crypt(false, value.data(), &length);
    // Covers the whole decrypted length, including the zero bytes write() added to fill the last
    // block.
    if (rv == CKR_OK && length <= value.size()) *hex = vmk::bytes_to_hex(value.data(), length);
    OPENSSL_cleanse(value.data(), value.size());
    return token_result_from_ckr(rv);
}

int C_TOKEN_KEYS::write(const std::string& serial, const std::string& hex) {
    set_label(serial);
    // From the end: the last character is the low half of the first byte.
    const size_t count = (hex.size() + 1) / 2;
    // Rounded up to whole 8-byte blocks: 2 bytes take 8, and 9 take 16.
    std::vector<CK_BYTE> data((count + 7) / 8 * 8, 0);
    for (size_t i = 0; i < count; ++i) {
        // "ABC" gives count 2: i = 0 reads "BC" into data[0] as 0xBC, and i = 1 reaches index 0,
        // where the missing high digit counts as 0, so data[1] is 0x0A.
        const size_t low = hex.size() - 1 - 2 * i;
        const int high = low > 0 ? hex_digit_value(hex[low - 1]) : 0;
        data[i] = static_cast<CK_BYTE>(high << 4 | hex_digit_value(hex[low]));
    }
    int result = TOKEN_GENERAL_ERROR;
    CK_ULONG length = data.size();
    if (ensure_key()) {
        const CK_RV rv = crypt(true, data.data(), &length);
        result = token_result_from_ckr(rv);
    }
    if (result == TOKEN_SUCCESS) {
        std::string app = KEY_ENTRY_APP;
        CK_ATTRIBUTE t[] = {text_attribute(CKA_LABEL, label_),
                            {CKA_VALUE, data.data(), length},
                            {CKA_CLASS, &g_data_class, sizeof g_data_class},
                            text_attribute(CKA_APPLICATION, app),
                            flag(CKA_TOKEN, true),
                            flag(CKA_PRIVATE, true),
                            flag(CKA_MODIFIABLE, true)};
        CK_OBJECT_HANDLE entry = find_entry();
        result = token_result_from_ckr(entry ? replace_value(server_, &entry, t[1], t, 7)
                                             : module_call(server_.functions()->C_CreateObject, server_.session(), t, 7, &entry));
    }
    OPENSSL_cleanse(data.data(), data.size());
    return result;
}

int C_TOKEN_KEYS::remove(const std::string& serial) {
    set_label(serial);
    const CK_OBJECT_HANDLE entry = find_entry();
    // A missing entry counts as removed, unlike in C_TOKEN_ENTRY::remove(), which answers
    // TOKEN_NOT_FOUND.
    if (!entry) return TOKEN_SUCCESS;
    return token_result_from_ckr(module_call(server_.functions()->C_DestroyObject, server_.session(), entry));
}

int C_TOKEN_KEYS::list(std::string* out, size_t size) {
    return list_token_labels(server_, KEY_ENTRY_APP, KEY_ENTRY_PREFIX, out, size);
}

// Tries a real round trip: 1024 bytes, a whole number of blocks, must keep their length both ways
// and come back unchanged. Asking may itself create the secret key on the token.
bool C_TOKEN_KEYS::supports() {
    if (!ensure_key()) return false;
    std::vector<CK_BYTE> data(CHECK_BYTES, CHECK_BYTE);
    CK_ULONG length = data.size();
    if (crypt(true, data.data(), &length) != CKR_OK || length != CHECK_BYTES) return false;
    if (crypt(false, data.data(), &length) != CKR_OK || length != CHECK_BYTES) return false;
    return data == std::vector<CK_BYTE>(CHECK_BYTES, CHECK_BYTE);
}
