// The "Change Settings" dialog of vmkinfo: the adjustable settings of an unlocked header
// (description, password lengths and expiry, automatic resizing), written back on OK.
// Controls carry their ids as object names.
#pragma once

#include <QDialog>

class C_HEADER;
class QCheckBox;
class QComboBox;
class QLineEdit;

enum : int {
    IDD_SETTINGS = 1191,
    IDC_SETTINGS_DESCRIPTION = 11910,
    IDC_SETTINGS_MIN_LENGTH = 11911,
    IDC_SETTINGS_MAX_LENGTH = 11912,
    IDC_SETTINGS_EXPIRES = 11913,
    IDC_SETTINGS_CHANGE_DAYS = 11914,
    IDC_SETTINGS_GRACE_DAYS = 11915,
    IDC_SETTINGS_EXPAND = 11916,
    IDC_SETTINGS_SHRINK = 11917,
    IDC_SETTINGS_NOTIFY = 11918,
    IDC_SETTINGS_OK = 1,
    IDC_SETTINGS_CANCEL = 2,
};

constexpr char SETTINGS_CAPTION[] = "Change Settings";
// The days a newly ticked expiry starts with.
constexpr unsigned SETTINGS_DEFAULT_CHANGE_DAYS = 30;

class C_SETTINGS_DIALOG : public QDialog {
public:
    // header: unlocked and opened for writing, or null (the dialog then ends at once).
    C_SETTINGS_DIALOG(QWidget* owner, C_HEADER* header);
    // 1 after OK, 0 after Cancel or without a header.
    int run();
    // OK as the button does: the settings go to the header and are written.
    void press_ok();

private:
    void length_typed(QLineEdit* box);
    void length_finished(bool minimum);
    void expires_toggled(bool on);

    C_HEADER* header_;
    QLineEdit* description_ = nullptr;
    QLineEdit* min_length_ = nullptr;
    QLineEdit* max_length_ = nullptr;
    QCheckBox* expires_ = nullptr;
    QLineEdit* change_days_ = nullptr;
    QLineEdit* grace_days_ = nullptr;
    QComboBox* expand_ = nullptr;
    QComboBox* shrink_ = nullptr;
    QCheckBox* notify_ = nullptr;
};
