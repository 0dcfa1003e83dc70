// The "Vellumark Access Suspended" dialog: made when access is suspended (making it locks
// every volume), it stays on top until the volumes are unlocked with their passwords (typed
// or read from the security device), closed with "Close All", or none is left open.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

enum : int {
    IDC_SUSPEND_PASSWORD = 1013,
    IDC_SUSPEND_SMARTCARD = 1017,
    IDC_SUSPEND_STATUS = 1021,
    IDC_SUSPEND_RESUME = 1,
    IDC_SUSPEND_CLOSE_ALL = 1022,
};

inline constexpr char SUSPEND_CAPTION[] = "Vellumark Access Suspended";
inline constexpr char DRIVER_CALL_ERROR[] = "Error calling Vellumark driver, you may\nneed to restart your computer.";

class C_SUSPENDED_DIALOG : public QDialog {
public:
    using START_VMKOPEN = std::function<void(const char* command_line, bool wait)>;
    // Locks every volume.
    explicit C_SUSPENDED_DIALOG(START_VMKOPEN start_vmkopen);

    // The buttons' actions.
    void resume();
    void read_from_device();
    void close_all();
    // The monitor's refresh request: closes the dialog when no volume is open any more.
    void refresh();

    QString status_text() const;
    QLineEdit* password_box() const { return password_; }
    // Tests: the time of the status text's return to the count (ms).
    static void set_status_pause(int milliseconds);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override {}

private:
    void show_count();
    void finish();
    bool unlock(const char* password, int* still_locked);

    START_VMKOPEN start_vmkopen_;
    QLabel* status_ = nullptr;
    QLineEdit* password_ = nullptr;
    bool finishing_ = false;
};

// The resume sound, at most once a second and only when the agent's MapDlgSound is on.
void play_resume_sound();
