// The one-page sheet of vmkopen: Open or Close, the volume, the drive and the password.
// Controls carry their ids as object names.
#pragma once

#include <QDialog>
#include <QTimer>
#include <string>

#include "engine/common/result_codes.h"
#include "platform/desktop/instance_bus.h"
#include "utilities/vmkopen/open_options.h"

class C_DRIVER;
class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QCheckBox;

enum : int {
    IDC_OPEN_RADIO = 2000,
    IDC_CLOSE_RADIO = 2001,
    IDC_OPEN_AS_LABEL = 2002,
    IDC_FOLDER_LABEL = 2003,
    IDC_PASSWORD_LABEL = 2004,
    IDC_DRIVE_LIST = 2005,
    IDC_VOLUME_LIST = 2006,
    IDC_PASSWORD = 2007,
    IDC_CHANGE = 2008,
    IDC_DRIVE_LABEL = 2009,
    IDC_TITLE = 2010,
    IDC_NONE_OPEN = 2011,
    IDC_BROWSE = 2013,
    IDC_FOLDER = 2014,
    IDC_READ_ONLY = 2023,
    IDC_SHORTCUT = 2024,
    IDC_SUBTITLE = 2025,
    IDC_PATH_TEXT = 2026,
    IDC_BANNER = 1003,
    IDC_VOLUME_LABEL = 12006,
    IDC_VOLUME_STATUS = 10807,
    IDC_FINISH = 3025,
    IDC_CANCEL = 2,
    IDC_HELP = 9,
    IDC_VERSION = 3100,
    IDM_ABOUT = 27000,
};

class C_OPEN_SHEET : public QDialog {
public:
    C_OPEN_SHEET(S_OPEN_OPTIONS& options, C_DRIVER& driver, unsigned long caller_window);
    // The sheet's result: 2 when cancelled, 0 after a success, else the failing code.
    int run();
    // Finish as the button does (tests and GO).
    void finish();

    bool ready() const { return ready_; }
    // A drive arrived or left (the words of a device-change broadcast).
    void device_changed(uint64_t event, int64_t unit_mask);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void set_mode(int open_mode);
    void fill_drives();
    void check_ready();
    void volume_chosen();
    void browse();
    void change_password();
    void create_shortcut();
    void tick();
    std::string drive_text() const;

    S_OPEN_OPTIONS& options_;
    C_DRIVER& driver_;
    unsigned long caller_window_;
    QRadioButton* open_radio_ = nullptr;
    QRadioButton* close_radio_ = nullptr;
    QComboBox* drives_ = nullptr;
    QComboBox* volumes_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* read_only_ = nullptr;
    QPushButton* finish_ = nullptr;
    QLabel* path_text_ = nullptr;
    QLabel* none_open_ = nullptr;
    QTimer timer_;
    int countdown_ = 0;
    bool ready_ = false;
    bool shown_once_ = false;
    int open_count_ = 0;
    InstanceBus bus_;
};

// Runs the sheet for the options (go honoured).
VOLUME_ERROR run_open_sheet(S_OPEN_OPTIONS& options, C_DRIVER& driver, unsigned long caller_window);
