// The one-page sheet of vmkrekey: the volume, its old password, the new one twice, the
// new one's strength, and in the window menu the administrator's reset and the header
// repair. Controls carry their ids as object names.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "platform/desktop/instance_bus.h"
#include "ui/admin/admin_sheet_runner.h"
#include "utilities/vmkrekey/rekey_job.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

enum : int {
    IDD_REKEY_PAGE = 1030,
    IDC_REKEY_BROWSE = 10804,
    IDC_REKEY_VOLUME_LIST = 10806,
    IDC_REKEY_FOLDER = 10807,
    IDC_REKEY_STATUS = 10808,
    IDC_REKEY_OLD = 11602,
    IDC_REKEY_NEW = 11400,
    IDC_REKEY_RETYPE = 10304,
    IDC_REKEY_STRENGTH = 1024,
    IDC_REKEY_HINT = 1004,
    IDC_REKEY_FINISH = 3025,
    IDC_REKEY_CANCEL = 2,
    IDC_REKEY_HELP = 9,
    IDC_REKEY_VERSION = 3100,
    IDM_REKEY_MINIMIZE = 26999,
    IDM_REKEY_ABOUT = 27000,
    IDM_REKEY_RESET = 27001,
    IDM_REKEY_REPAIR = 27002,
    IDD_REPAIR = 105,
    IDC_REPAIR_PATH = 10501,
    IDC_REPAIR_WARNING = 10502,
    IDC_REPAIR_CONFIRM = 10503,
    IDC_REPAIR_FILE = 10504,
};

constexpr char REKEY_HINT_WRONG[] = "Incorrect password.";
constexpr char REKEY_CHANGED[] = "Password changed successfully.";
constexpr char REKEY_HINT_MINIMUM[] = "Minimum %d characters.";
constexpr char REKEY_NO_SERIAL[] = "Smartcard was not able to be updated with your new password.";
constexpr char REKEY_UPDATE_QUESTION[] = "Update smartcard with new password?";
constexpr char REKEY_NOT_UPDATED[] = "Smartcard has not been updated with your new password.";
constexpr char REKEY_UPDATED[] = "Your smartcard has been updated with the new password.";
constexpr char REKEY_NO_VOLUME[] = "No volume file selected.";
constexpr char REPAIR_CAPTION[] = "Repair Vellumark Volume";
constexpr char REPAIR_WARNING[] = "WARNING: This is an advanced file recovery procedure!";
constexpr char REPAIR_CONFIRM[] = "You must check this box to confirm your intent to repair this file.";
constexpr char REPAIR_CANNOT_OPEN[] = "Unable to open volume file for reading and writing.";
constexpr char REPAIR_NO_BACKUP[] = "Cannot locate backup header. Repair operation cancelled.";
constexpr char REPAIR_DONE[] = "File header restored. Please check to see that everything works.";
constexpr char REPAIR_FAILED[] = "Unable to restore file header.";

class C_REKEY_SHEET : public QDialog {
public:
    C_REKEY_SHEET(S_REKEY_JOB& job, unsigned long caller_window);
    // 0 after a successful change, else 2.
    int run();
    // Finish as the button does (tests and GO).
    void finish();
    void reset_password();
    void repair_volume();
    // A drive arrived or left (the words of a device-change broadcast).
    void device_changed(uint64_t event, int64_t unit_mask);

    bool ready() const { return ready_; }
    int strength() const { return strength_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void check_ready();
    void volume_changed();
    void update_hint();
    void update_strength();
    void ask_device();
    void update_device(const std::string& new_password);
    void browse();
    std::string selected_volume() const;
    std::string selected_serial() const;

    S_REKEY_JOB& job_;
    unsigned long caller_window_;
    QComboBox* volumes_ = nullptr;
    QLineEdit* old_ = nullptr;
    QLineEdit* new_ = nullptr;
    QLineEdit* retype_ = nullptr;
    QLabel* strength_picture_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* finish_ = nullptr;
    QAction* reset_ = nullptr;
    QAction* repair_ = nullptr;
    std::string filled_serial_;
    int strength_ = -1;
    bool ready_ = false;
    bool shown_once_ = false;
    bool changed_ = false;
    InstanceBus bus_;
};

// The repair dialog for one volume file.
class C_REPAIR_DIALOG : public QDialog {
public:
    C_REPAIR_DIALOG(QWidget* owner, const std::string& volume_file);
    void repair();

private:
    std::string volume_file_;
    QCheckBox* confirm_ = nullptr;
    QPushButton* repair_ = nullptr;
};

// Runs the sheet for the job (go honoured); the job's result is the sheet's.
int run_rekey_sheet(S_REKEY_JOB& job, unsigned long caller_window);
