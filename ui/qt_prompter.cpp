/*
 * Answers the engine's questions with modal Qt dialogs and translates their results into the
 * program's answer codes. Each C_QT_PROMPTER method first checks have_widgets() and leaves the
 * request to silent_prompter() when there is no widget application. Otherwise it builds the dialog
 * on the stack, runs exec() and maps the result, with Escape and the close box counted as the
 * declining answer. Dialogs that collect a secret write it to the caller's buffer themselves
 * before exec() returns, so these methods pass on only the code.
 */
#include "ui/qt_prompter.h"

#include <QApplication>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include "engine/prompts/user_interface.h"
#include "platform/desktop/browser.h"
#include "ui/password_dialog.h"
#include "ui/prompt_dialogs.h"

namespace {

// The browser's failure is shown as every other message of the program is (nothing in a
// silent run; a line on standard error where there is no display).
void show_browser_failure(void*) { prompter().message(k_browser_error_text, "Vellumark", PROMPT_ICON::warning); }
// The comma expression exists for its call: initialising this constant registers the handler
// during static initialisation, and the value is just true. prompter() is not called until a
// failure is reported.
const bool g_browser_notice_set = (set_browser_failure_notice(&show_browser_failure), true);

// False both with no application object and with a plain QCoreApplication, as in a console run.
// Creating a QWidget without a QApplication makes Qt abort, so this check must come before any
// dialog is built.
bool have_widgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// A cast from void* adjusts nothing, so the stored pointer must have been a QWidget* when it was
// converted; QWidget has two base classes, and a pointer to the second would differ. Null gives a
// dialog without an owner.
QWidget* owner() { return static_cast<QWidget*>(C_UI::owner()); }

QMessageBox::Icon box_icon(PROMPT_ICON icon) {
    // Any other icon value shows a box without a picture.
    switch (icon) {
    case PROMPT_ICON::question: return QMessageBox::Question;
    case PROMPT_ICON::warning: return QMessageBox::Warning;
    case PROMPT_ICON::error: return QMessageBox::Critical;
    default: return QMessageBox::NoIcon;
    }
}

// A box of the buttons with the one Enter and the one Escape answer; the answer as the
// button pressed (Escape or closing is the escape button).
QMessageBox::StandardButton ask(const std::string& text, const std::string& caption, PROMPT_ICON icon,
                                QMessageBox::StandardButtons buttons, QMessageBox::StandardButton enter,
                                QMessageBox::StandardButton escape) {
    QMessageBox box(box_icon(icon), QString::fromStdString(caption), QString::fromStdString(message_lines(text)),
                    buttons, owner());
    box.setDefaultButton(enter);
    box.setEscapeButton(escape);
    const int pressed = box.exec();
    // exec() returns a plain int. A value that is not one of the offered buttons is taken as the
    // escape answer, so callers only ever get a button they asked for or the escape button.
    return buttons.testFlag(static_cast<QMessageBox::StandardButton>(pressed))
               ? static_cast<QMessageBox::StandardButton>(pressed)
               : escape;
}

}  // namespace

std::string message_lines(const std::string& text) {
    std::string out;
    // Turns "\r" and "\r\n" into one "\n" each and keeps a lone "\n": "a\r\rb\r\nc" becomes
    // "a\n\nb\nc". Looking one character ahead is bounded, so a text ending in "\r" is fine.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

int C_QT_PROMPTER::confirm_header_repair(const std::string& volume_file) {
    if (!have_widgets())
        return silent_prompter().confirm_header_repair(volume_file);
    C_HEADER_REPAIR_DIALOG dialog(volume_file);
    // Everything except an explicit repair counts as cancel.
    return dialog.exec() == ANSWER_OK ? ANSWER_OK : ANSWER_CANCEL;
}

void C_QT_PROMPTER::message(const std::string& text, const std::string& caption, PROMPT_ICON icon) {
    if (!have_widgets())
        return silent_prompter().message(text, caption, icon);
    QMessageBox box(box_icon(icon), QString::fromStdString(caption), QString::fromStdString(message_lines(text)),
                    QMessageBox::Ok, owner());
    box.exec();
}

// The plain form of the question, with Yes as the answer to Enter.
int C_QT_PROMPTER::question(const std::string& text, const std::string& caption, PROMPT_ICON icon) {
    return question_with_default(text, caption, icon, ANSWER_YES);
}

int C_QT_PROMPTER::question_with_default(const std::string& text, const std::string& caption, PROMPT_ICON icon,
                                         PROMPT_ANSWER default_answer) {
    if (!have_widgets())
        return silent_prompter().question(text, caption, icon);
    QMessageBox box(box_icon(icon), QString::fromStdString(caption), QString::fromStdString(message_lines(text)),
                    QMessageBox::Yes | QMessageBox::No, owner());
    // Named, or the box would pick Yes for Enter whatever the question.
    box.setDefaultButton(default_answer == ANSWER_NO ? QMessageBox::No : QMessageBox::Yes);
    // Escape and the close box mean No even when Enter means Yes.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes ? ANSWER_YES : ANSWER_NO;
}

int C_QT_PROMPTER::script_consent(const std::string& name, const std::string& text, const std::string& caption) {
    if (!have_widgets())
        return silent_prompter().script_consent(name, text, caption);
    C_SCRIPT_CONSENT_DIALOG dialog(name, text, caption, owner());
    // Only the Yes button gives Accepted, so closing the dialog refuses the script.
    return dialog.exec() == QDialog::Accepted ? ANSWER_YES : ANSWER_NO;
}

int C_QT_PROMPTER::password(const S_PASSWORD_PROMPT& request, const std::string& caption) {
    if (!have_widgets())
        return silent_prompter().password(request, caption);
    C_PASSWORD_DIALOG dialog(request, caption, owner());
    // The dialog already ends with prompt codes, 0 for entered and 2 for cancelled, so the result
    // needs no mapping.
    return dialog.exec();
}

int C_QT_PROMPTER::activcard_response(const std::string& challenge_display, char* response, size_t size,
                                      const std::string& caption) {
    if (!have_widgets())
        return silent_prompter().activcard_response(challenge_display, response, size, caption);
    C_ACTIVCARD_DIALOG dialog(challenge_display, response, size, caption, owner());
    // On cancel the response buffer is left as the caller passed it. The dialog is destroyed on
    // return, which clears its edit.
    return dialog.exec();
}

int C_QT_PROMPTER::passphrase(char* buffer, size_t size, int mode, const std::string& caption) {
    if (!have_widgets())
        return silent_prompter().passphrase(buffer, size, mode, caption);
    C_PASSPHRASE_DIALOG dialog(buffer, size, mode, caption, owner());
    // In mode 0 the result can also be PROMPT_REMOTE_UNLOCK, in which case the buffer holds no
    // passphrase.
    return dialog.exec();
}

int C_QT_PROMPTER::coded_unlock(char* response, size_t size, const std::string& challenge,
                                const std::string& caption) {
    if (!have_widgets())
        return silent_prompter().coded_unlock(response, size, challenge, caption);
    C_CODED_UNLOCK_DIALOG dialog(response, size, challenge, caption, owner());
    return dialog.exec();
}

int C_QT_PROMPTER::ok_cancel(const std::string& text, const std::string& caption, PROMPT_ICON icon) {
    if (!have_widgets())
        return silent_prompter().ok_cancel(text, caption, icon);
    return ask(text, caption, icon, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, QMessageBox::Cancel) ==
                   QMessageBox::Ok
               ? ANSWER_OK
               : ANSWER_CANCEL;
}

int C_QT_PROMPTER::yes_no_cancel(const std::string& text, const std::string& caption, PROMPT_ICON icon) {
    if (!have_widgets())
        return silent_prompter().yes_no_cancel(text, caption, icon);
    // Enter answers No here, unlike in question(), while Escape gives Cancel: declining and
    // abandoning stay two different answers.
    switch (ask(text, caption, icon, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No,
                QMessageBox::Cancel)) {
    case QMessageBox::Yes: return ANSWER_YES;
    case QMessageBox::No: return ANSWER_NO;
    default: return ANSWER_CANCEL;
    }
}

int C_QT_PROMPTER::retry_cancel(const std::string& text, const std::string& caption, PROMPT_ICON icon) {
    if (!have_widgets())
        return silent_prompter().retry_cancel(text, caption, icon);
    // Enter tries again, so an operation that keeps failing ends only when the user picks Cancel
    // or closes the box.
    return ask(text, caption, icon, QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Retry,
               QMessageBox::Cancel) == QMessageBox::Retry
               ? ANSWER_RETRY
               : ANSWER_CANCEL;
}

int C_QT_PROMPTER::choose_save_file(const std::string& title, const std::string& filter_name,
                                    const std::string& pattern, std::string* path) {
    if (!have_widgets())
        return silent_prompter().choose_save_file(title, filter_name, pattern, path);
    QFileDialog dialog(owner(), QString::fromStdString(title));
    dialog.setObjectName("SaveFileDialog");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Allows a name that does not exist yet, as a new file needs.
    dialog.setFileMode(QFileDialog::AnyFile);
    // The caller asks its own overwrite question, with its own default.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Qt reads the patterns from the parentheses: "Key files" with "*.key" becomes "Key files
    // (*.key)". The same string must be passed to selectNameFilter, which matches by text.
    const QString filter = QString::fromStdString(filter_name) + " (" + QString::fromStdString(pattern) + ")";
    dialog.setNameFilters({filter, "All (*)"});
    dialog.selectNameFilter(filter);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return PROMPT_CANCELLED;
    const QString chosen = dialog.selectedFiles().first();
    // A name can be typed with a directory that does not exist. Such a choice is reported as
    // cancelled and path is left unchanged.
    if (!QFileInfo(chosen).absoluteDir().exists()) return PROMPT_CANCELLED;
    // path may be null here; the result then says only that a file was chosen.
    if (path) *path = chosen.toStdString();
    return PROMPT_ENTERED;
}

int C_QT_PROMPTER::choose_file(const std::string& title, const std::string& filter_name, const std::string& pattern,
                               std::string* path) {
    if (!have_widgets())
        return silent_prompter().choose_file(title, filter_name, pattern, path);
    QFileDialog dialog(owner(), QString::fromStdString(title));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The dialog accepts a single file that exists, so no check of the directory follows as it
    // does when saving. path must not be null in this method.
    dialog.setFileMode(QFileDialog::ExistingFile);
    const QString offered = QString::fromStdString(filter_name + " (" + pattern + ")");
    dialog.setNameFilters({QStringLiteral("All (*)"), offered});
    // Needed because "All (*)" comes first in the list, and Qt would otherwise start with the
    // first filter.
    dialog.selectNameFilter(offered);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return PROMPT_CANCELLED;
    *path = dialog.selectedFiles().constFirst().toStdString();
    return PROMPT_ENTERED;
}
