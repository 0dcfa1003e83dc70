// The local reset: the administrator's data, the new password twice, the reset, the report
// to the service and the offer to update the security device.
#include "ui/admin/local_reset_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <openssl/crypto.h>

#include "engine/devices/security_device.h"
#include "engine/keys/password_quality.h"
#include "engine/reset/admin_service.h"
#include "engine/reset/exchange_key_client.h"
#include "ui/admin/admin_state.h"
#include "ui/secret_text.h"

namespace {

constexpr char k_local_text[] =
    "Use this form when you are able to enter the administrator's password using the local keyboard or by using "
    "helpdesk software.";
constexpr size_t k_password_bytes = 256 * 4 + 1;  // 256 characters of UTF-8

// Gives the text for a failed card check, or null for SMARTCARD_VERIFIED. device_step asks for it
// only after ruling that value out, so its message is not null for the listed failures.
const char* card_check_message(SMARTCARD_CHECK check) {
    switch (check) {
        case SMARTCARD_NOT_RECOGNISED: return admin_text::card_not_recognised;
        case SMARTCARD_DISABLED: return admin_text::card_disabled;
        case SMARTCARD_BAD_DATA: return admin_text::card_bad_data;
        case SMARTCARD_SERVER_ERROR: return admin_text::server_error;
        case SMARTCARD_NO_CONNECTION: return admin_text::no_connection;
        case SMARTCARD_VERIFIED: break;
    }
    return nullptr;
}

// A copy of a password edit's text with blanks trimmed, in a buffer of its own so that
// wiping it wipes this copy and nothing the edit still uses.
QString taken_trimmed(QLineEdit* edit) { return trimmed_copy(edit->text()); }

}  // namespace

// The administrator's password has two edits in the same place, one plain and one masked, with one
// of them shown at a time. The check box chooses which.
C_LOCAL_RESET_PAGE::C_LOCAL_RESET_PAGE(S_ADMIN_STATE& state, QWidget* parent) : C_ADMIN_PAGE(state, parent) {
    auto* admin_group = new QGroupBox("Administrator's Password", this);
    plain_ = new QLineEdit(admin_group);
    plain_->setObjectName(QString::number(IDC_ADMIN_PLAIN_PASSWORD));
    plain_->setMaxLength(255);
    masked_ = new QLineEdit(admin_group);
    masked_->setObjectName(QString::number(IDC_ADMIN_MASKED_PASSWORD));
    make_password_edit(masked_);
    hide_ = new QCheckBox("Hide password characters as they are typed.", admin_group);
    hide_->setObjectName(QString::number(IDC_ADMIN_HIDE_TYPING));
    auto* admin_layout = new QVBoxLayout(admin_group);
    admin_layout->addWidget(plain_);
    admin_layout->addWidget(masked_);
    admin_layout->addWidget(hide_);

    auto* new_group = new QGroupBox("New Password", this);
    new_password_ = new QLineEdit(new_group);
    new_password_->setObjectName(QString::number(IDC_ADMIN_NEW_PASSWORD));
    make_password_edit(new_password_);
    retype_ = new QLineEdit(new_group);
    retype_->setObjectName(QString::number(IDC_ADMIN_RETYPE));
    make_password_edit(retype_);
    auto* new_layout = new QFormLayout(new_group);
    new_layout->addRow("Password:", new_password_);
    new_layout->addRow("Retype:", retype_);

    auto* text = new QLabel(k_local_text, this);
    text->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(admin_group);
    layout->addWidget(new_group);
    layout->addWidget(text);
    layout->addStretch();

    hide_->setChecked(true);
    plain_->hide();
    setFocusProxy(masked_);
    // Connected after setChecked above, so that building the page does not run hide_typing_toggled
    // and, through it, device_step.
    connect(hide_, &QCheckBox::toggled, this, [this] { hide_typing_toggled(); });
}

QLineEdit* C_LOCAL_RESET_PAGE::visible_admin_edit() const { return hide_->isChecked() ? masked_ : plain_; }

// Both edits are emptied on a switch, so what was typed in one is neither carried to the other nor
// left behind in the hidden one. device_step then tries again to fill the visible edit.
void C_LOCAL_RESET_PAGE::hide_typing_toggled() {
    masked_->setVisible(hide_->isChecked());
    plain_->setVisible(!hide_->isChecked());
    clear_secret_edit(plain_);
    clear_secret_edit(masked_);
    setFocusProxy(visible_admin_edit());
    device_step();
}

void C_LOCAL_RESET_PAGE::device_step() {
    // Each run begins without a card key, so a key accepted by an earlier run is not used if the
    // card has gone or fails its check this time.
    state_.use_card_key = false;
    state_.admin_key.clear();
    C_DEVICE_HOLDER holder;
    C_SECURITY_DEVICE* device = holder.device();
    // The order matters: the key is read only with a device present and a brand loaded, and its
    // secret is looked at only after a successful read.
    if (device && state_.brand.is_loaded() &&
        state_.admin_key.read(nullptr, device, nullptr) == PRIVATE_KEY_SUCCESS && state_.admin_key.admin_secret()) {
        const SMARTCARD_CHECK check = verify_smartcard(state_.admin_key, true);
        if (check == SMARTCARD_VERIFIED) {
            state_.use_card_key = true;
        } else {
            // After a failed check the person sees the reason, the key is dropped, and
            // use_card_key stays false, so the code below falls back to the stored or typed
            // password.
            admin_message(card_check_message(check));
            state_.admin_key.clear();
        }
    }
    if (state_.use_card_key) {
        clear_secret_edit(masked_);
        masked_->hide();
        plain_->show();
        // This text is a notice and not a password. apply does not read the edits for the
        // administrator's part while use_card_key is set, and the disabled check box keeps the
        // person from switching edits.
        plain_->setText(admin_text::card_key_retrieved);
        plain_->setEnabled(false);
        masked_->setEnabled(false);
        hide_->setEnabled(false);
    } else {
        QLineEdit* edit = visible_admin_edit();
        clear_secret_edit(edit);
        if (device) {
            std::string item;
            const std::string name =
                state_.group_serial_text.empty() ? k_default_admin_entry : state_.group_serial_text;
            // If the device has no such entry, the edit stays empty for typing. The local string
            // is wiped in either case.
            if (device->fill_password_item(nullptr, item, name.c_str())) edit->setText(QString::fromStdString(item));
            OPENSSL_cleanse(item.data(), item.size());
        }
    }
    // Released last, because both the key and the password entry are read through the device.
    if (device) device->release();
}

// Returns false when the person has to correct something, with state_.result left alone, and true
// once state_.result holds an outcome, which may itself be a failure.
bool C_LOCAL_RESET_PAGE::apply() {
    QString admin_password;
    if (!state_.use_card_key) {
        admin_password = taken_trimmed(visible_admin_edit());
        if (admin_password.isEmpty()) {
            admin_message(admin_text::no_admin_password);
            return false;
        }
    }
    // Both entries are trimmed before they are compared, so " abc" and "abc " match as "abc", and
    // an entry of blanks alone counts as empty.
    QString new_password = taken_trimmed(new_password_), retype = taken_trimmed(retype_);
    // Wipes the three copies before a message is shown, so they do not stay in memory while it is
    // up. A null text wipes without a message, for a caller that shows its own.
    const auto refuse = [&](const char* text) {
        wipe(admin_password);
        wipe(new_password);
        wipe(retype);
        if (text) admin_message(text);
        return false;
    };
    if (new_password.isEmpty() || retype.isEmpty()) return refuse(admin_text::no_new_password);
    if (new_password != retype) return refuse(admin_text::passwords_differ);
    wipe(retype);

    char password[k_password_bytes];
    copy_secret(new_password, password, sizeof password);
    if (!ValidateAgainstPasswordProfile(password)) {
        OPENSSL_cleanse(password, sizeof password);
        const std::string help = GetPasswordProfileHelpString();
        refuse(nullptr);
        admin_message(help.c_str());
        return false;
    }

    S_ADMIN_RESET outcome;
    if (state_.use_card_key) {
        // The card's secret is wrapped in a form, while the other branch passes the typed password
        // as text. Each branch wipes its own buffer as soon as the reset returns.
        uint8_t form[ADMIN_DATA_SIZE];
        make_admin_data_form(form, ADMIN_DATA_SECRET, state_.admin_key.admin_secret());
        outcome = reset_password_with_admin_data(state_.volume_path.c_str(), form, password);
        OPENSSL_cleanse(form, sizeof form);
    } else {
        char admin[k_password_bytes];
        copy_secret(admin_password, admin, sizeof admin);
        wipe(admin_password);
        outcome = reset_password_with_admin_data(state_.volume_path.c_str(), admin, password);
        OPENSSL_cleanse(admin, sizeof admin);
    }
    OPENSSL_cleanse(password, sizeof password);

    if (outcome.step == ADMIN_RESET_NEW_PASSWORD) {
        wipe(new_password);
        state_.result = VE_INTERNAL;
        return true;
    }
    // The reset stopped before its write step. The edits for the new password keep their text, so
    // the person can correct the administrator's password and try again.
    if (outcome.step != ADMIN_RESET_WRITE) {
        report_reset_failure(outcome, admin_text::wrong_admin_password);
        wipe(new_password);
        return false;
    }
    // Reaching the write step ends any remote request kept for this volume, even if the write then
    // fails.
    if (state_.has_online_account()) C_EXCHANGE_KEY_CLIENT().forget_request(state_.serial_text.c_str());
    state_.result = outcome.result;
    if (outcome.result != VE_SUCCESS) {
        // Nothing was written: say so rather than close as if it were done.
        wipe(new_password);
        admin_message(admin_text::reset_error);
        return true;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    S_LOCAL_RESET_REPORT report;
    report.brand = &state_.brand;
    // The report holds pointers into state_, so the brand and the key must stay unchanged until
    // log_local_reset returns.
    report.key = state_.use_card_key ? &state_.admin_key : nullptr;
    report.volume_serial = state_.serial_text;
    report.volume_path = state_.volume_path;
    report.volume_description = state_.description;
    log_local_reset(report, true);
    QApplication::restoreOverrideCursor();
    // The earlier copy is wiped before the move replaces it. Moving hands over the buffer of
    // new_password, so no further copy of the password is made.
    wipe(state_.new_password_copy);
    state_.new_password_copy = std::move(new_password);
    for (QLineEdit* edit : {plain_, masked_, new_password_, retype_}) clear_secret_edit(edit);
    // Comes after new_password_copy is set, because the offer receives nothing but state_.
    offer_device_update(state_);
    return true;
}
