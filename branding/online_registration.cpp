/*
 * Builds the form posts to the online administration service and sorts out their answers. Each
 * request starts with the fields from login_fields, and the registrations append their own before
 * everything goes through send. Because send empties the field values, a list serves one request
 * only. The account check passes the reply on for its caller to judge, while the registrations
 * accept one exact answer and turn anything else into the failure text.
 */
#include "branding/online_registration.h"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

#include "engine/common/hex.h"
#include "engine/keys/password_quality.h"
#include "engine/online/web_form.h"
#include "platform/files/text_cut.h"
#include "platform/settings/registry.h"

namespace {

// Rounds and size both shape the login hash: changing either gives another hash for the same
// account and password.
constexpr uint32_t k_login_hash_rounds = 1000;
constexpr size_t k_login_hash_size = 32;

struct FIELD {
    const char* name;
    std::string value;
};

// The bytes are overwritten before clear, which by itself only resets the length and leaves the
// text in memory. OPENSSL_cleanse is used because a plain memset on a dying buffer may be
// optimized away.
void wipe_field(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Posts the fields to the service's path. 1 with the answer page's text; 0 with a failure.
int send(C_WEB_FORM& form, const char* path, std::vector<FIELD>& fields, std::string* reply, std::string* failure) {
    for (const FIELD& f : fields) form.add_field(f.name, f.value.c_str());
    // Wiped before the post, so the list holds no values whether the post succeeds or fails.
    for (FIELD& f : fields) wipe_field(f.value);
    const std::string url = admin_service_url(path);
    if (!url.empty() && form.post(url.c_str())) {
        *reply = form.page_text();
        return 1;
    }
    // Also reached when no service address could be built. A status of 500 gives the server text;
    // one outside 201 to 599, such as 0, gives the connection text.
    const int status = form.error_status();
    *failure = status >= 201 && status <= 599 ? k_online_server_error_text : k_online_connect_error_text;
    return 0;
}

std::vector<FIELD> login_fields(const std::string& login, const std::string& password) {
    return {{"login", login}, {"password", password}, {"q", online_password_hash(login, password)}};
}

int registration(C_WEB_FORM& form, const char* path, std::vector<FIELD>& fields, std::string* failure) {
    std::string reply;
    if (!send(form, path, fields, &reply, failure)) return 0;
    // Compared whole: "ok" or "OK" with a line break counts as a refusal, and the reply itself
    // becomes the message.
    if (reply == "OK") return 1;
    *failure = reply.substr(0, utf8_cut_length(reply, k_online_reply_message_limit));
    return 0;
}

}  // namespace

std::string login_pepper() {
    std::string pepper;
    // An empty setting counts as a missing one, so the pepper is not left out of the salt.
    if (read_registry_text(SettingsHive::machine, k_settings_root, k_login_pepper_setting, &pepper) != 1 ||
        pepper.empty())
        pepper = k_default_login_pepper;
    return pepper;
}

std::string online_password_hash(std::string_view account, std::string_view password) {
    std::string salt(account);
    // "Ann" and "ann" give the same salt. Bytes outside A to Z, including those of UTF-8 letters,
    // stay as they are, and the password is not folded.
    for (char& c : salt)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    salt += login_pepper();
    // A string_view need not end in a zero, and the derivation takes the password without a
    // length, so it needs this terminated copy.
    std::string secret(password);
    uint8_t key[k_login_hash_size];
    PBKDF2(key, sizeof key, secret.c_str(), reinterpret_cast<const uint8_t*>(salt.data()), salt.size(),
           k_login_hash_rounds);
    std::string hash = vmk::bytes_to_hex(key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    wipe_field(secret);
    wipe_field(salt);
    return hash;
}

int online_verify_account(C_WEB_FORM& form, const std::string& login, const std::string& password,
                          std::string* reply, std::string* failure) {
    std::vector<FIELD> fields = login_fields(login, password);
    return send(form, k_verify_account_path, fields, reply, failure);
}

int online_add_group(C_WEB_FORM& form, const std::string& login, const std::string& password,
                     const uint8_t* brand_record, size_t record_size, std::string* failure) {
    std::vector<FIELD> fields = login_fields(login, password);
    // Two digits for each byte: a record of 100 bytes travels as 200 characters.
    fields.push_back({"brandfile", vmk::bytes_to_hex(brand_record, record_size)});
    return registration(form, k_add_group_path, fields, failure);
}

int online_add_smartcard(C_WEB_FORM& form, const std::string& login, const std::string& password,
                         const std::string& entry_name, const uint8_t card_serial[16],
                         const uint8_t group_serial[16], std::string* failure) {
    std::vector<FIELD> fields = login_fields(login, password);
    fields.push_back({"name", entry_name});
    // The 16 in the parameter type is not enforced by the language; callers must pass at least 16
    // readable bytes for both serials.
    fields.push_back({"smartcardserial", vmk::bytes_to_hex(card_serial, 16)});
    fields.push_back({"groupserial", vmk::bytes_to_hex(group_serial, 16)});
    return registration(form, k_add_smartcard_path, fields, failure);
}
