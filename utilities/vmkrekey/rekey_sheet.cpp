/*
 * Shows the password-change dialog and its repair dialog on top of the job's change step. The text
 * boxes and the volume list feed one readiness check, which decides whether Finish can be pressed
 * and which menu entries are offered. Finish copies the boxes into the job, runs the change step,
 * offers the new password to the device if there is one, and closes only on success. Passwords sit
 * in the edits and are copied out for a single use. The volume list, the device's fill-in and the
 * hint depend on each other, so their refreshes run in a fixed order.
 */
#include "utilities/vmkrekey/rekey_sheet.h"

#include <openssl/crypto.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "engine/devices/security_device.h"
#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/header/header_backup.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "engine/common/settings.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "platform/files/host_file.h"
#include "ui/common_ui.h"
#include "ui/host_list.h"
#include "ui/host_picker.h"
#include "ui/secret_text.h"

namespace {

constexpr int k_help_topic = 1700;
// Sets the number of cells and the size of the colour table, which is indexed by the strength
// itself, so a strength passed in must stay between -1 and 4.
constexpr int k_strength_levels = 5;

// Pictures 105 to 109: a bar of five cells, as many lit as the strength (0 to 4) and one,
// red for weak through green for strong; none lit for -1 (nothing typed).
QPixmap strength_picture(int strength, QSize size) {
    static const QColor k_colours[k_strength_levels] = {{0xc0, 0x20, 0x20}, {0xe0, 0x70, 0x20}, {0xe0, 0xc0, 0x20},
                                                         {0x80, 0xc0, 0x30}, {0x20, 0xa0, 0x40}};
    QPixmap picture(size.expandedTo(QSize(100, 12)));
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    const int gap = 3;
    // Integer division leaves any remainder at the right. At the sheet's width of 150 a cell is
    // (150 - 12) / 5 = 27, so cells start at 0, 30, 60, 90 and 120, and the last few pixels stay
    // transparent.
    const int cell = (picture.width() - gap * (k_strength_levels - 1)) / k_strength_levels;
    for (int i = 0; i < k_strength_levels; ++i) {
        // drawRect paints one pixel beyond the rectangle's height, so one is taken off here to
        // keep the bottom border inside the picture.
        const QRect r(i * (cell + gap), 0, cell, picture.height() - 1);
        // With a strength of -1 the test fails for every cell, so the colour table is not read at
        // a negative index.
        painter.fillRect(r, i <= strength ? k_colours[strength] : QColor(0xdd, 0xdd, 0xdd));
        painter.setPen(QColor(0x80, 0x80, 0x80));
        painter.drawRect(r);
    }
    return picture;
}

QLineEdit* password_box(QWidget* page, int id) {
    auto* box = named(new QLineEdit(page), id);
    box->setEchoMode(QLineEdit::Password);
    box->setMaxLength(PASSWORD_MAX_LENGTH);
    return box;
}

// A secret of an edit as bytes, for one call; the caller wipes it.
std::string secret_of(QLineEdit* box) {
    // One byte more than the longest password leaves room for the terminating zero. The stack copy
    // is wiped before returning, so the returned string is the one the caller has to deal with.
    char buffer[PASSWORD_MAX_LENGTH + 1] = {};
    copy_secret(box->text(), buffer, sizeof buffer);
    std::string text = buffer;
    OPENSSL_cleanse(buffer, sizeof buffer);
    return text;
}

// The bytes are overwritten before clear(), because clear() sets the size to zero and would leave
// the old characters in the buffer. OPENSSL_cleanse is used since a plain memset on memory about
// to be dropped may be optimised away.
void wipe_sheet_text(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The shadow copy is looked for and restored through the file alone: a header too
// damaged to be parsed is the very one that needs it.
bool backup_available(const std::string& file) {
    HostFile host;
    // open_existing gives 0 for success. A file that cannot be opened counts as having no copy,
    // which merely hides the repair entry.
    if (host.open_existing(file, false, HostFile::SHARE_READ) != 0) return false;
    C_HEADER_BACKUP backup(host, file);
    return backup.good_copy_available();
}

}  // namespace

// Builds the controls first, then connects the signals, then fills in the starting values. The
// order matters: the handlers reach finish_, reset_, repair_ and the strength picture, so these
// must exist before a text or a volume is set.
C_REKEY_SHEET::C_REKEY_SHEET(S_REKEY_JOB& job, unsigned long caller_window)
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      job_(job),
      caller_window_(caller_window) {
    setObjectName("RekeySheet");
    setWindowTitle(REKEY_CAPTION);
    job_.result = VE_CANCELLED;

    auto* page = named(new QWidget(this), IDD_REKEY_PAGE);
    auto* title = new QLabel(REKEY_CAPTION, page);
    if (e_hfont_big) title->setFont(*e_hfont_big);
    auto* grid = new QGridLayout;
    QPushButton* browse = nullptr;
    volumes_ = add_host_picker(page, grid, {IDC_REKEY_FOLDER, IDC_REKEY_BROWSE, IDC_REKEY_VOLUME_LIST, IDC_REKEY_STATUS},
                               &browse);
    auto* old_label = new QLabel("&Old Password:", page);
    old_ = password_box(page, IDC_REKEY_OLD);
    old_label->setBuddy(old_);
    auto* new_label = new QLabel("&New Password:", page);
    new_ = password_box(page, IDC_REKEY_NEW);
    new_label->setBuddy(new_);
    auto* retype_label = new QLabel("&Retype:", page);
    retype_ = password_box(page, IDC_REKEY_RETYPE);
    retype_label->setBuddy(retype_);
    strength_picture_ = named(new QLabel(page), IDC_REKEY_STRENGTH);
    strength_picture_->setFixedSize(150, 14);
    hint_ = named(new QLabel(page), IDC_REKEY_HINT);
    if (e_hfont_tiny) hint_->setFont(*e_hfont_tiny);

    grid->addWidget(old_label, 3, 0);
    grid->addWidget(old_, 3, 1, 1, 2);
    grid->addWidget(hint_, 4, 1, 1, 2);
    grid->addWidget(new_label, 5, 0);
    grid->addWidget(new_, 5, 1, 1, 2);
    grid->addWidget(retype_label, 6, 0);
    grid->addWidget(retype_, 6, 1, 1, 2);
    grid->addWidget(strength_picture_, 7, 1);
    // The window menu: window managers here keep the title bar's menu to themselves, so the
    // sheet carries its own in a button beside its title.
    auto* window_menu = new QToolButton(page);
    window_menu->setObjectName("WindowMenu");
    window_menu->setText("&Menu");
    window_menu->setToolButtonStyle(Qt::ToolButtonTextOnly);
    window_menu->setPopupMode(QToolButton::InstantPopup);
    window_menu->setMenu(new QMenu(window_menu));
    auto* title_row = new QHBoxLayout;
    title_row->addWidget(title);
    title_row->addStretch();
    title_row->addWidget(window_menu, 0, Qt::AlignTop);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(14, 10, 14, 8);
    page_layout->addLayout(title_row);
    page_layout->addLayout(grid);

    auto* version = named(new QLabel(VERSION_LINE, this), IDC_REKEY_VERSION);
    if (e_hfont_tiny) version->setFont(*e_hfont_tiny);
    finish_ = named(new QPushButton("Finish", this), IDC_REKEY_FINISH);
    finish_->setDefault(true);
    auto* cancel = named(new QPushButton("Cancel", this), IDC_REKEY_CANCEL);
    auto* help = named(new QPushButton("Help", this), IDC_REKEY_HELP);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 6, 10, 8);
    buttons->addWidget(version);
    buttons->addStretch();
    buttons->addWidget(finish_);
    buttons->addWidget(cancel);
    buttons->addWidget(help);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    layout->addLayout(buttons);

    // The window menu's entries: minimise, About, and the administrator's two functions.
    auto* minimize = named(new QAction("Mi&nimize", this), IDM_REKEY_MINIMIZE);
    auto* about = named(new QAction("About...", this), IDM_REKEY_ABOUT);
    reset_ = named(new QAction("Reset &Password...", this), IDM_REKEY_RESET);
    repair_ = named(new QAction("Repair Volume...", this), IDM_REKEY_REPAIR);
    auto separator = [this] {
        auto* line = new QAction(this);
        line->setSeparator(true);
        return line;
    };
    // The same action objects serve the button's menu and the sheet's context menu, so enabling
    // reset_ or hiding repair_ in check_ready takes effect in both.
    addActions({minimize, separator(), about, separator(), reset_, repair_});
    window_menu->menu()->addActions(actions());
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(minimize, &QAction::triggered, this, [this] { showMinimized(); });
    connect(about, &QAction::triggered, this, [this] { common_about(this); });
    connect(reset_, &QAction::triggered, this, [this] { reset_password(); });
    connect(repair_, &QAction::triggered, this, [this] { repair_volume(); });

    connect(volumes_, &QComboBox::currentIndexChanged, this, [this] { volume_changed(); });
    // Typing the old password rechecks readiness but does not try it on the volume. That trial
    // belongs to update_hint, which runs when the focus reaches the new password, so a half-typed
    // password is not reported as wrong.
    connect(old_, &QLineEdit::textChanged, this, [this] { check_ready(); });
    connect(new_, &QLineEdit::textChanged, this, [this] {
        update_strength();
        check_ready();
    });
    connect(retype_, &QLineEdit::textChanged, this, [this] { check_ready(); });
    new_->installEventFilter(this);
    connect(browse, &QPushButton::clicked, this, [this] { this->browse(); });
    connect(finish_, &QPushButton::clicked, this, [this] { finish(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(help, &QPushButton::clicked, this,
            [this] { ShowHelp(this, (program_directory() + "/VELLUMARK.CHM").c_str(), 1, k_help_topic); });
    bus_.listen(DEVICE_CHANGE_MESSAGE, [this](uint64_t event, int64_t mask) { device_changed(event, mask); });

    std::string last_volume, last_drive;
    read_defaults(&last_volume, &last_drive);
    // A volume named by the job goes before the remembered one. Both choices are existing strings,
    // so the reference stays valid through the constructor.
    const std::string& start = job_.volume_file.empty() ? last_volume : job_.volume_file;
    {
        // Filling the list would otherwise fire volume_changed before the job's passwords are in
        // their boxes. The status and folder are brought up to date by the explicit host_changed
        // call below.
        const QSignalBlocker block(volumes_);
        set_host(this, IDC_REKEY_VOLUME_LIST, start.empty() ? nullptr : start.c_str());
    }
    host_changed(this, IDC_REKEY_VOLUME_LIST, IDC_REKEY_FOLDER, IDC_REKEY_STATUS, start.c_str());
    if (!job_.old_password.empty()) old_->setText(QString::fromStdString(job_.old_password));
    if (!job_.new_password.empty()) {
        new_->setText(QString::fromStdString(job_.new_password));
        retype_->setText(QString::fromStdString(job_.new_password));
    }
    update_strength();
    check_ready();
    // finish() is put off until the event loop runs, because its done(0) has to end exec(), which
    // has not started yet. On this path the device is not asked, so the passwords the job brought
    // stay as given. If GO was set but something is missing, the sheet waits for the person as
    // usual.
    if (job_.go && ready_)
        QTimer::singleShot(0, this, [this] { finish(); });
    else
        ask_device();
    update_hint();
    // The person starts typing where a password is still missing (the old one first), not
    // on the folder button.
    QLineEdit* start_box = old_;
    for (QLineEdit* box : {old_, new_, retype_})
        if (box->text().isEmpty()) {
            start_box = box;
            break;
        }
    start_box->setFocus();
}

void C_REKEY_SHEET::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can get several show events, for instance after being hidden. Placing it just once
    // keeps the position the person has moved it to.
    if (shown_once_) return;
    shown_once_ = true;
    // Another program's window cannot be asked for its place here: the sheet takes the
    // usual place.
    place_at_third(this);
}

// Only watches the focus arriving at the new password, the moment the old one is likely complete.
// The event is passed on, so the box still handles it normally.
bool C_REKEY_SHEET::eventFilter(QObject* watched, QEvent* event) {
    if (watched == new_ && event->type() == QEvent::FocusIn) update_hint();
    return QDialog::eventFilter(watched, event);
}

std::string C_REKEY_SHEET::selected_volume() const {
    std::string file;
    get_host_filename(const_cast<C_REKEY_SHEET*>(this), IDC_REKEY_VOLUME_LIST, &file);
    return file;
}

// An empty result means either no selection or an entry without a serial. Callers treat both as
// nothing to look up on the device.
std::string C_REKEY_SHEET::selected_serial() const {
    return volumes_->currentIndex() >= 0 ? volumes_->currentData(HOST_ROLE_SERIAL).toByteArray().toStdString()
                                         : std::string();
}

// Recomputes ready_ and the state of Finish, reset and repair from the current boxes and volume.
// It runs on every text change and after every volume change, and finish() relies on it too.
void C_REKEY_SHEET::check_ready() {
    const std::string file = selected_volume();
    std::string old_password = secret_of(old_), new_password = secret_of(new_), retyped = secret_of(retype_);
    // The passwords must be valid and the new one typed identically twice: "harbour1" against
    // "harbour" fails the comparison and keeps Finish disabled. The copies are wiped straight
    // after the test.
    ready_ = !file.empty() && password_valid(new_password.c_str()) && new_password == retyped &&
             password_valid(old_password.c_str());
    wipe_sheet_text(old_password);
    wipe_sheet_text(new_password);
    wipe_sheet_text(retyped);
    finish_->setEnabled(ready_);

    // Reset stays disabled unless the header opens and reports a backdoor, and a runner for the
    // administrator's sheet is set. Repair is judged separately through the file, so a header that
    // fails to open does not hide it.
    bool backdoor = false;
    if (!file.empty()) {
        C_HEADER header;
        if (header.open(file.c_str(), 1) == VE_SUCCESS) backdoor = header.has_backdoor() != 0;
    }
    reset_->setEnabled(backdoor && admin_sheet_runner() != nullptr);
    repair_->setVisible(!file.empty() && backup_available(file));
}

// ask_device comes before check_ready because it may replace or clear the old password that
// readiness depends on. The closing update_hint is needed for a job without a device, where
// ask_device returns before refreshing the hint.
void C_REKEY_SHEET::volume_changed() {
    host_changed(this, IDC_REKEY_VOLUME_LIST, IDC_REKEY_FOLDER, IDC_REKEY_STATUS, job_.volume_file.c_str());
    ask_device();
    check_ready();
    update_hint();
}

// Tries the old password on the header, opened read-only, and shows what the person should know
// before choosing a new one. The hint is left blank when no volume is selected, no password is
// typed or the header does not open.
void C_REKEY_SHEET::update_hint() {
    const std::string file = selected_volume();
    std::string old_password = secret_of(old_);
    QString hint;
    if (!file.empty() && !old_password.empty()) {
        C_HEADER header;
        if (header.open(file.c_str(), 1) == VE_SUCCESS) {
            if (header.decrypt_by_password(nullptr, old_password.c_str()) != VE_SUCCESS) {
                hint = REKEY_HINT_WRONG;
            } else if (header.min_password_length() > 1) {
                char text[64];
                std::snprintf(text, sizeof text, REKEY_HINT_MINIMUM, header.min_password_length());
                hint = text;
            }
        }
    }
    wipe_sheet_text(old_password);
    hint_->setText(hint);
}

void C_REKEY_SHEET::update_strength() {
    std::string new_password = secret_of(new_);
    const int strength = new_password.empty() ? -1 : PasswordStrengthChecker(new_password.c_str(), 0);
    wipe_sheet_text(new_password);
    // Skips redrawing when a keystroke leaves the strength unchanged. The pixmap test is needed
    // for the first call: strength_ starts at -1, the value for an empty box, so without it the
    // empty bar would not be drawn.
    if (strength == strength_ && !strength_picture_->pixmap().isNull()) return;
    strength_ = strength;
    strength_picture_->setPixmap(strength_picture(strength, strength_picture_->size()));
}

// Lets the device supply the old password for the selected volume. If it has none, the box is
// emptied, so a password belonging to the previous volume does not linger. Without a device,
// whatever the box holds is kept.
void C_REKEY_SHEET::ask_device() {
    if (!job_.device) return;
    const std::string serial = selected_serial();
    std::string item;
    if (!serial.empty() && job_.device->fill_password_item(this, item, serial.c_str())) {
        // Remembers which serial the password was filled for. update_device compares it later to
        // decide whether to ask before storing the new one.
        filled_serial_ = serial;
        old_->setText(QString::fromStdString(item));
    } else {
        filled_serial_.clear();
        clear_secret_edit(old_);
    }
    wipe_sheet_text(item);
    update_hint();
}

void C_REKEY_SHEET::browse() {
    std::string file = selected_volume();
    std::string folder = file.empty() ? load_volume_directory() : folder_of(file);
    if (!host_browse(this, &folder)) return;
    set_host(this, IDC_REKEY_VOLUME_LIST, folder.c_str());
    // Called explicitly so that the refresh does not depend on set_host moving the list's current
    // index, which is what triggers the signal.
    volume_changed();
}

// Reached from the button, from the GO timer and by direct call, so it checks readiness again
// instead of relying on the button having been enabled.
void C_REKEY_SHEET::finish() {
    check_ready();
    if (!ready_) return;
    // Keeps a second press from starting another change while the step or one of its messages is
    // still open. After a failure, check_ready at the end sets the button again.
    finish_->setEnabled(false);
    job_.volume_file = selected_volume();
    job_.set_old_password(secret_of(old_));
    job_.set_new_password(secret_of(new_));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const VOLUME_ERROR result = rekey_change_step(job_, this);
    QApplication::restoreOverrideCursor();
    if (result == VE_SUCCESS) {
        // This flag carries the success to run(). The dialog's own result cannot, since done(0)
        // gives the same value as a rejected dialog.
        changed_ = true;
        // The sheet closes on success: the person is told why, unless the run was asked to
        // go through without a word.
        if (!job_.go) prompter().message(REKEY_CHANGED, REKEY_CAPTION, PROMPT_ICON::none);
        // Has to come before the job's passwords are emptied: the argument is a reference to
        // job_.new_password, so clearing first would hand an empty password to the device.
        update_device(job_.new_password);
        job_.set_old_password({});
        job_.set_new_password({});
        done(0);
        return;
    }
    job_.set_old_password({});
    job_.set_new_password({});
    // After a failure the sheet stays open, and the change step has already reported the reason
    // where one is due. The new password must be typed twice again, while the old one is kept and
    // selected for correction.
    clear_secret_edit(new_);
    clear_secret_edit(retype_);
    old_->setFocus();
    old_->selectAll();
    check_ready();
}

// Runs once the volume already has its new password, so a refusal or failure here leaves the
// change in force and affects only what the device holds.
void C_REKEY_SHEET::update_device(const std::string& new_password) {
    if (!job_.device) return;
    const std::string serial = selected_serial();
    if (serial.empty()) {
        prompter().message(REKEY_NO_SERIAL, REKEY_CAPTION, PROMPT_ICON::warning);
        return;
    }
    // A password the device gave is its own to keep current; any other is offered.
    const bool ask = filled_serial_ != serial;
    if (ask && prompter().question(REKEY_UPDATE_QUESTION, REKEY_CAPTION, PROMPT_ICON::question) != ANSWER_YES) return;
    const std::string description = volumes_->currentData(HOST_ROLE_DESCRIPTION).toString().toStdString();
    const std::string file = selected_volume();
    if (!job_.device->store_volume_password(this, serial.c_str(), new_password.c_str(), description.c_str(),
                                            file.c_str()))
        prompter().message(REKEY_NOT_UPDATED, REKEY_CAPTION, PROMPT_ICON::warning);
    else if (ask)
        prompter().message(REKEY_UPDATED, REKEY_CAPTION, PROMPT_ICON::none);
}

void C_REKEY_SHEET::reset_password() {
    const std::string file = selected_volume();
    if (file.empty() || !admin_sheet_runner()) return;
    // Any answer but 0 leaves the boxes untouched. After 0 they are emptied, and filled_serial_
    // with them, so a password typed next is not taken for one the device gave.
    if (admin_sheet_runner()(this, file) != 0) return;
    for (QLineEdit* box : {old_, new_, retype_}) clear_secret_edit(box);
    filled_serial_.clear();
    old_->setFocus();
}

void C_REKEY_SHEET::repair_volume() {
    const std::string file = selected_volume();
    if (file.empty()) {
        prompter().message(REKEY_NO_VOLUME, PRODUCT_CAPTION, PROMPT_ICON::none);
        return;
    }
    C_REPAIR_DIALOG dialog(this, file);
    dialog.move(geometry().left() + 50, geometry().top() - 50);
    dialog.exec();
    // The repair may have replaced the header, so the state of Reset and Repair read from the file
    // before is out of date.
    check_ready();
}

void C_REKEY_SHEET::device_changed(uint64_t event, int64_t) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    // The selection is read before the list is refilled, so the same volume can be chosen again if
    // it is still there.
    const std::string selected = selected_volume();
    {
        // Holds back volume_changed while the list is rebuilt. The steps it would take are done
        // below, with the kept selection in place of the job's volume.
        const QSignalBlocker block(volumes_);
        set_host(this, IDC_REKEY_VOLUME_LIST, selected.empty() ? nullptr : selected.c_str());
    }
    host_changed(this, IDC_REKEY_VOLUME_LIST, IDC_REKEY_FOLDER, IDC_REKEY_STATUS, selected.c_str());
    clear_secret_edit(new_);
    clear_secret_edit(retype_);
    ask_device();
    check_ready();
}

// A change that failed and was then abandoned also counts as cancelled, because only a successful
// change sets changed_.
int C_REKEY_SHEET::run() {
    exec();
    return changed_ ? 0 : VE_CANCELLED;
}

C_REPAIR_DIALOG::C_REPAIR_DIALOG(QWidget* owner, const std::string& volume_file)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), volume_file_(volume_file) {
    setObjectName(QString::number(IDD_REPAIR));
    setWindowTitle(REPAIR_CAPTION);
    auto* path = named(new QLabel(QString::fromStdString(volume_file), this), IDC_REPAIR_PATH);
    path->setWordWrap(true);
    auto* warning = named(new QLabel(REPAIR_WARNING, this), IDC_REPAIR_WARNING);
    warning->setStyleSheet("QLabel { color: red; }");
    confirm_ = named(new QCheckBox(REPAIR_CONFIRM, this), IDC_REPAIR_CONFIRM);
    repair_ = named(new QPushButton("Repair File", this), IDC_REPAIR_FILE);
    // Starts disabled to match the unticked box. The toggled signal fires only on a change, so it
    // would not set this first state.
    repair_->setEnabled(false);
    auto* cancel = named(new QPushButton("Cancel", this), IDC_REKEY_CANCEL);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(repair_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(path);
    layout->addWidget(warning);
    layout->addWidget(confirm_);
    layout->addLayout(buttons);
    connect(confirm_, &QCheckBox::toggled, repair_, &QPushButton::setEnabled);
    connect(repair_, &QPushButton::clicked, this, [this] { repair(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

// Can also be called directly, so it tests the confirmation itself. Past that test every outcome
// closes the dialog with accept(), failure included, and the person learns the result from the
// message alone.
void C_REPAIR_DIALOG::repair() {
    if (!confirm_->isChecked()) return;
    HostFile host;
    if (host.open_existing(volume_file_, true, HostFile::SHARE_READ) != 0) {
        prompter().message(REPAIR_CANNOT_OPEN, PRODUCT_CAPTION, PROMPT_ICON::error);
        accept();
        return;
    }
    C_HEADER_BACKUP backup(host, volume_file_);
    // Looks for the copy again on the file as now opened for writing, since it may have changed
    // after the sheet decided to show the repair entry.
    if (!backup.good_copy_available()) {
        prompter().message(REPAIR_NO_BACKUP, PRODUCT_CAPTION, PROMPT_ICON::error);
    } else if (backup.restore_good_copy()) {
        prompter().message(REPAIR_DONE, PRODUCT_CAPTION, PROMPT_ICON::none);
    } else {
        prompter().message(REPAIR_FAILED, PRODUCT_CAPTION, PROMPT_ICON::error);
    }
    accept();
}

int run_rekey_sheet(S_REKEY_JOB& job, unsigned long caller_window) {
    C_REKEY_SHEET sheet(job, caller_window);
    // Overwrites the code the change step left in the job. If an attempt fails and the person then
    // cancels, the caller sees VE_CANCELLED and not the earlier error.
    job.result = sheet.run();
    return job.result;
}
