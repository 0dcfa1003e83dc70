// What the pages of the password-reset sheet share for one run: the volume, the brand
// and administrator key found for it, the facts the contact page read from its header, the
// sheet's result, and the steps more than one page takes (the messages, the offer to put
// the new password on the security device).
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "engine/brand/brand_file.h"
#include "engine/brand/private_key.h"
#include "engine/prompts/prompter.h"
#include "engine/reset/admin_reset.h"

class QLineEdit;

inline constexpr char k_admin_caption[] = "Vellumark";

// The texts the sheet shows; each stands once here.
namespace admin_text {
inline constexpr char sheet_caption_format[] = "%s Password Reset";
inline constexpr char no_sheet[] = "Feature requires IE 4 or later to be installed.";
inline constexpr char open_error[] = "Error opening volume file.";
inline constexpr char no_contact[] = "No contact has been specified.";
inline constexpr char no_admin_password[] = "Please specify the administrator's password.";
inline constexpr char no_new_password[] = "Please specify your new password, and then enter it again in the field below.";
inline constexpr char passwords_differ[] = "The new and retyped new password fields do not match.";
inline constexpr char no_write[] =
    "Unable to open Vellumark volume file for writing. Please make\rsure that the file is not write protected.";
inline constexpr char wrong_admin_password[] =
    "The administrator's password is not the correct one for this volume.\rPlease correct your input and try again.";
inline constexpr char wrong_response_key[] =
    "The key provided by your administrator is not the correct one\rfor this Vellumark volume.";
inline constexpr char reset_error[] = "Error trying to reset password.";
inline constexpr char card_key_retrieved[] = "Administrator key retrieved from smartcard.";
inline constexpr char update_question[] = "Update smartcard with new password?";
inline constexpr char updated[] = "Your smartcard has been updated with the new password.";
inline constexpr char not_updated[] = "Smartcard has not been updated with your new password.";
inline constexpr char card_not_recognised[] = "VellumarkAdmin does not recognize this smartcard.";
inline constexpr char card_disabled[] = "This smartcard has been disabled at VellumarkAdmin.";
inline constexpr char card_bad_data[] =
    "VellumarkAdmin cannot verify your smartcard.\rThe verification request contained invalid data.";
inline constexpr char server_error[] =
    "There was an unexpected error reported by the VellumarkAdmin\rweb server. Please contact Vellumark support if "
    "this problem persists.";
inline constexpr char no_connection[] =
    "Unable to connect to the VellumarkAdmin website. Please check\ryour Internet connection. Please also make sure "
    "that web access is not\rbeing blocked by some kind of security software or firewall.";
inline constexpr char request_failed[] = "Error processing request.";
inline constexpr char invalid_response[] =
    "The remote reset response contained invalid data. Please resubmit your request.";
inline constexpr char request_button[] = "Request Password Reset";
inline constexpr char cancel_button[] = "Cancel Pending Request";
inline constexpr char contacting[] = "Contacting administration server...";
inline constexpr char name_required[] = "Please fill in your name. This is a required field.";
inline constexpr char email_required[] = "Please fill in your email address. This is a required field.";
}  // namespace admin_text

// The page that was made active last: OK acts on it only.
enum ADMIN_PAGE : int { ADMIN_PAGE_CONTACT = 0, ADMIN_PAGE_LOCAL = 1, ADMIN_PAGE_REMOTE = 2 };

struct S_ADMIN_STATE {
    S_ADMIN_STATE() : admin_key(brand) {}
    ~S_ADMIN_STATE();
    S_ADMIN_STATE(const S_ADMIN_STATE&) = delete;
    S_ADMIN_STATE& operator=(const S_ADMIN_STATE&) = delete;

    std::string volume_path;
    int result = 0;
    C_BRAND_FILE brand;
    CSmartcardPrivateKey admin_key;
    uint8_t volume_public[BRAND_PUBLIC_SIZE] = {};
    bool has_volume_public = false;
    std::string serial_text;       // at most 49 characters
    std::string description;       // at most 256 characters
    std::string group_serial_text;  // 8 characters, or empty
    bool use_card_key = false;
    QString new_password_copy;  // for the device offer; wiped with the state
    std::string help_file;

    bool has_online_account() const;
};

// A message of the sheet (caption "Vellumark") through the prompter.
void admin_message(const char* text, PROMPT_ICON icon = PROMPT_ICON::none);
// The text without leading and trailing blanks (' ' only), always in a buffer of its own.
QString trimmed_copy(const QString& text);
// Masks a password edit as the sheet's password edits are, limited to 255 characters.
void make_password_edit(QLineEdit* edit);

// The step both reset pages end with when the new password was written: offer to put it on
// the configured security device.
void offer_device_update(S_ADMIN_STATE& state);
// The message that belongs to a failed reset step; null when the step has none of its own.
void report_reset_failure(const S_ADMIN_RESET& outcome, const char* wrong_key_text);
