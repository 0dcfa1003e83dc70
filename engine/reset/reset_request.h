// C_RESET_REQUEST: the remote password-reset request a person sends to the administrator
// when the volume password is lost. An XML document (root RemoteResetRequest, seventeen
// elements in a fixed order) that names the volume and the requester and carries a fresh
// Diffie-Hellman public value of the organisation's group; the administrator's answer can
// only be opened with this request's shared key.
//
// Element operations raise text exceptions (const char*): "Null element." for an element
// the document does not have, "Memory overflow" for a value longer than the element may
// hold, "Invalid character." for a value that is not UTF-8 text XML can carry. Callers
// catch them.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

class C_BRAND_FILE;

constexpr size_t RESET_KEY_SIZE = 512;
constexpr size_t RESET_ELEMENT_COUNT = 17;
// Longest value an element takes, counted in characters after XML escaping.
constexpr size_t RESET_ELEMENT_LIMIT = 1990;
constexpr size_t RESET_COMPUTER_NAME_MAX = 15;
constexpr size_t RESET_USER_NAME_MAX = 256;

// The elements in document order.
extern const char* const k_reset_request_elements[RESET_ELEMENT_COUNT];
// The document a new request starts from.
extern const char k_reset_request_template[];

class C_RESET_REQUEST {
public:
    C_RESET_REQUEST();
    ~C_RESET_REQUEST();
    C_RESET_REQUEST(const C_RESET_REQUEST&) = delete;
    C_RESET_REQUEST& operator=(const C_RESET_REQUEST&) = delete;

    // The value is stored as given; the document escapes it when it is serialised.
    void set_element(const char* name, const char* value);
    // Texts for the caller, who frees them with heap_free.
    char* get_element(const char* name) const;
    char* xml() const;

    void VolumeSerialNumber(const char* value) { set_element("VolumeSerialNumber", value); }
    void VolumeDescription(const char* value) { set_element("VolumeDescription", value); }
    void VolumeFilepath(const char* value) { set_element("VolumeFilepath", value); }
    void VolumePublicKey(const char* value) { set_element("VolumePublicKey", value); }
    void ClientName(const char* value) { set_element("ClientName", value); }
    void ClientPhone(const char* value) { set_element("ClientPhone", value); }
    void ClientEmail(const char* value) { set_element("ClientEmail", value); }
    void Comment(const char* value) { set_element("Comment", value); }
    void AdminEmail(const char* value) { set_element("AdminEmail", value); }
    char* RequestID() const { return get_element("RequestID"); }

    // A fresh exchange secret, its public value and the shared key with the brand's
    // administrator, a new request id and salt, this computer and user, and the group.
    // 1 when done; 0 when the brand has no usable group or no random bytes came, and
    // then the key buffers are zero.
    int fill(const C_BRAND_FILE& brand);
    const uint8_t* shared_key() const { return shared_key_; }
    const uint8_t* exchange_public() const { return exchange_public_; }

private:
    pugi::xml_node find(const char* name) const;
    void wipe_keys();

    std::unique_ptr<pugi::xml_document> document_;
    uint8_t exchange_secret_[RESET_KEY_SIZE];
    uint8_t exchange_public_[RESET_KEY_SIZE];
    uint8_t shared_key_[RESET_KEY_SIZE];
};
