/*
 * Builds and runs the modal sheet that lists volumes, shows the facts of the chosen one and starts
 * authentication, changes and password resets. A choice goes through select_volume, which drops
 * the open header, refills the list, opens the header of app_.list_file and has refresh derive the
 * text and button states from it. An unlocked header_ therefore lasts only until the next
 * selection or reset. app_.list_file keeps the wanted file even when the list cannot show it.
 */
#include "utilities/vmkinfo/info_sheet.h"

#include <openssl/crypto.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include "engine/common/settings.h"
#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "ui/admin/admin_sheet_runner.h"
#include "ui/common_ui.h"
#include "ui/host_list.h"
#include "ui/host_picker.h"
#include "utilities/vmkinfo/settings_dialog.h"
#include "utilities/vmkinfo/volume_facts.h"

namespace {

constexpr int k_help_topic = 2200;
constexpr size_t k_password_bytes = 256;

}  // namespace

C_INFO_SHEET::C_INFO_SHEET(S_INFO_APP& app, unsigned long caller_window)
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      app_(app),
      caller_window_(caller_window) {
    setObjectName("InfoSheet");
    setWindowTitle(INFO_CAPTION);

    auto* page = named(new QWidget(this), IDD_INFO_PAGE);
    auto* title = new QLabel(INFO_CAPTION, page);
    // The shared fonts are pointers that may be null; the label then keeps its default font.
    if (e_hfont_big) title->setFont(*e_hfont_big);
    auto* grid = new QGridLayout;
    QPushButton* browse = nullptr;
    volumes_ = add_host_picker(page, grid, {IDC_INFO_FOLDER, IDC_INFO_BROWSE, IDC_INFO_VOLUME_LIST, IDC_INFO_STATUS},
                               &browse);
    facts_ = named(new QPlainTextEdit(page), IDC_INFO_FACTS);
    facts_->setReadOnly(true);
    facts_->setLineWrapMode(QPlainTextEdit::NoWrap);
    facts_->setMinimumSize(440, 260);
    authenticate_ = named(new QPushButton("&Authenticate...", page), IDC_INFO_AUTHENTICATE);
    modify_ = named(new QPushButton("&Modify...", page), IDC_INFO_MODIFY);
    reset_ = named(new QPushButton("&Reset Password...", page), IDC_INFO_RESET);

    auto* actions = new QHBoxLayout;
    actions->addWidget(authenticate_);
    actions->addWidget(modify_);
    actions->addWidget(reset_);
    actions->addStretch();
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(14, 10, 14, 8);
    page_layout->addWidget(title);
    page_layout->addLayout(grid);
    page_layout->addWidget(facts_);
    page_layout->addLayout(actions);

    auto* version = named(new QLabel(VERSION_LINE, this), IDC_INFO_VERSION);
    if (e_hfont_tiny) version->setFont(*e_hfont_tiny);
    auto* close = named(new QPushButton("Close", this), IDC_INFO_CLOSE);
    close->setDefault(true);
    auto* help = named(new QPushButton("Help", this), IDC_INFO_HELP);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 6, 10, 8);
    buttons->addWidget(version);
    buttons->addStretch();
    buttons->addWidget(close);
    buttons->addWidget(help);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    layout->addLayout(buttons);

    auto* minimize = named(new QAction("Mi&nimize", this), IDM_INFO_MINIMIZE);
    auto* about = named(new QAction("About...", this), IDM_INFO_ABOUT);
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    addActions({minimize, separator, about});
    // With this policy Qt builds the right-click menu from the actions added above.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(minimize, &QAction::triggered, this, [this] { showMinimized(); });
    connect(about, &QAction::triggered, this, [this] { common_about(this); });

    // This signal also fires when code changes the index, so the places that refill the list block
    // it. Otherwise select_volume would re-enter itself through fill_list.
    connect(volumes_, &QComboBox::currentIndexChanged, this, [this] { select_volume(); });
    // The this-> is needed because the local button called browse hides the method of that name.
    connect(browse, &QPushButton::clicked, this, [this] { this->browse(); });
    connect(authenticate_, &QPushButton::clicked, this, [this] { authenticate(); });
    connect(modify_, &QPushButton::clicked, this, [this] { modify(); });
    connect(reset_, &QPushButton::clicked, this, [this] { reset_password(); });
    connect(close, &QPushButton::clicked, this, [this] { accept(); });
    connect(help, &QPushButton::clicked, this,
            [this] { ShowHelp(this, (program_directory() + "/VELLUMARK.CHM").c_str(), 1, k_help_topic); });
    bus_.listen(DEVICE_CHANGE_MESSAGE, [this](uint64_t event, int64_t mask) { device_changed(event, mask); });

    // The list reads every volume's header; the one this sheet holds open for writing
    // would read as opened elsewhere, so it answers from the open header.
    set_volume_summary_reader([this](const std::string& path, std::string& description, std::string& serial) {
        // Only the path of the open header is answered from memory; every other file is read as
        // usual. A missing serial number gives an empty string and still counts as a successful
        // read.
        if (!header_ || !same_file_path(path, header_->file_name()))
            return read_header_summary(path, description, serial);
        description = header_->description();
        char text[HOST_TEXT_LIMIT + 1] = {};
        serial = header_->GetSerialNumberString(text, sizeof text) ? text : "";
        return true;
    });

    std::string last_volume, last_drive;
    read_defaults(&last_volume, &last_drive);
    // A file named by the caller wins over the last volume from the stored defaults.
    app_.list_file = app_.volume_file.empty() ? last_volume : app_.volume_file;
    fill_list(app_.list_file);
    select_volume();
}

C_INFO_SHEET::~C_INFO_SHEET() {
    // The reader captures this and uses header_, so it is removed before either goes away.
    set_volume_summary_reader(nullptr);
    header_.reset();
}

void C_INFO_SHEET::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Show events can come again, for example after the sheet was minimised, and must not move a
    // sheet the user has placed elsewhere.
    if (shown_once_) return;
    shown_once_ = true;
    // Another program's window cannot be asked for its place here: the sheet takes the
    // usual place.
    place_at_third(this);
}

QString C_INFO_SHEET::facts() const { return facts_->toPlainText(); }

std::string C_INFO_SHEET::selected_volume() const {
    std::string file;
    get_host_filename(const_cast<C_INFO_SHEET*>(this), IDC_INFO_VOLUME_LIST, &file);
    return file;
}

void C_INFO_SHEET::fill_list(const std::string& file) {
    {
        // Covers both the refill and the reset to -1, since either one may emit the index signal.
        const QSignalBlocker block(volumes_);
        set_host(this, IDC_INFO_VOLUME_LIST, file.empty() ? nullptr : file.c_str());
        // A file the list does not hold (gone, or named otherwise) is shown with no entry
        // chosen rather than beside another volume's name.
        const std::string listed = selected_volume();
        // If /a.vmkv is asked for and the list settles on /b.vmkv, the index becomes -1. An empty
        // request accepts whatever entry the list chose.
        if (!file.empty() && !listed.empty() && !same_file_path(listed, file)) volumes_->setCurrentIndex(-1);
    }
    // Gets the requested file and not the selected entry, which may be none at this point.
    host_changed(this, IDC_INFO_VOLUME_LIST, IDC_INFO_FOLDER, IDC_INFO_STATUS, file.c_str());
}

VOLUME_ERROR C_INFO_SHEET::select_volume() {
    // Released first, so that the refill below reads this volume from its file like the others and
    // no unlocked state is carried over.
    header_.reset();
    const std::string chosen = selected_volume();
    // Without a selected entry the earlier file is kept, so a volume missing from the list is
    // still tried.
    if (!chosen.empty()) app_.list_file = chosen;
    fill_list(app_.list_file);
    // Applies when no file was known at all: the entry chosen by the refill becomes the current
    // one.
    if (app_.list_file.empty()) app_.list_file = selected_volume();
    const VOLUME_ERROR result = open_volume_header(app_.list_file, &header_);
    refresh();
    return result;
}

// Everything here is derived from header_, so this must run after each change to it. For example,
// an unlocked but read-only header leaves Authenticate enabled and Modify disabled.
void C_INFO_SHEET::refresh() {
    authenticate_->setEnabled(header_ != nullptr);
    modify_->setEnabled(header_ && header_->is_decrypted() && !header_->read_only());
    reset_->setEnabled(header_ && header_->has_backdoor() && admin_sheet_runner());
    facts_->setPlainText(
        QString::fromStdString(volume_facts_text(header_.get(), !app_.list_file.empty(), query_driver_version())));
    facts_->moveCursor(QTextCursor::Start);
}

void C_INFO_SHEET::authenticate() {
    // Reopens the header, so the password is tried against what the file holds now and an earlier
    // unlock is dropped. Any nonzero result is reported, and header_ is used only after success.
    if (const VOLUME_ERROR why = select_volume()) {
        prompter().message(error_descrip(why), INFO_CAPTION, PROMPT_ICON::none);
        return;
    }
    C_UI::set(nullptr, this, INFO_CAPTION);
    // A silent C_UI would return from get_password without asking.
    C_UI::silent(0);
    // Zeroed with one byte to spare, so it reads as an empty string if no serial number is
    // written.
    char serial[HOST_TEXT_LIMIT + 1] = {};
    header_->GetSerialNumberString(serial, sizeof serial);
    char password[k_password_bytes] = {};
    C_UI ui;
    if (ui.get_password(INFO_PASSWORD_TITLE, password, sizeof password, nullptr, serial, true) == PROMPT_ENTERED) {
        const VOLUME_ERROR result = header_->decrypt_by_password(nullptr, password);
        // A cancelled decryption is the user's own choice and gets no message.
        if (result != VE_SUCCESS && result != VE_CANCELLED)
            prompter().message(error_descrip(result), INFO_CAPTION, PROMPT_ICON::none);
    }
    // Runs whether or not a password was entered. A plain memset could be optimised away here,
    // because the buffer is not read again.
    OPENSSL_cleanse(password, sizeof password);
    refresh();
    // Pairs with the set call above; the early return comes before that call and needs no
    // clearing.
    C_UI::clear();
}

void C_INFO_SHEET::modify() {
    // The same conditions enable the button in refresh, so a change to one belongs in both.
    if (!header_ || !header_->is_decrypted() || header_->read_only()) return;
    C_SETTINGS_DIALOG dialog(this, header_.get());
    // Any result but 1 leaves the header open and unlocked as it was.
    if (dialog.run() != 1) return;
    // Shown as the file now holds it, locked again.
    select_volume();
}

void C_INFO_SHEET::reset_password() {
    if (!header_ || !header_->has_backdoor() || !admin_sheet_runner()) return;
    const std::string file = app_.list_file;
    // The administrator's sheet writes the header: this sheet lets go of the file first.
    header_.reset();
    // With no header all three action buttons are disabled while the administrator's sheet is run;
    // select_volume then opens the file again and restores them.
    refresh();
    admin_sheet_runner()(this, file);
    select_volume();
}

void C_INFO_SHEET::browse() {
    const std::string file = selected_volume();
    // Starts in the folder of the selected volume, or in the stored volume directory when nothing
    // is selected.
    std::string folder = file.empty() ? load_volume_directory() : folder_of(file);
    if (!host_browse(this, &folder)) return;
    {
        const QSignalBlocker block(volumes_);
        // The list is given a folder here, not a file. Signals are blocked so that the selection
        // is handled once, by the explicit call below.
        set_host(this, IDC_INFO_VOLUME_LIST, folder.c_str());
    }
    select_volume();
}

void C_INFO_SHEET::device_changed(uint64_t event, int64_t) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    // Only the list is refilled. The open header stays, so plugging in a drive does not lock a
    // volume that was just authenticated.
    fill_list(app_.list_file);
}

// Blocks until the sheet closes. The sheet works on app by reference, so the caller finds the last
// file used in list_file afterwards.
void run_info_sheet(S_INFO_APP& app, unsigned long caller_window) {
    C_INFO_SHEET sheet(app, caller_window);
    sheet.exec();
}
