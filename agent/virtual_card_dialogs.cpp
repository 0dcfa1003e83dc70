/*
 * Runs the dialogs that create a virtual smartcard file on a drive and change its password. Both
 * build on C_CARD_DRIVE_DIALOG, which fills the drive list, follows device changes announced by
 * the command window and calls show_drive_information for the chosen drive. That method decides
 * what accept may do: bind to a serial number in one dialog, enable OK in the other. accept checks
 * the input, hands passwords over in local buffers that it wipes, and leaves the dialog open on
 * failure. The two run functions at the end show the dialogs modally.
 */
#include "agent/virtual_card_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <openssl/crypto.h>

#include "agent/agent_messages.h"
#include "agent/command_window.h"
#include "agent/tray_settings.h"
#include "agent/window_list.h"
#include "engine/card/smart_file.h"
#include "engine/devices/token_device.h"
#include "engine/driver/driver_client.h"
#include "engine/keys/password_quality.h"
#include "engine/keys/random_pool.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/browser.h"
#include "platform/disks/host_drives.h"
#include "platform/disks/usb_disk.h"
#include "platform/files/os_files.h"
#include "platform/files/text_cut.h"
#include "ui/common_ui.h"
#include "ui/property_sheet.h"
#include "ui/secret_text.h"

namespace {

constexpr char k_card_caption[] = "Vellumark";
constexpr char k_system_drive[] = "/";
// Room for 256 bytes and the closing zero.
constexpr size_t k_card_password_room = 257;
constexpr int k_label_max = 32;

QLabel* title_label(QWidget* parent, const char* text) {
    auto* title = with_id(new QLabel(text, parent), 1086);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSize(big.pointSize() + 3);
    title->setFont(big);
    return title;
}

void warn_card(const std::string& text) { prompter().message(text, k_card_caption, PROMPT_ICON::warning); }

// The new password's checks, in the order the person is told about them; empty when it
// passes. The typed texts are wiped.
std::string new_password_problem(QLineEdit* first, QLineEdit* second, int min_length, const char* mismatch,
                                 char* password, size_t size) {
    QString one = first->text(), two = second->text();
    // Compared now because both texts are wiped below, although a mismatch is reported later.
    const bool equal = one == two;
    copy_secret(one, password, size);
    wipe(one);
    wipe(two);
    // Length comes first: with a minimum of 6, "abc" and "abd" get the length message and not the
    // mismatch. The buffer stays filled even when a problem is returned, so the caller has to wipe
    // it.
    if (static_cast<int>(std::strlen(password)) < min_length)
        return "Passwords must be at least " + std::to_string(min_length) + " characters long.";
    if (!equal) return mismatch;
    if (!ValidateAgainstPasswordProfile(password)) return GetPasswordProfileHelpString();
    return {};
}

// The drive a path lies on: the longest listed mount point that holds it.
std::string drive_of(const std::string& path, const std::vector<std::string>& drives) {
    std::string best = k_system_drive;
    for (const std::string& d : drives) {
        if (d == k_system_drive) continue;
        // The character after the mount point must be a slash, so "/media/a" does not claim
        // "/media/ab/x". With "/media/a" and "/media/a/b" both listed, "/media/a/b/card" goes to
        // the longer one.
        if (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/' &&
            d.size() > best.size())
            best = d;
    }
    return best;
}

}  // namespace

std::vector<std::string> card_drive_list() {
    // The system drive is placed first in every list; the creation dialog relies on that when it
    // takes entry 1 as its default.
    std::vector<std::string> drives{k_system_drive};
    for (const S_HOST_DRIVE& d : host_drives()) drives.push_back(d.mount_point);
    return drives;
}

std::string card_file_of(const std::string& mount_point) {
    // The system drive is passed on as an empty mount point, the same form create_card uses.
    return smart_file_path(mount_point == k_system_drive ? std::string() : mount_point);
}

const char* card_password_result_text(int result) {
    // Takes the result of change_card_password. Codes without a case of their own, such as the 1
    // that the PIN dialog uses when there is no token device, get the general text.
    switch (result) {
    case 3: return "Error writing to smartcard file.";
    case 4: return "Error reading smartcard file.";
    case 5: return "Incorrect password for this smartcard file.";
    case 7: return "Unable to locate or open smartcard file.";
    case 10: return XML_SUPPORT_TEXT;
    case 11: return "Smartcard file has an incompatible file version.";
    case 12: return "This file is keyed to a specific USB memory device. Access denied.";
    case 13: return "The smartcard file appears to be either invalid or corrupted.";
    case 16: return "This smartcard uses a USB serial number which requires Windows XP or greater.";
    default: return "An unexpected error was encountered.";
    }
}

// ---- the drive list ----

C_CARD_DRIVE_DIALOG::C_CARD_DRIVE_DIALOG(QWidget* owner, C_COMMAND_WINDOW* window)
    : C_RANDOM_FEEDING_DIALOG(owner), default_drive_(k_system_drive), window_(window) {
    setWindowTitle(k_card_caption);
    drives_ = new QComboBox(this);
    drives_->setObjectName("drive_list");
    // Mount points are long and come and go while the dialog shows: the list is as wide
    // as its longest entry.
    drives_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The window keeps a pointer to this dialog in its list, so the destructor has to take it out
    // again. A null window means no device changes are followed.
    if (window_) window_->device_change_list().add(this);
    // The list is still empty here. show_drive_information works on widgets that the derived
    // constructors make, so they call refill after making them.
    connect(drives_, &QComboBox::currentIndexChanged, this, [this] { show_drive_information(); });
}

C_CARD_DRIVE_DIALOG::~C_CARD_DRIVE_DIALOG() {
    if (window_) window_->device_change_list().remove(this);
}

// Each entry carries its mount point as data; with nothing selected the result is an empty string.
std::string C_CARD_DRIVE_DIALOG::chosen_drive() const { return drives_->currentData().toString().toStdString(); }

void C_CARD_DRIVE_DIALOG::refill() { refill(card_drive_list()); }

void C_CARD_DRIVE_DIALOG::refill(std::vector<std::string> drives) {
    {
        // Clearing, adding and selecting would each announce a new index and examine a drive. With
        // signals blocked, the single call below does it once, even if the index ends up
        // unchanged.
        const QSignalBlocker quiet(drives_);
        drives_->clear();
        listed_ = std::move(drives);
        for (const std::string& d : listed_) drives_->addItem(QString::fromStdString(d), QString::fromStdString(d));
        const int at = drives_->findData(QString::fromStdString(default_drive_));
        // findData answers -1 when the default drive is no longer listed, and the first entry is
        // taken instead.
        drives_->setCurrentIndex(at >= 0 ? at : 0);
    }
    show_drive_information();
    // A longer entry or text than before widens the dialog; it never shrinks under the person.
    if (isVisible()) {
        // The layout takes the list's new width at once, so the dialog's size hint knows it.
        if (layout()) layout()->activate();
        if (width() < sizeHint().width() || height() < sizeHint().height()) resize(size().expandedTo(sizeHint()));
    }
}

// Any mount of the machine may come or go (other people's drive folders, a tmpfs made and
// undone): only the drives the list offers count. A drive that was not listed before is
// chosen; the chosen drive gone leaves the system drive; the person's choice stays through
// everything else.
void C_CARD_DRIVE_DIALOG::drives_changed() {
    std::vector<std::string> now = card_drive_list();
    // The same drives in the same order mean that nothing relevant happened, so the dialog is left
    // untouched.
    if (now == listed_) return;
    std::string choice = chosen_drive();
    const auto arrived = std::find_if(now.begin(), now.end(), [this](const std::string& d) {
        // With "/" and "/media/a" listed, a new "/media/b" is chosen. If several arrive together,
        // the first in list order wins.
        return std::find(listed_.begin(), listed_.end(), d) == listed_.end();
    });
    if (arrived != now.end())
        choice = *arrived;
    else if (std::find(now.begin(), now.end(), choice) == now.end())
        choice = k_system_drive;
    // refill selects whatever default_drive_ names, so the choice has to be stored before the list
    // is rebuilt.
    default_drive_ = choice;
    refill(std::move(now));
}

bool C_CARD_DRIVE_DIALOG::event(QEvent* e) {
    // Ordinary events go to the base class. Window messages end here and count as handled,
    // including those that cause no action.
    if (e->type() != C_WINDOW_MESSAGE::event_type()) return C_RANDOM_FEEDING_DIALOG::event(e);
    const auto* m = static_cast<C_WINDOW_MESSAGE*>(e);
    const bool volume_change = m->wparam == DBT_DEVICEARRIVAL || m->wparam == DBT_DEVICEREMOVECOMPLETE;
    if (m->message == WM_DEVICECHANGE_MESSAGE && volume_change) drives_changed();
    return true;
}

// ---- creation ----

C_CARD_CREATION_DIALOG::C_CARD_CREATION_DIALOG(QWidget* owner, C_SECURITY_DEVICE* device, C_COMMAND_WINDOW* window,
                                               int min_length)
    : C_CARD_DRIVE_DIALOG(owner, window), device_(device), min_length_(min_length) {
    setObjectName("133");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_label(this, "Create Virtual Smartcard"));
    auto* form = new QFormLayout;
    form->addRow("Drive:", drives_);
    // These widgets, like all others that show_drive_information touches, must exist before the
    // refill at the end of the constructor.
    info_ = with_id(new QLabel(this), 1085);
    serial_text_ = with_id(new QLabel(this), 1069);
    bind_ = with_id(new QCheckBox("Maximum protection", this), 1097);
    form->addRow("", info_);
    form->addRow("", serial_text_);
    form->addRow("", bind_);
    label_ = with_id(new QLineEdit(this), 1082);
    // Limits typing to 32 characters; an empty label is refused later, in accept.
    label_->setMaxLength(k_label_max);
    first_ = secret_edit(this, 1067);
    second_ = secret_edit(this, 1073);
    form->addRow("Label:", label_);
    form->addRow("Password (PIN):", first_);
    form->addRow("Repeat password:", second_);
    layout->addLayout(form);
    layout->addWidget(with_id(new QLabel(QString::fromStdString(minimum_length_text(min_length)), this), 1103));
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    buttons->button(QDialogButtonBox::Help)->setObjectName("1114");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this, [] { ShowHelp(nullptr, "VELLUMARK.CHM", 1, 1811); });
    layout->addWidget(buttons);
    seed_from_surroundings();
    // The first removable drive, else the system drive.
    const std::vector<std::string> drives = card_drive_list();
    // Entry 0 is the system drive, so a second entry exists just when a host drive was found.
    default_drive_ = drives.size() > 1 ? drives[1] : k_system_drive;
    // Fills the list, selects the default and examines that drive, so the serial and the check box
    // are settled before the dialog first shows.
    refill();
    place_beside_owner(this, 20, -20);
}

C_CARD_CREATION_DIALOG::~C_CARD_CREATION_DIALOG() {
    // Clears the typed passwords however the dialog was closed, while the edit fields still exist.
    clear_secret_edit(first_);
    clear_secret_edit(second_);
}

// What the screen and the system folder hold now adds to the pool's seed.
void C_CARD_CREATION_DIALOG::seed_from_surroundings() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Just the low 32 bits of the address are used.
        submit_random_data(static_cast<uint32_t>(reinterpret_cast<quintptr>(w)));
        const QRect r = w->geometry();
        for (int v : {r.left(), r.top(), r.right(), r.bottom()}) submit_random_data(static_cast<uint32_t>(v));
    }
    std::error_code error;
    // With the error code, a folder that cannot be opened gives no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(k_system_drive, error)) {
        std::error_code ignored;
        const auto stamp = entry.last_write_time(ignored).time_since_epoch().count();
        submit_random_data(static_cast<uint32_t>(stamp));
        submit_random_data(static_cast<uint32_t>(std::hash<std::string>{}(entry.path().string())));
        // The size is asked of regular files alone; folders and other entries add 0.
        submit_random_data(static_cast<uint32_t>(entry.is_regular_file(ignored) ? entry.file_size(ignored) : 0));
    }
}

void C_CARD_CREATION_DIALOG::show_drive_information() {
    // Cleared before anything else, so a serial number from the drive chosen before cannot stay
    // behind. The USB branch below is the one place that sets it again.
    serial_.clear();
    const std::string drive = chosen_drive();
    std::error_code error;
    (void)std::filesystem::space(drive.empty() ? k_system_drive : drive, error);
    // The space query serves just as a test that the drive can be reached; its figures are not
    // used.
    if (drive.empty() || error) {
        info_->setText("No information.");
        serial_text_->clear();
        bind_->setChecked(false);
        bind_->setEnabled(false);
        return;
    }
    // Override cursors stack, so this one needs exactly one restore after the disk has been
    // identified.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    C_USB_DISK disk;
    disk.identify(drive);
    QApplication::restoreOverrideCursor();
    serial_text_->setEnabled(true);
    // No logical disk was found for the mount point, so there is no serial number to bind to, and
    // the text depends just on whether this is the system drive.
    if (!disk.logical_disk_found) {
        bind_->setChecked(false);
        bind_->setEnabled(false);
        serial_text_->setText("Serial Number: Not supported.");
        info_->setText(drive == k_system_drive ? "Local drive." : "Removable drive.");
    } else if (disk.is_usb) {
        // A serial number needs at least 8 characters: "1234567" is shown as not supported, while
        // "12345678" can be bound.
        if (disk.serial.size() > 7) {
            serial_ = disk.serial;
            // Protection is switched on each time such a drive is examined, so a box the person
            // has cleared is checked again after a change of drive.
            bind_->setChecked(true);
            bind_->setEnabled(true);
            serial_text_->setText(QString("Serial Number: %1").arg(QString::fromStdString(disk.serial)));
        } else {
            bind_->setChecked(false);
            bind_->setEnabled(false);
            serial_text_->setEnabled(false);
            serial_text_->setText("Serial Number: Not supported.");
        }
        info_->setText(QString("USB, %1, %2")
                           .arg(QString::fromStdString(disk.volume_name.empty() ? "<no name>" : disk.volume_name),
                                QString::fromStdString(disk.size)));
    } else {
        // A disk that is not USB never offers binding, whatever identify found out about it.
        bind_->setChecked(false);
        bind_->setEnabled(false);
        serial_text_->setText("Serial Number: Not supported.");
        info_->setText(QString("%1, %2 %3").arg(QString::fromStdString(disk.interface),
                                                QString::fromStdString(disk.description),
                                                QString::fromStdString(disk.size)));
    }
}

int C_CARD_CREATION_DIALOG::create_card(const std::string& drive, const char* password, const std::string& label,
                                        const std::string& serial) {
    // Any exception becomes the result 1, because accept runs as a Qt slot and an exception must
    // not travel through Qt's event loop.
    try {
        C_SMART_FILE card;
        return card.create_on_drive(drive == k_system_drive ? std::string() : drive, password, label, serial);
    } catch (...) {
        return 1;
    }
}

void C_CARD_CREATION_DIALOG::accept() {
    const std::string label = label_->text().toStdString();
    if (label.empty()) {
        warn_card("Please enter a descriptive label or name for your virtual smartcard.");
        return;
    }
    // From here on, each return must wipe this buffer first.
    char password[k_card_password_room] = {};
    const std::string problem = new_password_problem(first_, second_, min_length_,
                                                     "Oops! The two passwords do not match.", password, sizeof password);
    if (!problem.empty()) {
        // Wiped before the warning, which would otherwise keep the password in memory for as long
        // as the message stays open. OPENSSL_cleanse is used because a plain memset of a dying
        // buffer may be optimized away.
        OPENSSL_cleanse(password, sizeof password);
        warn_card(problem);
        return;
    }
    const std::string drive = chosen_drive();
    // The check box can be checked just when serial_ was filled for this drive. Unchecked, an
    // empty serial number is handed on.
    const std::string serial = bind_->isChecked() ? serial_ : std::string();
    const std::string target = card_file_of(drive);
    // The question is asked just when the file is already there. No is the default, and any answer
    // but Yes returns to the open dialog with the typed input intact.
    if (os_file_exists(target.c_str()) &&
        prompter().question_with_default("The file " + target + " already exists.\r\rOverwrite existing file?",
                                         k_card_caption, PROMPT_ICON::question, ANSWER_NO) != ANSWER_YES) {
        OPENSSL_cleanse(password, sizeof password);
        return;
    }
    // The token server lets go of a card it has open.
    if (auto* token = dynamic_cast<C_TOKEN_DEVICE*>(device_)) token->logout();
    // The password stays in the buffer between attempts, so a retry uses the same drive, label and
    // serial number without new typing.
    for (;;) {
        const int result = create_card(drive, password, label, serial);
        if (result == SMART_SUCCESS) {
            OPENSSL_cleanse(password, sizeof password);
            QDialog::accept();
            return;
        }
        // These two results end the loop with a warning and offer no retry; the others below let
        // the person try again at once.
        if (result == SMART_NO_ROOM || result == SMART_NO_XML) {
            warn_card(result == SMART_NO_ROOM ? "There is not enough free space on the target drive to save the "
                                                "virtual\rsmartcard. Approximately 200KB is needed."
                                              : XML_SUPPORT_TEXT);
            break;
        }
        const char* text = result == SMART_CANNOT_CREATE
                               ? "Unable to create the virtual smartcard file on the target drive."
                               : "An error was encountered while saving the virtual smartcard file.";
        if (prompter().retry_cancel(text, k_card_caption, PROMPT_ICON::warning) != ANSWER_RETRY) break;
    }
    // Reached after a failure or a declined retry. QDialog::accept was not called, so the dialog
    // stays open.
    OPENSSL_cleanse(password, sizeof password);
}

// ---- PIN change ----

C_CARD_PIN_DIALOG::C_CARD_PIN_DIALOG(QWidget* owner, C_SECURITY_DEVICE* device, C_COMMAND_WINDOW* window,
                                     int min_length)
    : C_CARD_DRIVE_DIALOG(owner, window), device_(device), min_length_(min_length) {
    setObjectName("134");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_label(this, "Change Virtual Smartcard Password"));
    auto* form = new QFormLayout;
    form->addRow("Drive:", drives_);
    label_ = with_id(new QLabel(this), 1082);
    form->addRow("Card:", label_);
    old_ = secret_edit(this, 1067);
    first_ = secret_edit(this, 1087);
    second_ = secret_edit(this, 1073);
    form->addRow("Old password:", old_);
    form->addRow("New password:", first_);
    form->addRow("Repeat new password:", second_);
    layout->addLayout(form);
    layout->addWidget(with_id(new QLabel(QString::fromStdString(minimum_length_text(min_length)), this), 1103));
    // Kept as a member because show_drive_information switches the OK button, and it must exist
    // before refill runs.
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
    std::string in_use;
    // The cast gives null for a missing device or one of another kind, and the system drive is
    // then preselected. Otherwise the list starts at the drive holding the card in use.
    if (auto* token = dynamic_cast<C_TOKEN_DEVICE*>(device_)) in_use = token->card_file_path();
    default_drive_ = in_use.empty() ? std::string(k_system_drive) : drive_of(in_use, card_drive_list());
    refill();
    place_beside_owner(this, 50, -25);
}

C_CARD_PIN_DIALOG::~C_CARD_PIN_DIALOG() {
    // All three fields hold passwords, so each is cleared before the widgets go.
    clear_secret_edit(old_);
    clear_secret_edit(first_);
    clear_secret_edit(second_);
}

void C_CARD_PIN_DIALOG::show_drive_information() {
    std::string text;
    // Just the answer 1 counts as a readable card. Anything else disables OK, so no password
    // change can start on a drive without one.
    const bool valid = C_SMART_FILE::peek_label(card_file_of(chosen_drive()), &text) == 1;
    label_->setText(QString::fromStdString(text));
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(valid);
}

void C_CARD_PIN_DIALOG::accept() {
    // accept is a slot that can be called without the button, so the button's state is checked
    // again here.
    if (!buttons_->button(QDialogButtonBox::Ok)->isEnabled()) return;
    char fresh[k_card_password_room] = {};
    const std::string problem = new_password_problem(first_, second_, min_length_,
                                                     "Oops! The two new passwords do not match.", fresh, sizeof fresh);
    if (!problem.empty()) {
        OPENSSL_cleanse(fresh, sizeof fresh);
        warn_card(problem);
        return;
    }
    char old_password[k_card_password_room] = {};
    // The old password is fetched after the new one has passed its checks, so a refused new
    // password never brings it into a local buffer.
    QString typed = old_->text();
    copy_secret(typed, old_password, sizeof old_password);
    wipe(typed);
    // Without a token device nothing is attempted, and the result 1 leads to the general error
    // text.
    auto* token = dynamic_cast<C_TOKEN_DEVICE*>(device_);
    const int result =
        token ? token->change_card_password(card_file_of(chosen_drive()), old_password, fresh) : 1;
    // Both buffers are wiped before the result is looked at, which covers success and failure
    // alike and comes before the warning opens.
    OPENSSL_cleanse(fresh, sizeof fresh);
    OPENSSL_cleanse(old_password, sizeof old_password);
    if (result == 0) {
        QDialog::accept();
        return;
    }
    // The dialog stays open after the message, so the person can correct the old password or
    // choose another drive.
    warn_card(card_password_result_text(result));
}

bool run_card_creation(QWidget* owner, C_SECURITY_DEVICE* device, C_COMMAND_WINDOW* window) {
    // load is not needed here: password_min_length reads CONFIG.INI itself, and a new object has
    // no kept value, so each opening uses the current setting.
    S_TRAY_SETTINGS agent;
    C_CARD_CREATION_DIALOG dialog(owner, device, window, agent.password_min_length());
    // exec blocks until the dialog closes. True means the card file was written; Cancel gives
    // false, even after failed attempts.
    return dialog.exec() == QDialog::Accepted;
}

bool run_card_pin_change(QWidget* owner, C_SECURITY_DEVICE* device, C_COMMAND_WINDOW* window) {
    S_TRAY_SETTINGS agent;
    C_CARD_PIN_DIALOG dialog(owner, device, window, agent.password_min_length());
    // True just when the password was changed, since accept closes the dialog on the result 0
    // alone.
    return dialog.exec() == QDialog::Accepted;
}
