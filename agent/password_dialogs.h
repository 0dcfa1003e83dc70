// The dialogs of the smart-card pages' password entries and backups: the entry dialog
// (add or edit one entry), the export dialog (protected card file or plain XML) and the
// import dialog, and the Export and Import commands built on them.
#pragma once

#include <QDialog>

#include <string>

#include "engine/devices/password_entries.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class C_SECURITY_DEVICE;

inline constexpr char WRONG_PASSWORD_QUESTION[] =
    "The password is not correct for this volume. To change,\rplease select NO and try again.\r\rSave with "
    "incorrect password?";
inline constexpr char FILE_EXISTS_QUESTION[] = "Warning. A file by this name already exists.\r\rOverwrite existing file?";

class C_ENTRY_DIALOG : public QDialog {
public:
    // Add mode checks the password against the volume file (its full path) before it ends.
    C_ENTRY_DIALOG(QWidget* owner, bool add_mode, bool reveal, const std::string& volume_path,
                   S_PASSWORD_ENTRY& entry);
    ~C_ENTRY_DIALOG() override;
    void accept() override;

private:
    QLineEdit* password_edit() const;

    bool add_mode_;
    bool reveal_;
    std::string volume_path_;
    S_PASSWORD_ENTRY& entry_;
    QLineEdit *file_, *description_, *serial_, *masked_, *plain_;
};

// Feeds the random pool from the dialog's mouse movements and a one-second timer while it
// is open.
class C_RANDOM_FEEDING_DIALOG : public QDialog {
public:
    explicit C_RANDOM_FEEDING_DIALOG(QWidget* owner);
    ~C_RANDOM_FEEDING_DIALOG() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int timer_ = 0;
};

class C_EXPORT_DIALOG : public C_RANDOM_FEEDING_DIALOG {
public:
    // password: the protected choice's password (or empty for XML), size bytes with the zero.
    C_EXPORT_DIALOG(QWidget* owner, int min_length, char* password, size_t size);
    ~C_EXPORT_DIALOG() override;
    void accept() override;
    bool protected_choice() const;

private:
    void update_fields();

    int min_length_;
    char* password_;
    size_t size_;
    QRadioButton *protected_, *xml_;
    QLineEdit *first_, *second_;
};

class C_IMPORT_DIALOG : public QDialog {
public:
    C_IMPORT_DIALOG(QWidget* owner, char* password, size_t size);
    ~C_IMPORT_DIALOG() override;
    void accept() override;
    bool erase_first() const;

private:
    char* password_;
    size_t size_;
    QLineEdit* password_edit_;
    QCheckBox* erase_;
};

// The Export command: the choice, the file, the overwrite question and the export.
// True when an export was carried out.
bool run_export(QWidget* owner, C_SECURITY_DEVICE* device, int min_length);
// The Import command: the file, the password and the import. True when carried out.
bool run_import(QWidget* owner, C_SECURITY_DEVICE* device);
// A save name without a dot in its last part gets the extension.
std::string with_default_extension(const std::string& path, const char* extension);
