// The virtual smart card dialogs of the Virtual Smartcard page: one makes a drive (a USB
// flash drive, typically) into a virtual smart card by writing a new card file at its
// root, the other changes the password of a card file through the token server. Drives
// are listed by mount point, "/" first; both lists follow drives arriving and leaving.
#pragma once

#include <QPointer>

#include <string>
#include <vector>

#include "agent/password_dialogs.h"

class C_COMMAND_WINDOW;
class C_SECURITY_DEVICE;
class QComboBox;
class QLabel;
class QLineEdit;
class QCheckBox;
class QDialogButtonBox;

inline constexpr char CARD_CREATED_TEXT[] = "Your virtual smartcard has been successfully created.";

// "/" and the host's removable drives, in mount-point order.
std::vector<std::string> card_drive_list();
// The card file of a drive: <mount point>/Vellumark/Vellumark.smart.
std::string card_file_of(const std::string& mount_point);
// The PIN dialog's message for the token server's result of a password change.
const char* card_password_result_text(int result);

// The drive list the two dialogs share, with the device-change handling.
class C_CARD_DRIVE_DIALOG : public C_RANDOM_FEEDING_DIALOG {
public:
    C_CARD_DRIVE_DIALOG(QWidget* owner, C_COMMAND_WINDOW* window);
    ~C_CARD_DRIVE_DIALOG() override;
    std::string chosen_drive() const;

protected:
    bool event(QEvent* event) override;
    void refill();
    void refill(std::vector<std::string> drives);
    virtual void show_drive_information() = 0;

    std::string default_drive_;
    QComboBox* drives_;

private:
    void drives_changed();

    QPointer<C_COMMAND_WINDOW> window_;
    std::vector<std::string> listed_;
};

class C_CARD_CREATION_DIALOG : public C_CARD_DRIVE_DIALOG {
public:
    C_CARD_CREATION_DIALOG(QWidget* owner, C_SECURITY_DEVICE* device, C_COMMAND_WINDOW* window, int min_length);
    ~C_CARD_CREATION_DIALOG() override;
    void accept() override;
    // The serial text of the chosen drive's USB disk (empty when it has none to bind to).
    const std::string& drive_serial() const { return serial_; }

protected:
    void show_drive_information() override;

private:
    void seed_from_surroundings();
    int create_card(const std::string& drive, const char* password, const std::string& label,
                    const std::string& serial);

    C_SECURITY_DEVICE* device_;
    int min_length_;
    std::string serial_;
    QLineEdit *label_, *first_, *second_;
    QLabel *info_, *serial_text_;
    QCheckBox* bind_;
};

class C_CARD_PIN_DIALOG : public C_CARD_DRIVE_DIALOG {
public:
    C_CARD_PIN_DIALOG(QWidget* owner, C_SECURITY_DEVICE* device, C_COMMAND_WINDOW* window, int min_length);
    ~C_CARD_PIN_DIALOG() override;
    void accept() override;

protected:
    void show_drive_information() override;

private:
    C_SECURITY_DEVICE* device_;
    int min_length_;
    QLineEdit *old_, *first_, *second_;
    QLabel* label_;
    QDialogButtonBox* buttons_;
};

// Run the dialogs modally: true when they ended with OK.
bool run_card_creation(QWidget* owner, C_SECURITY_DEVICE* device, C_COMMAND_WINDOW* window);
bool run_card_pin_change(QWidget* owner, C_SECURITY_DEVICE* device, C_COMMAND_WINDOW* window);
