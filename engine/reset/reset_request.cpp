// The remote reset request document over pugixml, and the exchange key of one request.
#include "engine/reset/reset_request.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "engine/brand/brand_file.h"
#include "engine/common/hex.h"
#include "engine/reset/xml_values.h"
#include "platform/files/text_cut.h"
#include "platform/processes/process_heap.h"
#include "platform/processes/session_names.h"

// Elements are looked up by name, so each entry must match its tag in the template below letter
// for letter. An eighteenth name would not compile, but a list of fewer than seventeen would
// silently end in null pointers.
const char* const k_reset_request_elements[RESET_ELEMENT_COUNT] = {
    "Version",           "RequestID",          "ExchangePublicKey", "GroupName",       "GroupSerialNumber",
    "ClientComputerName", "ClientUserAccount", "VolumeSerialNumber", "VolumeDescription", "VolumeFilepath",
    "VolumePublicKey",   "ClientName",         "ClientPhone",       "ClientEmail",     "Comment",
    "Salt",              "AdminEmail",
};

// The literals join into one long line with only tabs between the elements. Setters fill elements
// that already exist and add none, so leaving one out here makes its setter throw.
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

// 16 bytes become 32 hexadecimal digits, which fit the 63 characters an answer record keeps of a
// request id.
constexpr size_t k_request_id_size = 16;
constexpr size_t k_salt_size = 32;

std::string reversed_hex(const uint8_t* bytes, size_t count) { return vmk::bytes_to_hex(bytes, count); }

}  // namespace

// document_ is set only after the template has parsed, so a failed allocation or parse leaves it
// null rather than half built.
C_RESET_REQUEST::C_RESET_REQUEST() {
    std::memset(exchange_secret_, 0, sizeof exchange_secret_);
    std::memset(exchange_public_, 0, sizeof exchange_public_);
    std::memset(shared_key_, 0, sizeof shared_key_);
    auto document = std::unique_ptr<pugi::xml_document>(new (std::nothrow) pugi::xml_document);
    // pugixml's default parsing drops the declaration and whitespace-only text; the two extra
    // flags keep them, so the serialised request still has its first line and its tabs.
    if (document && document->load_string(k_reset_request_template,
                                          pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata))
        document_ = std::move(document);
}

C_RESET_REQUEST::~C_RESET_REQUEST() { wipe_keys(); }

// OPENSSL_cleanse is used because a plain memset of memory that is about to die may be optimised
// away.
void C_RESET_REQUEST::wipe_keys() {
    OPENSSL_cleanse(exchange_secret_, sizeof exchange_secret_);
    OPENSSL_cleanse(exchange_public_, sizeof exchange_public_);
    OPENSSL_cleanse(shared_key_, sizeof shared_key_);
}

pugi::xml_node C_RESET_REQUEST::find(const char* name) const { return xml_find_element(document_.get(), "RemoteResetRequest", name); }

// A null value is stored as empty text. The limit applies to the escaped length: an ampersand
// takes five characters once escaped, so 398 of them make exactly 1,990 and pass, while 399 are
// refused.
void C_RESET_REQUEST::set_element(const char* name, const char* value) {
    const std::string_view text = value ? value : "";
    const long length = xml_escaped_length(text);
    if (length < 0) throw "Invalid character.";
    if (static_cast<size_t>(length) > RESET_ELEMENT_LIMIT) throw "Memory overflow";
    pugi::xml_node node = find(name);
    if (!node.text().set(std::string(text).c_str())) throw "Memory overflow";
}

char* C_RESET_REQUEST::get_element(const char* name) const { return heap_text(find(name).text().get()); }

char* C_RESET_REQUEST::xml() const { return xml_document_text(document_.get()); }

int C_RESET_REQUEST::fill(const C_BRAND_FILE& brand) {
    wipe_keys();
    set_element("Version", "1.00");

    uint8_t drawn[RESET_KEY_SIZE];
    // Each step feeds the next, and the && chain stops at the first failure. The shared key
    // combines this request's secret with the administrator's public value from the brand record.
    const bool keys_made = brand.is_loaded() && RAND_bytes(drawn, sizeof drawn) == 1 &&
                           brand.reduce_secret(drawn, exchange_secret_) &&
                           brand.compute_public(exchange_secret_, exchange_public_) &&
                           brand.compute_shared_key(exchange_secret_, brand.record().admin_public, shared_key_);
    // The raw random bytes determine the exchange secret, so they are cleared on the failing path
    // too.
    OPENSSL_cleanse(drawn, sizeof drawn);
    uint8_t request_id[k_request_id_size], salt[k_salt_size];
    // Keys that were already made are wiped as well when the id or salt cannot be drawn, so a
    // result of 0 leaves no usable secret behind.
    if (!keys_made || RAND_bytes(request_id, sizeof request_id) != 1 || RAND_bytes(salt, sizeof salt) != 1) {
        wipe_keys();
        return 0;
    }
    set_element("ExchangePublicKey", reversed_hex(exchange_public_, sizeof exchange_public_).c_str());
    set_element("RequestID", reversed_hex(request_id, sizeof request_id).c_str());
    set_element("Salt", reversed_hex(salt, sizeof salt).c_str());

    const std::string computer = computer_name();
    const std::string user = user_name();
    // A cut through the middle of a multibyte character would leave text that is not UTF-8, and
    // set_element would throw; hence utf8_cut_length instead of a plain substr to the limit.
    set_element("ClientComputerName", computer.substr(0, utf8_cut_length(computer, RESET_COMPUTER_NAME_MAX)).c_str());
    set_element("ClientUserAccount", user.substr(0, utf8_cut_length(user, RESET_USER_NAME_MAX)).c_str());

    set_element("GroupName", brand.group_name());
    set_element("GroupSerialNumber", reversed_hex(brand.group_serial(), C_BRAND_FILE::group_serial_size()).c_str());
    return 1;
}
