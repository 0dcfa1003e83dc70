/*
 * Runs the dialog in which a person opens or closes a volume, working directly on the caller's
 * options record. set_mode shows the controls of one mode and fills its lists; after that, changes
 * to the lists and the password end in check_ready, which copies the choices into the record and
 * decides whether the finish button works. finish passes the record to open_close_step and closes
 * the sheet, except after a successful open, when a timer first waits for the new drive to appear.
 * run returns the result stored in the record, not the dialog's own code.
 */
#include "utilities/vmkopen/open_sheet.h"

#include <openssl/crypto.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstdio>

#include "engine/driver/driver_client.h"
#include "engine/prompts/prompter.h"
#include "engine/devices/security_device.h"
#include "engine/common/settings.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "ui/common_ui.h"
#include "ui/host_list.h"
#include "ui/host_picker.h"
#include "ui/secret_text.h"
#include "utilities/vmkopen/open_run.h"
#include "utilities/vmkopen/open_step.h"

namespace {

constexpr char k_open_title[] = "Open Vellumark Volume";
constexpr char k_open_subtitle[] = "Attach a Vellumark volume to a drive folder.";
constexpr char k_close_title[] = "Close Vellumark Volume";
constexpr char k_close_subtitle[] = "Stop using an open volume and its drive letter.";

}  // namespace

C_OPEN_SHEET::C_OPEN_SHEET(S_OPEN_OPTIONS& options, C_DRIVER& driver, unsigned long caller_window)
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      options_(options),
      driver_(driver),
      caller_window_(caller_window) {
    setObjectName("OpenSheet");
    setWindowTitle(OPEN_CAPTION);
    // Set before anything can close the sheet: reject() leaves the record alone, so Cancel or the
    // window's close button reports this value.
    options_.result = VE_CANCELLED;

    auto* page = named(new QWidget(this), 102);
    auto* banner = named(new QLabel(page), IDC_BANNER);
    banner->setPixmap(banner_picture(460, "Vellumark"));
    banner->setScaledContents(true);
    banner->setFixedHeight(48);
    banner->setMinimumWidth(1);
    auto* title = named(new QLabel(page), IDC_TITLE);
    if (e_hfont_big) title->setFont(*e_hfont_big);
    auto* subtitle = named(new QLabel(page), IDC_SUBTITLE);
    open_radio_ = named(new QRadioButton("&Open Volume", page), IDC_OPEN_RADIO);
    close_radio_ = named(new QRadioButton("Clo&se Volume", page), IDC_CLOSE_RADIO);
    auto* open_as = named(new QLabel("&Open as:", page), IDC_OPEN_AS_LABEL);
    auto* drive_label = named(new QLabel("&Drive:", page), IDC_DRIVE_LABEL);
    drives_ = named(new QComboBox(page), IDC_DRIVE_LIST);
    // Both labels lead to the same list, so the shortcut key of whichever label the mode shows
    // moves the focus there.
    open_as->setBuddy(drives_);
    drive_label->setBuddy(drives_);
    read_only_ = named(new QCheckBox("&Read-only access.", page), IDC_READ_ONLY);
    auto* folder_label = named(new QLabel("Folder:", page), IDC_FOLDER_LABEL);
    auto* folder = named(new QLabel(page), IDC_FOLDER);
    folder->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    folder->setMinimumWidth(280);
    auto* browse = named(new QPushButton("...", page), IDC_BROWSE);
    auto* volume_label = named(new QLabel("&Volume:", page), IDC_VOLUME_LABEL);
    volumes_ = named(new QComboBox(page), IDC_VOLUME_LIST);
    volume_label->setBuddy(volumes_);
    auto* status = named(new QLabel(page), IDC_VOLUME_STATUS);
    auto* password_label = named(new QLabel("&Password:", page), IDC_PASSWORD_LABEL);
    password_ = named(new QLineEdit(page), IDC_PASSWORD);
    password_label->setBuddy(password_);
    password_->setEchoMode(QLineEdit::Password);
    password_->setMaxLength(255);
    auto* change = named(new QPushButton("C&hange...", page), IDC_CHANGE);
    auto* shortcut = named(new QPushButton("Create Shortcut...", page), IDC_SHORTCUT);
    none_open_ = named(new QLabel("No volumes are currently open.", page), IDC_NONE_OPEN);
    path_text_ = named(new QLabel(page), IDC_PATH_TEXT);
    path_text_->setWordWrap(true);

    auto* grid = new QGridLayout;
    grid->addWidget(open_radio_, 0, 0, 1, 2);
    grid->addWidget(close_radio_, 0, 2, 1, 2);
    grid->addWidget(folder_label, 1, 0);
    grid->addWidget(folder, 1, 1, 1, 2);
    grid->addWidget(browse, 1, 3);
    grid->addWidget(volume_label, 2, 0);
    grid->addWidget(volumes_, 2, 1, 1, 3);
    grid->addWidget(status, 3, 1, 1, 3);
    // The two labels share one grid cell; set_mode keeps exactly one of them visible, or their
    // texts would overlap.
    grid->addWidget(open_as, 4, 0);
    grid->addWidget(drive_label, 4, 0);
    grid->addWidget(drives_, 4, 1);
    grid->addWidget(read_only_, 4, 2, 1, 2);
    grid->addWidget(password_label, 5, 0);
    grid->addWidget(password_, 5, 1, 1, 2);
    grid->addWidget(change, 5, 3);
    grid->addWidget(none_open_, 6, 0, 1, 4);
    grid->addWidget(path_text_, 7, 0, 1, 4);
    grid->addWidget(shortcut, 8, 3);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->addWidget(banner);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(14, 8, 14, 8);
    body->addWidget(title);
    body->addWidget(subtitle);
    body->addLayout(grid);
    page_layout->addLayout(body);

    auto* version = named(new QLabel(VERSION_LINE, this), IDC_VERSION);
    if (e_hfont_tiny) version->setFont(*e_hfont_tiny);
    finish_ = named(new QPushButton(this), IDC_FINISH);
    // The default button answers Enter, so a person can type the password and confirm without
    // leaving the field.
    finish_->setDefault(true);
    auto* cancel = named(new QPushButton("Cancel", this), IDC_CANCEL);
    auto* help = named(new QPushButton("Help", this), IDC_HELP);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 6, 10, 8);
    buttons->addWidget(version);
    buttons->addStretch();
    buttons->addWidget(finish_);
    buttons->addWidget(cancel);
    buttons->addWidget(help);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The sheet takes the size of what its mode shows: the controls of the other mode are
    // hidden, and their room would otherwise be spread between the rest as gaps.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(page);
    layout->addLayout(buttons);

    auto* about = named(new QAction("About...", this), IDM_ABOUT);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(about, &QAction::triggered, this, [this] { common_about(this); });

    connect(open_radio_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) set_mode(1);
    });
    connect(close_radio_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) set_mode(0);
    });
    // The slots are connected before the first fill, so changes made while the sheet is being set
    // up run them too, unless a blocker holds the signal back.
    connect(drives_, &QComboBox::currentIndexChanged, this, [this] { check_ready(); });
    connect(volumes_, &QComboBox::currentIndexChanged, this, [this] { volume_chosen(); });
    connect(password_, &QLineEdit::textChanged, this, [this] { check_ready(); });
    connect(read_only_, &QCheckBox::toggled, this, [this](bool on) {
        if (read_only_->isEnabled()) options_.read_only = on ? 1 : 0;
    });
    connect(browse, &QPushButton::clicked, this, [this] { this->browse(); });
    connect(change, &QPushButton::clicked, this, [this] { change_password(); });
    connect(shortcut, &QPushButton::clicked, this, [this] { create_shortcut(); });
    connect(finish_, &QPushButton::clicked, this, [this] { finish(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(help, &QPushButton::clicked, this,
            [this] { ShowHelp(this, (program_directory() + "/VELLUMARK.CHM").c_str(), 1, 1600); });
    bus_.listen(DEVICE_CHANGE_MESSAGE, [this](uint64_t event, int64_t mask) { device_changed(event, mask); });
    // At 100 ms a tick, the DRIVE_WAIT_TICKS of 20 set by finish() make a wait of about two
    // seconds at most.
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });

    // A command on the line has fixed the mode already, so the choice between opening and closing
    // is taken away and the window title names the one task.
    if (options_.command_given) {
        for (QRadioButton* radio : {open_radio_, close_radio_}) {
            radio->hide();
            radio->setEnabled(false);
        }
        setWindowTitle(options_.open_mode ? k_open_title : k_close_title);
    }
    (options_.open_mode ? open_radio_ : close_radio_)->setChecked(true);
    set_mode(options_.open_mode);
    // This follows set_mode because choosing a volume there can let the device fill the field; the
    // password given on the line must be the one that stays. The change of text also runs
    // check_ready, which brings ready_ up to date for the test of go below.
    if (options_.password) password_->setText(QString::fromStdString(*options_.password));
    password_->selectAll();
    password_->setFocus();

    if (options_.go && ready_) {
        // finish() can end in done(), which has to happen inside exec(). A zero timer holds the
        // call back until run() has started the event loop.
        QTimer::singleShot(0, this, [this] { finish(); });
    } else if (options_.open_mode && !options_.password) {
        // Left out when a password was given, since a device's entry for the volume would replace
        // it in the field.
        volume_chosen();
    }
}

void C_OPEN_SHEET::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Show events come again when the sheet is hidden and shown, and placing it each time would
    // undo a move made by the person.
    if (shown_once_) return;
    shown_once_ = true;
    // Another program's window cannot be asked for its place here: the sheet takes the
    // usual place.
    place_at_third(this);
}

std::string C_OPEN_SHEET::drive_text() const {
    // An empty list has the index -1 and gives empty text, which check_ready takes as no drive
    // chosen.
    return drives_->currentIndex() >= 0 ? drives_->currentText().toStdString() : std::string();
}

void C_OPEN_SHEET::set_mode(int open_mode) {
    options_.open_mode = open_mode;
    // The heading says what the sheet does now, whichever way the mode was chosen.
    control<QLabel>(this, IDC_TITLE)->setText(open_mode ? k_open_title : k_close_title);
    control<QLabel>(this, IDC_SUBTITLE)->setText(open_mode ? k_open_subtitle : k_close_subtitle);
    // These controls belong to opening alone, and hiding them lets the fixed-size layout shrink
    // for a close.
    for (int id : {IDC_VOLUME_LIST, IDC_VOLUME_LABEL, IDC_VOLUME_STATUS, IDC_FOLDER, IDC_FOLDER_LABEL, IDC_BROWSE,
                   IDC_PASSWORD, IDC_PASSWORD_LABEL, IDC_READ_ONLY, IDC_CHANGE, IDC_SHORTCUT, IDC_OPEN_AS_LABEL})
        if (QWidget* w = control<QWidget>(this, id)) w->setVisible(open_mode);
    control<QWidget>(this, IDC_DRIVE_LABEL)->setVisible(!open_mode);
    path_text_->setVisible(!open_mode || !options_.command_given);
    finish_->setText(open_mode ? "&Open Volume" : "Clo&se Volume");
    // Wider than its text needs, so that both texts fit.
    finish_->setMinimumWidth(finish_->sizeHint().width() * 4 / 3);
    // The volumes are listed only while the list is empty, so going to Close and back keeps the
    // person's selection and does not read the folder again.
    if (open_mode && volumes_->count() == 0) {
        set_host(this, IDC_VOLUME_LIST, options_.has_volume() ? options_.volume_file->c_str() : nullptr);
        host_changed(this, IDC_VOLUME_LIST, IDC_FOLDER, IDC_VOLUME_STATUS,
                     options_.has_volume() ? options_.volume_file->c_str() : nullptr);
    }
    // fill_drives holds back the list's signals, so check_ready has to be called by hand after it.
    fill_drives();
    check_ready();
}

void C_OPEN_SHEET::fill_drives() {
    // Without the blocker, clearing and refilling would run check_ready, which writes the row then
    // current into options_.drive before the wanted drive is looked up below.
    const QSignalBlocker block(drives_);
    drives_->clear();
    none_open_->hide();
    drives_->setEnabled(true);
    if (options_.open_mode) {
        // Each row carries its drive index as data, C being 2, and volume_chosen finds a volume's
        // own letter by that number.
        for (int index = 2; index < 26; ++index)
            if (!drive_letter_exists(index)) drives_->addItem(QString("%1:").arg(QChar('A' + index)), index);
    } else {
        // The zeroed buffer reads as no open drives if the driver writes nothing. An answer of
        // "DM" gives the rows D: and M:, an open_count_ of 2 and then the row All, which a single
        // open drive does not get.
        char letters[32] = {};
        driver_.list_drives(letters, sizeof letters);
        open_count_ = 0;
        for (const char* l = letters; *l; ++l, ++open_count_) drives_->addItem(QString("%1:").arg(QChar(*l)), *l - 'A');
        if (open_count_ > 1) drives_->addItem("All", -1);
        if (open_count_ == 0) {
            drives_->setEnabled(false);
            none_open_->show();
        }
    }
    // Row 0 stands when the wanted drive is not in the list, for instance because its letter has
    // been taken since.
    int select = 0;
    if (options_.has_drive()) {
        const std::string wanted = *options_.drive;
        for (int row = 0; row < drives_->count(); ++row) {
            const std::string item = drives_->itemText(row).toStdString();
            if ((is_all_drives(wanted) && item == "All") ||
                (is_drive_text(wanted) && std::toupper(static_cast<unsigned char>(wanted[0])) == item[0]))
                select = row;
        }
    }
    // An empty list needs -1, as it has no row 0 to select.
    drives_->setCurrentIndex(drives_->count() ? select : -1);
}

void C_OPEN_SHEET::check_ready() {
    bool ready = !drive_text().empty();
    // The record holds the word that is_all_drives recognises, so a later fill_drives can select
    // the All row again. With no drive selected the record keeps its former value.
    if (ready) options_.drive = drive_text() == "All" ? std::string("all") : drive_text();
    if (!options_.open_mode) {
        if (drives_->count()) {
            if (drive_text() == "All") {
                path_text_->setText(QString("Close %1 Vellumark volumes.").arg(open_count_));
            } else {
                char file[512] = {};
                if (!drive_text().empty() &&
                    driver_.get_volume_file(file, sizeof file, static_cast<char>(drive_text()[0])) == VE_SUCCESS) {
                    if (file[0] >= 'a' && file[0] <= 'z') file[0] = static_cast<char>(file[0] - 'a' + 'A');
                    path_text_->setText(QString::fromUtf8(file));
                }
            }
        }
    } else {
        std::string file;
        const bool have_volume = get_host_filename(this, IDC_VOLUME_LIST, &file);
        if (have_volume) options_.volume_file = file;
        ready = ready && have_volume;
        // Taken before the password is required: a shortcut needs only a volume and a drive, so
        // its button can work while the finish button does not.
        const bool shortcut_ready = ready;
        // A file that cannot be written can only be opened read-only, so the box is ticked and
        // locked and the record follows it.
        if (have_volume && !QFileInfo(QString::fromStdString(file)).isWritable()) {
            read_only_->setChecked(true);
            read_only_->setEnabled(false);
            options_.read_only = 1;
        } else {
            read_only_->setEnabled(true);
            read_only_->setChecked(options_.read_only != 0);
        }
        ready = ready && !password_->text().isEmpty();
        control<QWidget>(this, IDC_SHORTCUT)->setEnabled(shortcut_ready);
    }
    // finish() tests the field as well as the button's state, because the constructor can schedule
    // it without a click.
    ready_ = ready;
    finish_->setEnabled(ready);
}

void C_OPEN_SHEET::volume_chosen() {
    host_changed(this, IDC_VOLUME_LIST, IDC_FOLDER, IDC_VOLUME_STATUS,
                 options_.has_volume() ? options_.volume_file->c_str() : nullptr);
    if (options_.open_mode && volumes_->currentIndex() >= 0) {
        const std::string serial = volumes_->currentData(HOST_ROLE_SERIAL).toByteArray().toStdString();
        // With a device present, its entry for this serial number replaces whatever was typed. The
        // local copy is wiped once the field has the text.
        if (options_.device) {
            std::string item;
            options_.device->fill_password_item(this, item, serial.c_str());
            password_->setText(QString::fromStdString(item));
            OPENSSL_cleanse(item.data(), item.size());
        }
        const int sticky = GetVolumeStickyDriveLetter(serial.c_str());
        // The volume's own letter is preferred only when it is free and has a row; otherwise the
        // drive selected so far stays.
        if (sticky >= 0 && sticky < 26 && !drive_letter_exists(sticky)) {
            const int row = drives_->findData(sticky);
            if (row >= 0) drives_->setCurrentIndex(row);
        }
    }
    check_ready();
}

void C_OPEN_SHEET::browse() {
    std::string folder = options_.has_volume() ? folder_of(*options_.volume_file) : load_volume_directory();
    // Leaving the folder picker without a choice changes neither the list nor the password.
    if (!host_browse(this, &folder)) return;
    set_host(this, IDC_VOLUME_LIST, folder.c_str());
    volume_chosen();
}

void C_OPEN_SHEET::change_password() {
    std::string file;
    get_host_filename(this, IDC_VOLUME_LIST, &file);
    // With an empty file name the program is started without a /change= word, so it opens with no
    // volume named.
    start_change_password(file, static_cast<unsigned long>(winId()));
    // A password typed before the change may no longer fit the volume, so it has to be entered
    // again.
    clear_secret_edit(password_);
}

void C_OPEN_SHEET::create_shortcut() {
    if (!options_.has_volume()) return;
    char question[1024];
    // A very long path is cut to fit the question, but the shortcut is made from the full path in
    // the record.
    std::snprintf(question, sizeof question, "Create a desktop shortcut to open \"%s\" using drive %s?",
                  options_.volume_file->c_str(), drive_text().c_str());
    if (prompter().question(question, OPEN_CAPTION, PROMPT_ICON::question) != ANSWER_YES) return;
    create_open_shortcut(*options_.volume_file, drive_text(), options_.read_only);
}

void C_OPEN_SHEET::finish() {
    if (!ready_) return;
    // Disabled before the work starts, so a second click cannot begin another attempt while this
    // one is running or waiting for the drive.
    finish_->setEnabled(false);
    if (options_.open_mode) {
        // The password passes from the field through typed and buffer into the record, and each of
        // these copies is wiped as soon as the next one holds it.
        QString typed = take_text(password_);
        char buffer[256] = {};
        copy_secret(typed, buffer, sizeof buffer);
        wipe(typed);
        options_.set_password(buffer);
        OPENSSL_cleanse(buffer, sizeof buffer);
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const VOLUME_ERROR result = open_close_step(options_, driver_, this);
    // The step is over, so the password is dropped here and does not stay in memory through the
    // wait for the drive.
    options_.forget_password();
    QApplication::restoreOverrideCursor();
    // Stored before the wait begins, so closing the sheet during the countdown still reports the
    // open that succeeded.
    options_.result = result;
    // A failure or a close has no new drive to wait for, so the sheet ends at once.
    if (result != VE_SUCCESS || !options_.open_mode) {
        done(result);
        return;
    }
    countdown_ = DRIVE_WAIT_TICKS;
    timer_.start();
}

void C_OPEN_SHEET::device_changed(uint64_t event, int64_t unit_mask) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    if (timer_.isActive()) {
        const char letter = options_.drive_letter();
        // Bit 0 of the mask stands for A, so drive M is bit 12, or 4096. An arrival of the awaited
        // drive, or any arrival when no letter is known, leaves two more ticks; the test against 2
        // keeps a late event from lengthening the wait.
        if (event == DBT_DEVICEARRIVAL && (!letter || (unit_mask & (int64_t{1} << (letter - 'A')))) && countdown_ > 2)
            countdown_ = 2;
        return;
    }
    // Drives may have been opened or closed elsewhere, so the list of open ones is read again from
    // the driver.
    if (!options_.open_mode) {
        fill_drives();
        check_ready();
        return;
    }
    std::string selected;
    get_host_filename(this, IDC_VOLUME_LIST, &selected);
    // Relisting would otherwise run volume_chosen, which can replace a half-typed password with
    // the device's entry and move the drive selection.
    const QSignalBlocker block(volumes_);
    set_host(this, IDC_VOLUME_LIST, selected.empty() ? nullptr : selected.c_str());
    host_changed(this, IDC_VOLUME_LIST, IDC_FOLDER, IDC_VOLUME_STATUS, selected.c_str());
    check_ready();
}

void C_OPEN_SHEET::tick() {
    // The letter is 0 when no drive is set; the wait then runs its course and no folder is shown.
    const char letter = options_.drive_letter();
    // The drive showing up cuts the wait short.
    if (letter && drive_letter_exists(letter - 'A') && countdown_ > 2) countdown_ = 2;
    // After the cut to 2 this tick counts down to 1 and the next one ends the wait, so a drive
    // that has just appeared gets about 100 ms more.
    if (--countdown_ > 0) return;
    timer_.stop();
    if (options_.explore && letter) explore_drive(letter);
    done(options_.result);
}

int C_OPEN_SHEET::run() {
    exec();
    // The code from exec() would not do: a rejected dialog gives 0, which is also the value of
    // success.
    return options_.result;
}

VOLUME_ERROR run_open_sheet(S_OPEN_OPTIONS& options, C_DRIVER& driver, unsigned long caller_window) {
    // The sheet lives only for this call, while the options and the driver stay the caller's, who
    // reads the outcome from both the return value and options.result.
    C_OPEN_SHEET sheet(options, driver, caller_window);
    return sheet.run();
}
