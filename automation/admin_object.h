// The object behind "VellumarkCOM.VellAdmin": an administrator's script loads or creates a
// brand with it, holds the administrator password and the texts of a remote reset.
// The four texts it owns are wiped whenever they are replaced and when it goes.
#pragma once

#include <string>

#include "automation/automation_object.h"
#include "engine/brand/brand_file.h"
#include "engine/brand/private_key.h"
#include "engine/devices/security_device.h"

class C_ADMIN_OBJECT : public C_AUTOMATION_OBJECT {
public:
    C_ADMIN_OBJECT();
    ~C_ADMIN_OBJECT() override;

protected:
    HRESULT call(CALL& call) override;

private:
    HRESULT guarded(CALL& call);
    HRESULT put_brand_file(const std::string& text);
    HRESULT create_brand(CALL& call);
    HRESULT generate_response(CALL& call);
    HRESULT device_member(CALL& call);
    void hold_configured_device();
    HRESULT compute_shared_secret(CALL& call);
    void clear_texts();

    C_BRAND_FILE brand_;
    CSmartcardPrivateKey key_{brand_};
    std::string administrator_password_;
    std::string request_;
    std::string response_;
    std::string brand_text_;
    // The configured device when it can keep private keys; one reference held.
    C_SECURITY_DEVICE* device_ = nullptr;
};

// Reversed hex: the last two digits give byte 0, a lone first digit the last byte; a
// character that is not a digit counts as 0.
std::string decode_reversed_hex(const std::string& text);
// Replaces a text, wiping the old characters first.
void replace_text(std::string* text, const std::string& value);
// "%d/%d/%04d %02d:%02d" of a FILETIME, without a change of time zone.
std::string filetime_text(uint64_t filetime);
// Length in the 16-bit units of an automation text.
size_t automation_length(const std::string& utf8);
