// The remote reset request document over pugixml, and the exchange key of one request.
#include "engine/reset/reset_request.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/brand/brand_file.h"
#include "engine/common/hex.h"
#include "platform/files/text_cut.h"
#include "platform/processes/process_heap.h"
#include "platform/processes/session_names.h"

const char* const k_reset_request_elements[RESET_ELEMENT_COUNT] = {
    "Version",           "RequestID",          "ExchangePublicKey", "GroupName",       "GroupSerialNumber",
    "ClientComputerName", "ClientUserAccount", "VolumeSerialNumber", "VolumeDescription", "VolumeFilepath",
    "VolumePublicKey",   "ClientName",         "ClientPhone",       "ClientEmail",     "Comment",
    "Salt",              "AdminEmail",
};

const char k_reset_request_template[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
    "<RemoteResetRequest>"
    "\t<Version></Version>"
    "\t<RequestID></RequestID>"
    "\t<ExchangePublicKey></ExchangePublicKey>"
    "\t<GroupName></GroupName>"
    "\t<GroupSerialNumber></GroupSerialNumber>"
    "\t<ClientComputerName></ClientComputerName>"
    "\t<ClientUserAccount></ClientUserAccount>"
    "\t<VolumeSerialNumber></VolumeSerialNumber>"
    "\t<VolumeDescription></VolumeDescription>"
    "\t<VolumeFilepath></VolumeFilepath>"
    "\t<VolumePublicKey></VolumePublicKey>"
    "\t<ClientName></ClientName>"
    "\t<ClientPhone></ClientPhone>"
    "\t<ClientEmail></ClientEmail>"
    "\t<Comment></Comment>"
    "\t<Salt></Salt>"
    "\t<AdminEmail></AdminEmail>"
    "\t</RemoteResetRequest>";

namespace {

constexpr size_t k_xpath_max = 1000;
constexpr size_t k_request_id_size = 16;
constexpr size_t k_salt_size = 32;

// Characters of the value once escaped, or -1 when the value is not UTF-8 made of
// characters an XML 1.0 document can hold.
long escaped_length(std::string_view value) {
    long length = 0;
    for (size_t i = 0; i < value.size();) {
        const auto lead = static_cast<unsigned char>(value[i]);
        uint32_t c;
        size_t n;
        if (lead < 0x80) {
            c = lead, n = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F, n = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F, n = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07, n = 4;
        } else {
            return -1;
        }
        if (i + n > value.size()) return -1;
        for (size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(value[i + k]);
            if ((next & 0xC0) != 0x80) return -1;
            c = (c << 6) | (next & 0x3F);
        }
        static const uint32_t k_shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < k_shortest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) return -1;
        switch (c) {
            case '"': length += 6; break;
            case '&': length += 5; break;
            case '\'': length += 6; break;
            case '<': length += 4; break;
            case '>': length += 4; break;
            default: length += 1;
        }
        i += n;
    }
    return length;
}

// An element name is a plain XML name: nothing a caller passes can turn the lookup into
// another expression.
bool plain_name(const char* name) {
    if (name == nullptr || *name == 0) return false;
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!letter && !(other && p != name)) return false;
    }
    return true;
}

std::string reversed_hex(const uint8_t* bytes, size_t count) { return vmk::bytes_to_hex(bytes, count); }

}  // namespace

C_RESET_REQUEST::C_RESET_REQUEST() {
    std::memset(exchange_secret_, 0, sizeof exchange_secret_);
    std::memset(exchange_public_, 0, sizeof exchange_public_);
    std::memset(shared_key_, 0, sizeof shared_key_);
    auto document = std::unique_ptr<pugi::xml_document>(new (std::nothrow) pugi::xml_document);
    if (document && document->load_string(k_reset_request_template,
                                          pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata))
        document_ = std::move(document);
}

C_RESET_REQUEST::~C_RESET_REQUEST() { wipe_keys(); }

void C_RESET_REQUEST::wipe_keys() {
    OPENSSL_cleanse(exchange_secret_, sizeof exchange_secret_);
    OPENSSL_cleanse(exchange_public_, sizeof exchange_public_);
    OPENSSL_cleanse(shared_key_, sizeof shared_key_);
}

pugi::xml_node C_RESET_REQUEST::find(const char* name) const {
    if (!document_) throw "Null document.";
    if (!plain_name(name)) throw "Null element.";
    char path[k_xpath_max + 1];
    const int n = std::snprintf(path, sizeof path, "//RemoteResetRequest/%s", name);
    if (n < 0 || static_cast<size_t>(n) > k_xpath_max) throw "Null element.";
    pugi::xml_node node;
    try {
        node = document_->select_node(path).node();
    } catch (const pugi::xpath_exception&) {
        throw "Null element.";
    }
    if (!node) throw "Null element.";
    return node;
}

void C_RESET_REQUEST::set_element(const char* name, const char* value) {
    const std::string_view text = value ? value : "";
    const long length = escaped_length(text);
    if (length < 0) throw "Invalid character.";
    if (static_cast<size_t>(length) > RESET_ELEMENT_LIMIT) throw "Memory overflow";
    pugi::xml_node node = find(name);
    if (!node.text().set(std::string(text).c_str())) throw "Memory overflow";
}

char* C_RESET_REQUEST::get_element(const char* name) const { return heap_text(find(name).text().get()); }

char* C_RESET_REQUEST::xml() const {
    if (!document_) throw "Null document.";
    std::ostringstream out;
    document_->save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return heap_text(out.str());
}

int C_RESET_REQUEST::fill(const C_BRAND_FILE& brand) {
    wipe_keys();
    set_element("Version", "1.00");

    uint8_t drawn[RESET_KEY_SIZE];
    const bool keys_made = brand.is_loaded() && RAND_bytes(drawn, sizeof drawn) == 1 &&
                           brand.reduce_secret(drawn, exchange_secret_) &&
                           brand.compute_public(exchange_secret_, exchange_public_) &&
                           brand.compute_shared_key(exchange_secret_, brand.record().admin_public, shared_key_);
    OPENSSL_cleanse(drawn, sizeof drawn);
    uint8_t request_id[k_request_id_size], salt[k_salt_size];
    if (!keys_made || RAND_bytes(request_id, sizeof request_id) != 1 || RAND_bytes(salt, sizeof salt) != 1) {
        wipe_keys();
        return 0;
    }
    set_element("ExchangePublicKey", reversed_hex(exchange_public_, sizeof exchange_public_).c_str());
    set_element("RequestID", reversed_hex(request_id, sizeof request_id).c_str());
    set_element("Salt", reversed_hex(salt, sizeof salt).c_str());

    const std::string computer = computer_name();
    const std::string user = user_name();
    set_element("ClientComputerName", computer.substr(0, utf8_cut_length(computer, RESET_COMPUTER_NAME_MAX)).c_str());
    set_element("ClientUserAccount", user.substr(0, utf8_cut_length(user, RESET_USER_NAME_MAX)).c_str());

    set_element("GroupName", brand.group_name());
    set_element("GroupSerialNumber", reversed_hex(brand.group_serial(), C_BRAND_FILE::group_serial_size()).c_str());
    return 1;
}
