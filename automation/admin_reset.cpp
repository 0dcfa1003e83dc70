// The administration object's Diffie-Hellman members: answering a remote reset request
// with the volume's recovery key, encrypted for the requester, and the shared value of
// the administrator's secret with any public value.
#include <openssl/crypto.h>

#include <cstring>
#include <pugixml.hpp>
#include <stdexcept>

#include "automation/admin_object.h"
#include "engine/brand/dh_groups.h"
#include "engine/common/hex.h"
#include "engine/reset/reset_response.h"

namespace {
constexpr char k_brand_not_loaded[] = "Brand file not loaded.";
constexpr char k_invalid_public[] = "Invalid public key.";
constexpr size_t k_public_digits = 2 * BRAND_PUBLIC_SIZE;

// 512-byte values that are wiped when they go.
struct C_KEY_VALUE {
    uint8_t bytes[BRAND_SECRET_SIZE] = {};
    ~C_KEY_VALUE() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// A public value from reversed hex: the 512 bytes of its last 1024 digits, missing
// high-order bytes zero.
void decode_public(const std::string& text, uint8_t out[BRAND_PUBLIC_SIZE]) {
    const std::string tail = text.size() > k_public_digits ? text.substr(text.size() - k_public_digits) : text;
    const std::string bytes = decode_reversed_hex(tail);
    std::memset(out, 0, BRAND_PUBLIC_SIZE);
    std::memcpy(out, bytes.data(), bytes.size());
}

// The request document's elements by the paths the request is read by.
class C_REQUEST_READER {
public:
    explicit C_REQUEST_READER(const std::string& text) { document_.load_string(text.c_str()); }
    std::string get_element(const char* name) const {
        const std::string path = std::string("//RemoteResetRequest/") + name;
        const pugi::xpath_node node = document_.select_node(path.c_str());
        if (!node) throw std::runtime_error("Null element.");
        return node.node().text().get();
    }

private:
    pugi::xml_document document_;
};
}  // namespace

HRESULT C_ADMIN_OBJECT::generate_response(CALL& call) {
    call.set_text(0, "");
    if (!brand_.is_loaded()) return fail(k_brand_not_loaded);
    C_KEY_VALUE x;
    if (key_.is_loaded() && key_.admin_secret()) {
        std::memcpy(x.bytes, key_.admin_secret(), sizeof x.bytes);
    } else if (!administrator_password_.empty()) {
        if (!brand_.verify_password(administrator_password_.c_str())) {
            call.set_text(0, "Incorrect administrator password.");
            return S_OK;
        }
        if (!brand_.derive_secret(administrator_password_.c_str(), x.bytes)) throw std::runtime_error("secret");
    } else {
        call.set_text(0,
                      "Administrator key data missing. Please enter your administrator password or insert your "
                      "smartcard.");
        return S_OK;
    }
    const C_REQUEST_READER request(request_);
    const std::string request_id = request.get_element("RequestID");
    const std::string exchange_text = request.get_element("ExchangePublicKey");
    const std::string group_serial = request.get_element("GroupSerialNumber");
    const std::string volume_serial = request.get_element("VolumeSerialNumber");
    const std::string volume_text = request.get_element("VolumePublicKey");
    if (group_serial != vmk::bytes_to_hex(brand_.group_serial(), C_BRAND_FILE::group_serial_size()))
        return fail("Grout serial number for brand file and request do not match.");
    uint8_t exchange_public[BRAND_PUBLIC_SIZE], volume_public[BRAND_PUBLIC_SIZE];
    decode_public(exchange_text, exchange_public);
    decode_public(volume_text, volume_public);
    // 0, 1 and p - 1 give a shared key anyone can name: the recovery key would travel
    // under a known key, and a known volume key would reveal nothing but be taken as one.
    const uint32_t group = brand_.record().dh_group;
    if (!dh_public_in_range(group, exchange_public) || !dh_public_in_range(group, volume_public))
        return fail(k_invalid_public);
    C_KEY_VALUE k1, k2;
    if (!brand_.compute_shared_key(x.bytes, exchange_public, k1.bytes) ||
        !brand_.compute_shared_key(x.bytes, volume_public, k2.bytes))
        throw std::runtime_error("shared key");
    C_RESET_RESPONSE response;
    if (response.create(request_id.c_str(), RESET_GRANTED, volume_serial.c_str(), k2.bytes, k1.bytes,
                        sizeof k1.bytes) != 1)
        throw std::runtime_error("response");
    replace_text(&response_, response.to_hex());
    call.set_text(0, "Success");
    return S_OK;
}

HRESULT C_ADMIN_OBJECT::compute_shared_secret(CALL& call) {
    if (!brand_.is_loaded()) return fail(k_brand_not_loaded);
    if (administrator_password_.empty()) return fail("Administrator password must be provided.");
    call.set_text(0, "");
    if (!brand_.verify_password(administrator_password_.c_str())) return S_OK;
    C_KEY_VALUE x;
    if (!brand_.derive_secret(administrator_password_.c_str(), x.bytes)) throw std::runtime_error("secret");
    const std::string text = call.text(0);
    if (text.size() != k_public_digits) return fail(k_invalid_public);
    uint8_t other[BRAND_PUBLIC_SIZE];
    decode_public(text, other);
    if (!dh_public_in_range(brand_.record().dh_group, other)) return fail(k_invalid_public);
    C_KEY_VALUE shared;
    if (!brand_.compute_shared_key(x.bytes, other, shared.bytes)) throw std::runtime_error("shared key");
    call.set_text(0, vmk::bytes_to_hex(shared.bytes, sizeof shared.bytes));
    return S_OK;
}
