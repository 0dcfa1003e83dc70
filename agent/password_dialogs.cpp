/*
 * Collects passwords and options in modal dialogs, then passes them to the export and import
 * commands. Each dialog does its checks and its writing back in accept(), so a cancelled dialog
 * leaves its caller's data as it was. The commands run the dialog inside an inner scope, which
 * destroys it before the work on the file begins. Passwords travel in fixed character buffers that
 * are cleansed once used, and the edits that held them are cleared in the destructors. Random data
 * collection runs for as long as a dialog built on the feeding base exists.
 */
#include "agent/password_dialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cstring>
#include <filesystem>

#include <openssl/crypto.h>

#include "engine/header/header.h"
#include "engine/keys/password_quality.h"
#include "engine/keys/random_pool.h"
#include "engine/prompts/prompter.h"
#include "platform/files/os_files.h"
#include "platform/files/text_cut.h"
#include "ui/common_ui.h"
#include "ui/property_sheet.h"
#include "ui/secret_text.h"

namespace {

constexpr char k_caption[] = "Vellumark";
// Shared by the export dialog's local copy and by the commands' buffers, so a password that passed
// the checks is not cut shorter on its way to the command.
constexpr size_t k_export_password_room = 257;

// The buttons belong to the dialog through their parent. QDialog::accept is virtual, so OK reaches
// the derived class's own accept(), which may return without closing; Cancel goes straight to
// reject() and skips the checks.
QDialogButtonBox* ok_cancel_buttons(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// The returned string is not wiped, so this serves the file name and description; passwords go
// through copy_secret instead.
std::string text_of(QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

// ---- entry dialog ----

C_ENTRY_DIALOG::C_ENTRY_DIALOG(QWidget* owner, bool add_mode, bool reveal, const std::string& volume_path,
                               S_PASSWORD_ENTRY& entry)
    : QDialog(owner), add_mode_(add_mode), reveal_(reveal), volume_path_(volume_path), entry_(entry) {
    setObjectName("118");
    setWindowTitle(k_caption);
    auto* layout = new QVBoxLayout(this);
    auto* title = with_id(new QLabel(add_mode ? "Add Password Entry" : "Edit Password Entry", this), 1086);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSize(big.pointSize() + 3);
    title->setFont(big);
    layout->addWidget(title);
    auto* form = new QFormLayout;
    file_ = with_id(new QLineEdit(QString::fromUtf8(entry.volume_file), this), 1066);
    description_ = with_id(new QLineEdit(QString::fromUtf8(entry.description), this), 1068);
    serial_ = with_id(new QLineEdit(QString::fromUtf8(entry.serial_number), this), 1069);
    // Shown for information only: accept() does not write the serial number back.
    serial_->setReadOnly(true);
    masked_ = secret_edit(this, 1067);
    // Both password edits are created whatever the mode, because the destructor clears both;
    // password_edit() picks the one that is filled, shown and read.
    plain_ = with_id(new QLineEdit(this), 1070);
    for (QLineEdit* e : {file_, description_, masked_, plain_}) e->setMaxLength(255);
    password_edit()->setText(QString::fromUtf8(entry.password));
    // Only the edit in use is shown.
    (reveal ? masked_ : plain_)->hide();
    form->addRow("File name:", file_);
    form->addRow("Description:", description_);
    form->addRow("Serial number:", serial_);
    form->addRow("Password:", password_edit());
    layout->addLayout(form);
    layout->addWidget(ok_cancel_buttons(this));
    place_beside_owner(this, 50, 50);
}

C_ENTRY_DIALOG::~C_ENTRY_DIALOG() {
    clear_secret_edit(masked_);
    clear_secret_edit(plain_);
}

QLineEdit* C_ENTRY_DIALOG::password_edit() const { return reveal_ ? plain_ : masked_; }

// In add mode the password is first tried on the volume. If the header opens but the password does
// not decrypt it, the person is asked whether to keep it, and any answer but yes leaves the dialog
// open with the entry unchanged. If the header cannot be opened there is nothing to test against,
// and the password is taken without a question. Edit mode never tries it.
void C_ENTRY_DIALOG::accept() {
    char password[ENTRY_TEXT_BYTES] = {};
    QString typed = password_edit()->text();
    copy_secret(typed, password, sizeof password);
    wipe(typed);
    if (add_mode_) {
        C_HEADER header;
        if (header.open(volume_path_.c_str(), 1) == VE_SUCCESS) {
            C_CHUNK_PASS* chunk = nullptr;
            if (header.decrypt_by_password(&chunk, password) != VE_SUCCESS &&
                prompter().question(WRONG_PASSWORD_QUESTION, k_caption, PROMPT_ICON::question) != ANSWER_YES) {
                OPENSSL_cleanse(password, sizeof password);
                return;
            }
        }
    }
    // Copies the whole array, so the entry's password field must be no larger than
    // ENTRY_TEXT_BYTES. The entry is written only from here on, after the last point where
    // accept() can turn back.
    std::memcpy(entry_.password, password, sizeof entry_.password);
    OPENSSL_cleanse(password, sizeof password);
    copy_text_cut(entry_.volume_file, sizeof entry_.volume_file, text_of(file_));
    copy_text_cut(entry_.description, sizeof entry_.description, text_of(description_));
    QDialog::accept();
}

// ---- random feeding ----

C_RANDOM_FEEDING_DIALOG::C_RANDOM_FEEDING_DIALOG(QWidget* owner) : QDialog(owner) {
    begin_random_data_collection();
    // Without tracking, Qt reports mouse moves only while a button is held down.
    setMouseTracking(true);
    installEventFilter(this);
    timer_ = startTimer(1000);
}

C_RANDOM_FEEDING_DIALOG::~C_RANDOM_FEEDING_DIALOG() { end_random_data_collection(); }

bool C_RANDOM_FEEDING_DIALOG::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        // Packs the screen position into one word, x in the upper half and y in the lower: x = 3,
        // y = 5 gives 3 * 65536 + 5 = 196613. The shift binds tighter than the exclusive or.
        submit_random_data(static_cast<uint32_t>(at.x()) << 16 ^ static_cast<uint32_t>(at.y()));
    }
    // The move is only observed; passing it on keeps the dialog's normal handling.
    return QDialog::eventFilter(watched, event);
}

void C_RANDOM_FEEDING_DIALOG::timerEvent(QTimerEvent* event) {
    // The base class may run timers of its own, so only the one-second timer started here feeds
    // the pool, with the low 32 bits of the clock in milliseconds.
    if (event->timerId() == timer_)
        submit_random_data(static_cast<uint32_t>(QDateTime::currentMSecsSinceEpoch()));
    QDialog::timerEvent(event);
}

// ---- export dialog ----

C_EXPORT_DIALOG::C_EXPORT_DIALOG(QWidget* owner, int min_length, char* password, size_t size)
    : C_RANDOM_FEEDING_DIALOG(owner), min_length_(min_length), password_(password), size_(size) {
    setObjectName("120");
    setWindowTitle(k_caption);
    auto* layout = new QVBoxLayout(this);
    protected_ = with_id(new QRadioButton("Password-protected Smartcard File", this), 1099);
    xml_ = with_id(new QRadioButton("Unprotected XML File", this), 1100);
    protected_->setChecked(true);
    auto* group = new QButtonGroup(this);
    group->addButton(protected_);
    group->addButton(xml_);
    layout->addWidget(protected_);
    layout->addWidget(xml_);
    auto* form = new QFormLayout;
    first_ = secret_edit(this, 1067);
    second_ = secret_edit(this, 1073);
    form->addRow("Password:", first_);
    form->addRow("Repeat password:", second_);
    layout->addLayout(form);
    layout->addWidget(with_id(new QLabel(QString::fromStdString(minimum_length_text(min_length)), this), 1103));
    layout->addWidget(ok_cancel_buttons(this));
    // The two buttons exclude each other, so a change to either one toggles this one, and a single
    // connection is enough.
    connect(protected_, &QRadioButton::toggled, this, [this] { update_fields(); });
    update_fields();
    place_beside_owner(this, 50, 50);
}

C_EXPORT_DIALOG::~C_EXPORT_DIALOG() {
    clear_secret_edit(first_);
    clear_secret_edit(second_);
}

bool C_EXPORT_DIALOG::protected_choice() const { return protected_->isChecked(); }

void C_EXPORT_DIALOG::update_fields() {
    first_->setEnabled(protected_choice());
    second_->setEnabled(protected_choice());
}

// The caller's buffer is zeroed first and filled only when every check passes. It therefore holds
// an empty password after the XML choice, after a refused attempt and after a cancel.
void C_EXPORT_DIALOG::accept() {
    if (password_ && size_) std::memset(password_, 0, size_);
    if (!protected_choice()) {
        QDialog::accept();
        return;
    }
    QString one = first_->text(), two = second_->text();
    // Compared as full texts, before the copy into the fixed buffer and before both are wiped.
    const bool equal = one == two;
    char typed[k_export_password_room] = {};
    copy_secret(one, typed, sizeof typed);
    wipe(one);
    wipe(two);
    std::string problem;
    // Only the first problem is reported. With a minimum of 8, "abc" and "abd" bring up the length
    // message, not the mismatch; the profile is consulted last, for a password that is long enough
    // and repeated correctly.
    if (static_cast<int>(std::strlen(typed)) < min_length_)
        problem = "Passwords must be at least " + std::to_string(min_length_) + " characters long.";
    else if (!equal)
        problem = "Oops! The two passwords do not match.";
    else if (!ValidateAgainstPasswordProfile(typed))
        problem = GetPasswordProfileHelpString();
    if (!problem.empty()) {
        OPENSSL_cleanse(typed, sizeof typed);
        prompter().message(problem, k_caption, PROMPT_ICON::warning);
        return;
    }
    copy_text_cut(password_, size_, typed);
    OPENSSL_cleanse(typed, sizeof typed);
    QDialog::accept();
}

// ---- import dialog ----

C_IMPORT_DIALOG::C_IMPORT_DIALOG(QWidget* owner, char* password, size_t size)
    : QDialog(owner), password_(password), size_(size) {
    setObjectName("121");
    setWindowTitle(k_caption);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    password_edit_ = secret_edit(this, 1067);
    form->addRow("Password:", password_edit_);
    layout->addLayout(form);
    erase_ = with_id(new QCheckBox("Erase existing items on smartcard prior to import.", this), 1074);
    layout->addWidget(erase_);
    layout->addWidget(ok_cancel_buttons(this));
    place_beside_owner(this, 50, 50);
}

C_IMPORT_DIALOG::~C_IMPORT_DIALOG() { clear_secret_edit(password_edit_); }

bool C_IMPORT_DIALOG::erase_first() const { return erase_->isChecked(); }

// No length, match or profile test applies here: the text goes to the caller as typed, even when
// empty.
void C_IMPORT_DIALOG::accept() {
    QString typed = take_text(password_edit_);
    copy_secret(typed, password_, size_);
    wipe(typed);
    QDialog::accept();
}

// ---- the commands ----

std::string with_default_extension(const std::string& path, const char* extension) {
    // Only the part after the last slash is searched for a dot, so a dotted folder does not count:
    // "/a.b/list" with ".smart" becomes "/a.b/list.smart", while "/a.b/list.txt" stays as it is. A
    // leading dot counts as well, so ".list" is left alone.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.find('.') == std::string::npos ? path + extension : path;
}

// Asks for the format and password first, because the format decides the file filter and
// extension. False means the person backed out at some step; true means the export was called, and
// says nothing about its outcome.
bool run_export(QWidget* owner, C_SECURITY_DEVICE* device, int min_length) {
    char password[k_export_password_room] = {};
    bool protected_choice = false;
    {
        C_EXPORT_DIALOG dialog(owner, min_length, password, sizeof password);
        // Nothing to cleanse on this return: the dialog fills the buffer only just before it
        // accepts.
        if (dialog.exec() != QDialog::Accepted) return false;
        // Must be read while the dialog still exists, since the answer comes from its radio
        // button.
        protected_choice = dialog.protected_choice();
    }
    std::string file;
    const int chosen = protected_choice
                           ? prompter().choose_save_file("Export password list to file:", "Smartcard Files (.smart)",
                                                         "*.smart", &file)
                           : prompter().choose_save_file("Export password list to file:",
                                                         "Xml Document Files (.xml)", "*.xml", &file);
    if (chosen != PROMPT_ENTERED) {
        OPENSSL_cleanse(password, sizeof password);
        return false;
    }
    // Done before the existence test, so that the name tested is the name that will be written.
    file = with_default_extension(file, protected_choice ? ".smart" : ".xml");
    if (os_file_exists(file.c_str()) &&
        prompter().question_with_default(FILE_EXISTS_QUESTION, k_caption, PROMPT_ICON::question, ANSWER_NO) !=
            ANSWER_YES) {
        OPENSSL_cleanse(password, sizeof password);
        return false;
    }
    if (protected_choice)
        export_protected(owner, device, file, password);
    else
        export_xml(owner, device, file);
    OPENSSL_cleanse(password, sizeof password);
    return true;
}

// The file is chosen before the password is asked for, so backing out there leaves no secret
// behind. As with export, true means only that the import was called.
bool run_import(QWidget* owner, C_SECURITY_DEVICE* device) {
    std::string file;
    if (prompter().choose_file("Import password list from file:", "Password Files (.smart)", "*.smart", &file) !=
        PROMPT_ENTERED)
        return false;
    char password[k_export_password_room] = {};
    bool erase = false;
    {
        C_IMPORT_DIALOG dialog(owner, password, sizeof password);
        if (dialog.exec() != QDialog::Accepted) return false;
        erase = dialog.erase_first();
    }
    import_protected(owner, device, file, password, erase);
    OPENSSL_cleanse(password, sizeof password);
    return true;
}
