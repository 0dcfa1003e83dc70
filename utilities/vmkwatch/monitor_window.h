// The activity monitor's window (class "VMKMON" on the instance bus): hidden while the
// monitor runs, shown on request as the settings window. It owns the idle timer, the
// standby watch with its delay lock, the drive watches and the Access Suspended dialog.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "platform/desktop/instance_bus.h"
#include "platform/desktop/login_manager.h"
#include "platform/disks/host_drives.h"
#include "utilities/vmkwatch/activity_monitor.h"
#include "utilities/vmkwatch/suspended_dialog.h"

class QCheckBox;
class QComboBox;
class QRadioButton;

enum : int {
    IDC_LOCK_ON_POWER = 1003,
    IDC_LOCK_ON_IDLE = 1006,
    IDC_IDLE_MINUTES = 1005,
    IDC_FORCE_UNMAP = 1016,
    IDC_SUSPEND_ACCESS = 1019,
    IDC_MONITOR_HELP = 1015,
    IDC_MONITOR_OK = 1,
    IDC_MONITOR_BANNER = 1000,
    IDC_MONITOR_VERSION = 1001,
    IDM_MONITOR_ABOUT = 2000,
};

inline constexpr char MONITOR_CAPTION[] = "Vellumark Activity Monitor";
inline constexpr unsigned MONITOR_HELP_TOPIC = 2400;

class C_MONITOR_WINDOW : public QDialog {
public:
    // run: started with RUN (stays hidden and saves the settings at once).
    C_MONITOR_WINDOW(bool run, S_MONITOR_HOOKS hooks);
    ~C_MONITOR_WINDOW() override;

    // Owns the class on the instance bus; false when another monitor has it.
    bool own_class();
    // Starts the standby and drive watches.
    void start_watches();

    void handle_post(uint32_t message, uint64_t wparam, int64_t lparam);
    C_ACTIVITY_MONITOR& monitor() { return monitor_; }
    C_SUSPENDED_DIALOG* suspended_dialog() const { return suspended_; }
    // The settings in the controls are saved (OK does this and hides the window).
    void save_from_controls();
    void load_into_controls();

    // The login manager's sleep signal.
    void prepare_for_sleep(bool sleeping);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override { hide(); }

private:
    void open_suspended_dialog();
    void follow_power_setting();

    C_ACTIVITY_MONITOR monitor_;
    S_MONITOR_HOOKS hooks_;
    InstanceBus bus_;
    LoginManagerWatch login_;
    HostDriveWatcher host_drives_;
    QTimer tick_;
    QPointer<C_SUSPENDED_DIALOG> suspended_;
    QCheckBox* lock_on_power_ = nullptr;
    QCheckBox* lock_on_idle_ = nullptr;
    QComboBox* minutes_ = nullptr;
    QRadioButton* force_unmap_ = nullptr;
    QRadioButton* suspend_ = nullptr;
    bool quitting_ = false;
};
