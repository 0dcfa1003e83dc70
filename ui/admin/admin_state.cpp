// The password-reset sheet's shared state and the steps its pages share.
#include "ui/admin/admin_state.h"

#include <QLineEdit>

#include <filesystem>

#include "engine/devices/security_device.h"
#include "ui/common_ui.h"
#include "ui/secret_text.h"

S_ADMIN_STATE::~S_ADMIN_STATE() { wipe(new_password_copy); }

bool S_ADMIN_STATE::has_online_account() const {
    // A null account and an empty one both count as none.
    return brand.is_loaded() && brand.online_account() && brand.online_account()[0] != '\0';
}

void admin_message(const char* text, PROMPT_ICON icon) { prompter().message(text, k_admin_caption, icon); }

// Moves two indexes inward and copies what lies between: "  ab " gives start 2, end 4 and so two
// characters. Text of blanks only ends with start equal to end and gives an empty string. Building
// from pointer and length makes a deep copy, where returning the argument would share its buffer.
QString trimmed_copy(const QString& text) {
    qsizetype start = 0, end = text.size();
    while (start < end && text[start] == QLatin1Char(' ')) ++start;
    while (end > start && text[end - 1] == QLatin1Char(' ')) --end;
    return QString(text.constData() + start, end - start);
}

void make_password_edit(QLineEdit* edit) {
    edit->setMaxLength(255);
    edit->setEchoMode(QLineEdit::Password);
}

void offer_device_update(S_ADMIN_STATE& state) {
    C_DEVICE_HOLDER holder;
    C_SECURITY_DEVICE* device = holder.device();
    // With no device the offer is dropped without a question or message.
    if (!device) return;
    if (prompter().question(admin_text::update_question, k_admin_caption, PROMPT_ICON::question) == ANSWER_YES) {
        QByteArray password = state.new_password_copy.toUtf8();
        const std::string file_name = std::filesystem::path(state.volume_path).filename().string();
        const int stored = device->store_volume_password(nullptr, state.serial_text.c_str(), password.constData(),
                                                         state.description.c_str(), file_name.c_str());
        // The UTF-8 copy is overwritten before the message below, so it does not stay in memory
        // while that message waits for an answer.
        password.fill('\0');
        if (stored)
            admin_message(admin_text::updated);
        else
            admin_message(admin_text::not_updated, PROMPT_ICON::warning);
    }
    device->release();
}

void report_reset_failure(const S_ADMIN_RESET& outcome, const char* wrong_key_text) {
    switch (outcome.step) {
        case ADMIN_RESET_OPEN: admin_message(admin_text::no_write); break;
        // Only a wrong password gets the caller's text, since the local and remote resets name
        // different keys; other failures here get the general message.
        case ADMIN_RESET_UNLOCK:
            admin_message(outcome.result == VE_WRONG_PASSWORD ? wrong_key_text : admin_text::reset_error);
            break;
        case ADMIN_RESET_CHANGE: admin_message(admin_text::reset_error); break;
        // These steps show nothing here.
        case ADMIN_RESET_NEW_PASSWORD:
        case ADMIN_RESET_WRITE: break;
    }
}
