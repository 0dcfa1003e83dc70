// The branding tool's requests to the online administration service: the account check,
// the registration of a new group with its brand record, and the registration of a
// password-reset card. Each is a form post over HTTPS to the configured service host
// (engine/online/web_form.h). Only public values travel: the brand record, the card's
// serial and the group serial; the online account's password goes with its login hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class C_WEB_FORM;

inline constexpr char k_verify_account_path[] = "/API/V100/VerifyAccount.ashx";
inline constexpr char k_add_group_path[] = "/API/V100/AddGroup.ashx";
inline constexpr char k_add_smartcard_path[] = "/API/V100/AddSmartcard.ashx";

// The text the login hash appends to the account name; the service expects the same.
// A machine setting under k_settings_root with this default.
inline constexpr char k_login_pepper_setting[] = "AdminServiceLoginPepper";
inline constexpr char k_default_login_pepper[] = "vmk-admin-login-2f7c9e41b3d8a6";
std::string login_pepper();

// PBKDF2-HMAC-SHA1 of the password, salted with the account name in lower case (ASCII
// letters only, the same on every machine whatever its language) and the pepper, 1,000
// rounds, 32 bytes as 64 upper-case hexadecimal digits, last byte first.
std::string online_password_hash(std::string_view account, std::string_view password);

// The failures of a request that got no usable answer.
inline constexpr char k_online_server_error_text[] =
    "There was an unexpected error reported by the VellumarkAdmin\rweb server. Please contact Vellumark support if "
    "this problem persists.";
inline constexpr char k_online_connect_error_text[] =
    "Unable to connect to the VellumarkAdmin website. Please check\ryour Internet connection. Please also make sure "
    "that web access is not\rbeing blocked by some kind of security software or firewall.";

// Longest reply taken as a failure message.
constexpr size_t k_online_reply_message_limit = 499;

// The account check: 1 with the service's reply (compared whole by the caller: "OK",
// "INVALID", anything else), 0 with one of the two failures above.
int online_verify_account(C_WEB_FORM& form, const std::string& login, const std::string& password,
                          std::string* reply, std::string* failure);

// The registrations: 1 when the service answered "OK" (exactly); else 0 with the failure:
// one of the two above, or the reply itself (its first 499 bytes, cut between characters).
int online_add_group(C_WEB_FORM& form, const std::string& login, const std::string& password,
                     const uint8_t* brand_record, size_t record_size, std::string* failure);
int online_add_smartcard(C_WEB_FORM& form, const std::string& login, const std::string& password,
                         const std::string& entry_name, const uint8_t card_serial[16],
                         const uint8_t group_serial[16], std::string* failure);
