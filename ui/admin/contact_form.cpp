// The reset request's contact form.
#include "ui/admin/contact_form.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/files/text_cut.h"
#include "ui/admin/admin_state.h"
#include "ui/common_ui.h"

namespace {

constexpr char k_form_intro[] =
    "Please fill out this form and click Send to submit a password reset support request to your organization's "
    "Vellumark administrator.";
constexpr char k_admin_note[] = "Optionally indicate the email address of a specific person to be notified.";

// The limit counts UTF-16 units, not bytes, so it does not by itself make the text fit a record
// field; field() does that.
QLineEdit* edit(QWidget* parent, int id, int limit) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::number(id));
    e->setMaxLength(limit);
    return e;
}

// Trimmed, and cut to the record's room (bytes less the zero) at a character boundary.
std::string field(QLineEdit* e, size_t room) {
    // With room 128, at most 127 bytes are kept. 128 plain letters lose the last one, and 128
    // letters "é" (256 bytes) come down to 63, because a 127th byte would split a letter.
    const std::string text = trimmed_copy(e->text()).toStdString();
    return text.substr(0, utf8_cut_length(text, room - 1));
}

}  // namespace

C_CONTACT_FORM::C_CONTACT_FORM(QWidget* owner) : QDialog(owner) {
    setObjectName("ContactForm");
    setWindowTitle(k_admin_caption);
    auto* title = new QLabel("Password Reset Request", this);
    // The title keeps the dialog's normal font when no title font is set.
    if (e_hfont_title) title->setFont(*e_hfont_title);
    auto* intro = new QLabel(k_form_intro, this);
    intro->setWordWrap(true);

    auto* yours = new QGroupBox("Your Contact Information", this);
    name_ = edit(yours, IDC_CONTACT_NAME, 128);
    email_ = edit(yours, IDC_CONTACT_EMAIL, 128);
    phone_ = edit(yours, IDC_CONTACT_PHONE, 128);
    comment_ = edit(yours, IDC_CONTACT_COMMENT, 255);
    auto* yours_layout = new QFormLayout(yours);
    yours_layout->addRow("Name:", name_);
    yours_layout->addRow("Email:", email_);
    yours_layout->addRow("Phone:", phone_);
    yours_layout->addRow("Comment:", comment_);

    auto* admin = new QGroupBox("Administrator Contact", this);
    admin_email_ = edit(admin, IDC_CONTACT_ADMIN_EMAIL, 128);
    auto* note = new QLabel(k_admin_note, admin);
    note->setWordWrap(true);
    auto* admin_layout = new QFormLayout(admin);
    admin_layout->addRow("Email:", admin_email_);
    admin_layout->addRow(note);

    auto* send_button = new QPushButton("Send", this);
    send_button->setObjectName(QString::number(IDC_CONTACT_SEND));
    // Enter in an edit presses Send, unlike in the password-reset sheet, where the buttons are
    // kept from reacting to it.
    send_button->setDefault(true);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName(QString::number(IDC_CONTACT_CANCEL));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(send_button);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(intro);
    layout->addWidget(yours);
    layout->addWidget(admin);
    layout->addLayout(buttons);
    connect(send_button, &QPushButton::clicked, this, [this] { send(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// The form is placed at every showing, 50 pixels right of and below the owner's window: an owner
// at (200, 100) gives (250, 150).
void C_CONTACT_FORM::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QWidget* owner = parentWidget()) move(owner->window()->frameGeometry().topLeft() + QPoint(50, 50));
}

// Builds the record in a local and stores it in record_ only after both checks pass. A refusal
// returns without closing, so the person's input stays in the form.
void C_CONTACT_FORM::send() {
    S_CONTACT_RECORD record{field(name_, 128), field(email_, 128), field(phone_, 128), field(comment_, 256),
                            field(admin_email_, 128)};
    // The length is counted after trimming and in UTF-16 units, not bytes: "José" takes five bytes
    // but counts four and is refused. A name needs at least five units, an email address at least
    // four.
    if (QString::fromStdString(record.name).size() <= 4) {
        admin_message(admin_text::name_required, PROMPT_ICON::warning);
        return;
    }
    if (QString::fromStdString(record.email).size() <= 3) {
        admin_message(admin_text::email_required, PROMPT_ICON::warning);
        return;
    }
    record_ = std::move(record);
    // Ends exec() with 1, the value run() takes as sent.
    done(1);
}

// Any way of closing other than Send, such as Cancel's 0 from reject(), is turned into 2. The
// caller's record is written only after Send and may be null; otherwise it keeps its contents.
int C_CONTACT_FORM::run(S_CONTACT_RECORD* record) {
    const int answer = exec() == 1 ? 1 : 2;
    if (answer == 1 && record) *record = record_;
    return answer;
}
