/*
 * Runs the small modal prompts and moves what the user types into char buffers owned by the
 * caller. A constructor lays out the widgets and wires the buttons. In the dialogs that take a
 * secret, OK takes the text from the edit, copies it to the buffer, wipes the temporary and only
 * then ends with a code, so the result of exec() says whether the buffer was filled. The buffers
 * are kept as plain pointers and must outlive the dialog. Destructors clear the edits for endings
 * that never took the text, such as Cancel. The repair and consent dialogs return nothing but a
 * choice.
 */
#include "ui/prompt_dialogs.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <openssl/crypto.h>

#include "engine/devices/device_password_source.h"
#include "engine/prompts/prompter.h"
#include "ui/common_ui.h"
#include "ui/secret_text.h"

namespace {

// The fallback is used only for an empty caption; a caption of blanks is shown as it is.
QString caption_or(const std::string& caption, const char* fallback) {
    return caption.empty() ? QString::fromUtf8(fallback) : QString::fromStdString(caption);
}

QLabel* wrapped_label(const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setWordWrap(true);
    return label;
}

QPushButton* id_button(const char* text, int id, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    // The decimal id becomes the object name, so id 10303 is found with findChild under "10303".
    button->setObjectName(QString::number(id));
    return button;
}

// OK (1) and Cancel (2) in a row at the right.
QHBoxLayout* ok_cancel_row(QDialog* dialog, QPushButton** ok) {
    // The row starts without a parent; the addLayout call in the caller gives it one. OK is handed
    // back unconnected, because each dialog stores its answer in its own way.
    auto* row = new QHBoxLayout;
    row->addStretch();
    *ok = id_button("OK", 1, dialog);
    (*ok)->setDefault(true);
    auto* cancel = id_button("Cancel", 2, dialog);
    // Goes through the virtual reject(), so the button ends the dialog with the same code as
    // Escape and the close box.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
    row->addWidget(*ok);
    row->addWidget(cancel);
    return row;
}

QLineEdit* id_edit(int id, QWidget* parent, int limit) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    // A negative limit keeps Qt's default length, which suits the read-only challenge edits. Zero
    // is a real limit: nothing can be typed.
    if (limit >= 0)
        edit->setMaxLength(limit);
    return edit;
}

// Leaves one char of the buffer free for the end of a C string: size 65 gives 64. Sizes 0 and 1
// both give 0, never a negative number, which id_edit would take as "no limit".
int limit_of(size_t size) { return size > 1 ? static_cast<int>(size - 1) : 0; }

// A fixed limit for typing, not derived from the caller's buffer; the buffer's own size goes to
// copy_secret.
constexpr int k_activcard_response_limit = 31;

}  // namespace

std::string cut_trailing_blanks(const std::string& text) {
    // Finds the last character to keep: for "ab \t" that is index 1, so two characters remain.
    // Text that is empty or all blanks gives npos and returns an empty string. Line ends are not
    // blanks here and stay.
    size_t end = text.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

C_ACTIVCARD_DIALOG::C_ACTIVCARD_DIALOG(const std::string& challenge_display, char* response, size_t size,
                                       const std::string& caption, QWidget* owner)
    : C_PROMPT_DIALOG(owner) {
    setObjectName("104");
    setWindowTitle(caption_or(caption, "ActivCard Authentication"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Challenge:"), this));
    auto* challenge = id_edit(2015, this, -1);
    challenge->setText(QString::fromStdString(challenge_display));
    challenge->setReadOnly(true);
    layout->addWidget(challenge);
    layout->addWidget(new QLabel(QStringLiteral("Response:"), this));
    response_edit_ = id_edit(2017, this, k_activcard_response_limit);
    layout->addWidget(response_edit_);
    QPushButton* ok = nullptr;
    layout->addLayout(ok_cancel_row(this, &ok));
    // The pointer and size are captured by value, so the caller's buffer must stay valid until
    // exec() returns. An empty response is accepted here, unlike in the coded unlock dialog.
    connect(ok, &QPushButton::clicked, this, [this, response, size] {
        QString text = take_text(response_edit_);
        copy_secret(text, response, size);
        wipe(text);
        done(PROMPT_ENTERED);
    });
    response_edit_->setFocus();
}

// Runs before the QWidget destructor deletes the child widgets, so the edit still exists here.
C_ACTIVCARD_DIALOG::~C_ACTIVCARD_DIALOG() { clear_secret_edit(response_edit_); }

// Mode 0 builds the recovery form: two edits of which one is visible, a hide switch and the remote
// unlock button. Mode 1 builds a single masked edit, and masked_ and hide_ stay null. shown_edit()
// relies on mode being one of these two.
C_PASSPHRASE_DIALOG::C_PASSPHRASE_DIALOG(char* buffer, size_t size, int mode, const std::string& caption,
                                         QWidget* owner)
    : C_PROMPT_DIALOG(owner), buffer_(buffer), size_(size), mode_(mode) {
    auto* layout = new QVBoxLayout(this);
    QPushButton* ok = nullptr;
    if (mode == 0) {
        setObjectName("1071");
        setWindowTitle(caption_or(caption, "Administrative Volume Recovery"));
        auto* local = new QGroupBox(QStringLiteral("Local Volume Recovery"), this);
        auto* local_layout = new QVBoxLayout(local);
        local_layout->addWidget(wrapped_label(
            "For local volume recovery, an administrator should type the Administrator Passphrase here, then "
            "click the OK button.  This is the easiest recovery option.",
            local));
        // Both edits share the layout and the limit. A hidden widget takes no room in a layout, so
        // the switch appears to change one edit in place.
        plain_ = id_edit(11600, local, limit_of(size));
        masked_ = id_edit(11601, local, limit_of(size));
        masked_->setEchoMode(QLineEdit::Password);
        local_layout->addWidget(plain_);
        local_layout->addWidget(masked_);
        hide_ = new QCheckBox(QStringLiteral("Hide Administrator Passphrase"), local);
        hide_->setObjectName("10802");
        hide_->setChecked(true);
        // Has to agree with the box being checked above, since the two are only brought together
        // again by a click.
        plain_->hide();
        // A plain click only: setChecked from code does not toggle the edits.
        connect(hide_, &QCheckBox::clicked, this, [this] { toggle_hidden(); });
        local_layout->addWidget(hide_);
        local_layout->addLayout(ok_cancel_row(this, &ok));
        layout->addWidget(local);
        auto* remote = new QGroupBox(QStringLiteral("Remote Volume Recovery"), this);
        auto* remote_layout = new QVBoxLayout(remote);
        remote_layout->addWidget(wrapped_label(
            "The option should be used only when your system administrator cannot directly access this computer "
            "either personally or using remote desktop software.",
            remote));
        auto* unlock = id_button("Remote Unlock...", 10303, remote);
        // Ends without touching the buffer: only the code tells the caller that the remote path
        // was chosen.
        connect(unlock, &QPushButton::clicked, this, [this] { done(PROMPT_REMOTE_UNLOCK); });
        remote_layout->addWidget(unlock, 0, Qt::AlignRight);
        layout->addWidget(remote);
    } else {
        setObjectName("1070");
        setWindowTitle(caption_or(caption, "Administrator Passphrase"));
        layout->addWidget(new QLabel(QStringLiteral("Administrator Passphrase:"), this));
        // Masked although plain in the design: the device fills it with a stored secret.
        plain_ = id_edit(11600, this, limit_of(size));
        plain_->setEchoMode(QLineEdit::Password);
        layout->addWidget(plain_);
        layout->addLayout(ok_cancel_row(this, &ok));
        // A zero timer fires once the event loop runs, so the device is asked after the
        // constructor has finished. With this as the context object, the call is dropped if the
        // dialog is destroyed first.
        QTimer::singleShot(0, this, [this] {
            std::string secret;
            C_DEVICE_PASSWORD_SOURCE* source = device_password_source();
            // A filled edit is not an answer yet: the user still has to press OK. With no source,
            // or one that refuses, the edit is emptied and the passphrase can be typed by hand.
            if (source && source->fill_password_item(ADMIN_PASSPHRASE_SERIAL, secret)) {
                QString text = QString::fromUtf8(secret.data(), static_cast<qsizetype>(secret.size()));
                plain_->setText(text);
                wipe(text);
            } else {
                clear_secret_edit(plain_);
            }
            // Done on both branches, in case a failed fill wrote part of the secret.
            // OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory
            // that is about to be freed.
            OPENSSL_cleanse(secret.data(), secret.size());
        });
    }
    connect(ok, &QPushButton::clicked, this, [this] { accept_passphrase(); });
    fit_to_width(this, mode == 0 ? 420 : 320);
    place_at_third(this);
    shown_edit()->setFocus();
}

C_PASSPHRASE_DIALOG::~C_PASSPHRASE_DIALOG() {
    clear_secret_edit(plain_);
    if (masked_)
        clear_secret_edit(masked_);
}

// The mode test must come first, because hide_ is null in mode 1. In mode 0 a checked box gives
// masked_ and an unchecked one gives plain_.
QLineEdit* C_PASSPHRASE_DIALOG::shown_edit() const {
    return mode_ == 1 || !hide_->isChecked() ? plain_ : masked_;
}

// Both edits are emptied rather than the text being carried over, so a passphrase typed masked
// cannot be made readable by clearing the box; it has to be typed again.
void C_PASSPHRASE_DIALOG::toggle_hidden() {
    clear_secret_edit(plain_);
    clear_secret_edit(masked_);
    plain_->setVisible(!hide_->isChecked());
    masked_->setVisible(hide_->isChecked());
    shown_edit()->setFocus();
}

void C_PASSPHRASE_DIALOG::accept_passphrase() {
    QLineEdit* edit = shown_edit();
    // OK on an empty edit does nothing and the dialog stays open.
    if (edit->text().isEmpty())
        return;
    QString text = take_text(edit);
    // Applies the rule of cut_trailing_blanks directly to the QString, without a further
    // std::string holding the secret. For " pw\t " the count goes from 5 down to 3 and " pw" is
    // kept, leading blank included.
    qsizetype end = text.size();
    while (end > 0 && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    QString kept = text.left(end);
    copy_secret(kept, buffer_, size_);
    wipe(kept);
    wipe(text);
    done(PROMPT_ENTERED);
}

C_CODED_UNLOCK_DIALOG::C_CODED_UNLOCK_DIALOG(char* response, size_t size, const std::string& challenge,
                                             const std::string& caption, QWidget* owner)
    : C_PROMPT_DIALOG(owner) {
    setObjectName("1032");
    setWindowTitle(caption_or(caption, "Remote Volume Recovery"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Challenge Sequence:"), this));
    layout->addWidget(wrapped_label("Please provide this challenge sequence to your system administrator so that "
                                    "they may generate the corresponding one-time response for you.",
                                    this));
    auto* challenge_edit = id_edit(2015, this, -1);
    challenge_edit->setText(QString::fromStdString(challenge));
    challenge_edit->setReadOnly(true);
    layout->addWidget(challenge_edit);
    layout->addWidget(new QLabel(QStringLiteral("Response:"), this));
    layout->addWidget(wrapped_label("Please enter the response sequence provided to you by your administrator. Do "
                                    "not close this dialog before finishing or you will need to start over.",
                                    this));
    response_edit_ = id_edit(2017, this, limit_of(size));
    layout->addWidget(response_edit_);
    QPushButton* ok = nullptr;
    layout->addLayout(ok_cancel_row(this, &ok));
    connect(ok, &QPushButton::clicked, this, [this, response, size] {
        // Keeps the dialog, and with it the challenge on show, open when OK is pressed too early.
        if (response_edit_->text().isEmpty())
            return;
        QString text = take_text(response_edit_);
        copy_secret(text, response, size);
        wipe(text);
        done(PROMPT_ENTERED);
    });
    fit_to_width(this, 420);
    place_at_third(this);
    response_edit_->setFocus();
}

C_CODED_UNLOCK_DIALOG::~C_CODED_UNLOCK_DIALOG() { clear_secret_edit(response_edit_); }

// Has no owner window to stay in front of, hence the stay-on-top flag.
C_HEADER_REPAIR_DIALOG::C_HEADER_REPAIR_DIALOG(const std::string& volume_file)
    : C_PROMPT_DIALOG(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    setObjectName("105");
    setWindowTitle(QStringLiteral("Vellumark"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QString::fromUtf8(HEADER_REPAIR_TITLE), this);
    if (e_hfont_title)
        title->setFont(*e_hfont_title);
    layout->addWidget(title);
    auto* file = new QLabel(QString::fromStdString(volume_file), this);
    // A label guesses its format by default; plain text shows a path containing something like
    // "<b>" literally.
    file->setTextFormat(Qt::PlainText);
    layout->addWidget(file);
    auto* warning = wrapped_label(HEADER_REPAIR_WARNING, this);
    warning->setStyleSheet(QStringLiteral("color: red;"));
    layout->addWidget(warning);
    for (const char* text : HEADER_REPAIR_TEXTS)
        layout->addWidget(wrapped_label(text, this));
    auto* confirm = new QCheckBox(QString::fromUtf8(HEADER_REPAIR_CONFIRM), this);
    confirm->setObjectName("10304");
    layout->addWidget(confirm);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* repair = id_button("Repair File", ANSWER_OK, this);
    repair->setEnabled(false);
    auto* cancel = id_button("Cancel", ANSWER_CANCEL, this);
    // Enter cancels unless the user moves to the other button.
    cancel->setDefault(true);
    row->addWidget(repair);
    row->addWidget(cancel);
    layout->addLayout(row);
    // Follows the box both ways: clearing it again disables the repair button.
    connect(confirm, &QCheckBox::toggled, repair, &QPushButton::setEnabled);
    connect(repair, &QPushButton::clicked, this, [this] { done(ANSWER_OK); });
    connect(cancel, &QPushButton::clicked, this, [this] { done(ANSWER_CANCEL); });
    fit_to_width(this, 500);
    place_at_third(this);
}

// Derives from QDialog directly, so No, Escape and the close box end with Rejected (0) and not
// with the 2 of the other prompts.
C_SCRIPT_CONSENT_DIALOG::C_SCRIPT_CONSENT_DIALOG(const std::string& name, const std::string& text,
                                                 const std::string& caption, QWidget* owner)
    : QDialog(owner) {
    setObjectName("ScriptConsent");
    setWindowTitle(QString::fromStdString(caption));
    auto* layout = new QVBoxLayout(this);
    auto* question = new QLabel(QString::fromStdString(script_consent_question(name)), this);
    // The question contains the script's name, which must not be rendered as markup.
    question->setTextFormat(Qt::PlainText);
    question->setWordWrap(true);
    layout->addWidget(question);
    auto* script = new QPlainTextEdit(QString::fromStdString(script_text_shown(text)), this);
    script->setObjectName("ScriptText");
    script->setReadOnly(true);
    // Each line of the script stays on one line, so a wrapped line cannot be mistaken for two.
    script->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(script);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* yes = new QPushButton(QStringLiteral("&Yes"), this);
    yes->setObjectName("Yes");
    auto* no = new QPushButton(QStringLiteral("&No"), this);
    no->setObjectName("No");
    // Running code from a volume is never what Enter does.
    no->setDefault(true);
    // Buttons in a dialog are auto-default and take over Enter when focused. With this off, Enter
    // still means No while Yes has the focus.
    yes->setAutoDefault(false);
    row->addWidget(yes);
    row->addWidget(no);
    layout->addLayout(row);
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
    resize(560, 420);
}
