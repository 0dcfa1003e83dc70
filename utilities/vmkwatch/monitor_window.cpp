/*
 * Puts the activity monitor behind a settings window and feeds it its events. The timer, posts
 * from the instance bus, the login manager's sleep signal and the drive watches all end in calls
 * on monitor_, whose decisions come back through the dialog hooks the constructor fills in.
 * Settings live in monitor_.settings: the controls are loaded from there and written back there
 * before they are saved. The owner takes the class with own_class before it calls start_watches,
 * while the idle timer already runs from construction.
 */
#include "utilities/vmkwatch/monitor_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <iterator>

#include "engine/driver/driver_client.h"
#include "platform/desktop/browser.h"
#include "ui/common_ui.h"

// monitor_ is declared before hooks_ and so is initialised first, from a copy. With the members
// the other way round, hooks would already have been moved from when monitor_ took it.
C_MONITOR_WINDOW::C_MONITOR_WINDOW(bool run, S_MONITOR_HOOKS hooks) : monitor_(hooks), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("102"));
    setWindowTitle(MONITOR_CAPTION);

    auto* banner = named(new QLabel(this), IDC_MONITOR_BANNER);
    banner->setPixmap(banner_picture(420, "Vellumark Activity Monitor"));
    banner->setScaledContents(true);
    banner->setFixedHeight(48);
    banner->setMinimumWidth(1);

    auto* when = new QGroupBox("Protect open volumes when...", this);
    lock_on_power_ = named(new QCheckBox("The &computer hibernates or enters standby mode.", when), IDC_LOCK_ON_POWER);
    lock_on_idle_ = named(new QCheckBox("&Your keyboard and mouse are inactive and", when), IDC_LOCK_ON_IDLE);
    minutes_ = named(new QComboBox(when), IDC_IDLE_MINUTES);
    // The minutes travel as item data, so saving reads a number and need not parse the label.
    for (uint32_t m : IDLE_TIME_CHOICES) minutes_->addItem(QStringLiteral("%1 minutes").arg(m), m);
    auto* idle_row = new QHBoxLayout;
    idle_row->addWidget(lock_on_idle_);
    idle_row->addWidget(minutes_);
    idle_row->addStretch();
    auto* when_layout = new QVBoxLayout(when);
    when_layout->addWidget(lock_on_power_);
    when_layout->addLayout(idle_row);

    auto* what = new QGroupBox("Then...", this);
    force_unmap_ = named(new QRadioButton("&Immediately close all open volumes.", what), IDC_FORCE_UNMAP);
    suspend_ = named(new QRadioButton("&Suspend access; require volume password.", what), IDC_SUSPEND_ACCESS);
    auto* what_layout = new QVBoxLayout(what);
    what_layout->addWidget(force_unmap_);
    what_layout->addWidget(suspend_);

    auto* version = named(new QLabel(VERSION_LINE, this), IDC_MONITOR_VERSION);
    if (e_hfont_tiny) version->setFont(*e_hfont_tiny);
    auto* ok = named(new QPushButton("OK", this), IDC_MONITOR_OK);
    ok->setDefault(true);
    auto* help = named(new QPushButton("&Help", this), IDC_MONITOR_HELP);
    connect(ok, &QPushButton::clicked, this, [this] {
        save_from_controls();
        hide();
    });
    connect(help, &QPushButton::clicked, this, [] {
        ShowHelp(nullptr, "VELLUMARK.CHM", 1, MONITOR_HELP_TOPIC);
    });
    // The window's own menu is the desktop's here: About sits in the window's context menu.
    auto* about = new QAction("About...", this);
    about->setObjectName(QString::number(IDM_MONITOR_ABOUT));
    connect(about, &QAction::triggered, this, [this] { common_about(this); });
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(version);
    buttons->addStretch();
    buttons->addWidget(help);
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(banner);
    layout->addWidget(when);
    layout->addWidget(what);
    layout->addLayout(buttons);
    place_at_third(this);

    // These three replace whatever the caller passed, since they must act on this window's own
    // dialog.
    hooks_.suspended_dialog_open = [this] { return !suspended_.isNull(); };
    hooks_.open_suspended_dialog = [this] { open_suspended_dialog(); };
    hooks_.refresh_suspended_dialog = [this] {
        if (suspended_) suspended_->refresh();
    };
    // The monitor built in the initialiser list holds hooks without the dialog entries, so it is
    // made again from the completed set. This has to come before the settings are loaded, because
    // the assignment replaces monitor_.settings too.
    monitor_ = C_ACTIVITY_MONITOR(hooks_);

    load_watch_settings(&monitor_.settings);
    load_into_controls();
    connect(&tick_, &QTimer::timeout, this, [this] { monitor_.tick(); });
    tick_.start(MONITOR_TICK_MS);
    if (run) save_watch_settings(monitor_.settings);
}

C_MONITOR_WINDOW::~C_MONITOR_WINDOW() {
    // The watcher's callback captures this window, so it is stopped before anything else is torn
    // down.
    host_drives_.stop();
    // The dialog is created without this window as its parent, so it has to be deleted by hand.
    if (suspended_) delete suspended_.data();
}

bool C_MONITOR_WINDOW::own_class() {
    return bus_.own_window(ACTIVITY_MONITOR_CLASS,
                           [this](uint32_t message, uint64_t wparam, int64_t lparam) {
                               handle_post(message, wparam, lparam);
                           });
}

void C_MONITOR_WINDOW::start_watches() {
    // The callback is in place before the watch starts, so an early signal finds it.
    login_.on_prepare_for_sleep = [this](bool sleeping) { prepare_for_sleep(sleeping); };
    login_.start();
    follow_power_setting();
    // A drive folder closing (a volume's drive inside which other volume files lay).
    bus_.listen(DEVICE_CHANGE_MESSAGE, [this](uint64_t event, int64_t mask) {
        // The mask holds one bit per drive, with bit 0 for A. A mask of 0x14 has bits 2 and 4 set
        // and reports C and E as removed.
        if (event != DBT_DEVICEREMOVECOMPLETE) return;
        for (int bit = 0; bit < 26; ++bit)
            if (mask & (int64_t{1} << bit)) monitor_.drive_letter_removed(static_cast<char>('A' + bit));
    });
    // A host drive going away; the watcher's thread hands it to the window's thread.
    host_drives_.start([this](HOST_DRIVE_EVENT event, const std::string& mount_point) {
        if (event != HOST_DRIVE_EVENT::removal) return;
        // mount_point is captured by value, because the queued call runs after the callback has
        // returned and its reference may be gone.
        QMetaObject::invokeMethod(this, [this, mount_point] { monitor_.host_drive_removed(mount_point); },
                                  Qt::QueuedConnection);
    });
}

void C_MONITOR_WINDOW::follow_power_setting() {
    // The sleep delay is held just while locking at standby is switched on, so the monitor does
    // not hold up a sleep it has nothing to do for.
    if (monitor_.settings.lock_on_power)
        login_.hold_sleep_delay("Vellumark Activity Monitor", "Volumes are locked before the system sleeps");
    else
        login_.release_sleep_delay();
}

void C_MONITOR_WINDOW::prepare_for_sleep(bool sleeping) {
    // After waking, the delay given up before the sleep is taken again; without this the next
    // sleep would not wait for the volumes.
    if (!sleeping) {
        follow_power_setting();
        return;
    }
    // The lock action comes first, since releasing the delay lets the system go on to sleep. When
    // volumes are closed by vmkopen, this call waits until that program ends.
    monitor_.system_sleeping();
    login_.release_sleep_delay();
}

void C_MONITOR_WINDOW::handle_post(uint32_t message, uint64_t wparam, int64_t) {
    switch (message) {
    case WM_VMKMON_QUIT:
        // Set before quit(), which in Qt 6 asks the windows to close and gives up when one
        // refuses; closeEvent would otherwise ignore the request and merely hide the window.
        quitting_ = true;
        // Deleted outright, because the dialog ignores a close it did not start itself.
        if (suspended_) delete suspended_.data();
        QApplication::quit();
        break;
    case WM_VMKMON_SHOW:
        showNormal();
        raise();
        activateWindow();
        break;
    case WM_VMKMON_LOCKDOWN:
        monitor_.lockdown_request(wparam);
        break;
    default:
        break;
    }
}

void C_MONITOR_WINDOW::open_suspended_dialog() {
    // suspended_ is a QPointer and turns null when the dialog deletes itself, so a finished dialog
    // does not block the next one.
    if (suspended_) return;
    // Constructing the dialog is what locks the volumes; the calls after it just bring it to the
    // front.
    suspended_ = new C_SUSPENDED_DIALOG(hooks_.start_vmkopen);
    suspended_->show();
    suspended_->raise();
    suspended_->activateWindow();
}

void C_MONITOR_WINDOW::load_into_controls() {
    const S_WATCH_SETTINGS& s = monitor_.settings;
    lock_on_power_->setChecked(s.lock_on_power != 0);
    lock_on_idle_->setChecked(s.lock_on_idle != 0);
    // The first choice not below the stored value; above the last, none.
    int index = -1;
    // If the list held 5, 10 and 15, a stored 7 would select 10, and a stored 60 would leave the
    // box with no selection.
    for (int i = 0; i < static_cast<int>(std::size(IDLE_TIME_CHOICES)); ++i)
        if (IDLE_TIME_CHOICES[i] >= s.idle_time) {
            index = i;
            break;
        }
    minutes_->setCurrentIndex(index);
    force_unmap_->setChecked(s.force_unmap != 0);
    suspend_->setChecked(s.force_unmap == 0);
}

void C_MONITOR_WINDOW::save_from_controls() {
    S_WATCH_SETTINGS& s = monitor_.settings;
    s.lock_on_power = lock_on_power_->isChecked() ? 1 : 0;
    s.lock_on_idle = lock_on_idle_->isChecked() ? 1 : 0;
    // Nothing chosen (a stored value above the list) keeps the stored value.
    if (minutes_->currentIndex() >= 0) s.idle_time = minutes_->currentData().toUInt();
    s.force_unmap = force_unmap_->isChecked() ? 1 : 0;
    save_watch_settings(s);
    // The power setting may just have changed, so the sleep delay is taken or given up at once and
    // not at the next wake.
    follow_power_setting();
}

// Closing the settings window hides it and the monitor keeps running; the close is accepted once a
// quit post has come in.
void C_MONITOR_WINDOW::closeEvent(QCloseEvent* event) {
    if (quitting_) {
        event->accept();
        return;
    }
    event->ignore();
    hide();
}
