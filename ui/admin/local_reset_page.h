// "Local Reset": the administrator types the administrator's password (or the card gives
// the administrator's key) and a new password for the volume.
#pragma once

#include "ui/admin/admin_page.h"

class QCheckBox;
class QLineEdit;

enum : int {
    IDC_ADMIN_PLAIN_PASSWORD = 11600,
    IDC_ADMIN_MASKED_PASSWORD = 11601,
    IDC_ADMIN_HIDE_TYPING = 10802,
    IDC_ADMIN_NEW_PASSWORD = 11400,
    IDC_ADMIN_RETYPE = 10304,
};

class C_LOCAL_RESET_PAGE : public C_ADMIN_PAGE {
public:
    C_LOCAL_RESET_PAGE(S_ADMIN_STATE& state, QWidget* parent);
    QString title() const override { return "Local Reset"; }
    unsigned help_topic() const override { return 1751; }
    bool apply() override;

protected:
    void start() override { device_step(); }

private:
    // The card's administrator key when the card has it and the service knows it, else the
    // administrator's password as the security device keeps it.
    void device_step();
    void hide_typing_toggled();
    QLineEdit* visible_admin_edit() const;

    QLineEdit* plain_ = nullptr;
    QLineEdit* masked_ = nullptr;
    QCheckBox* hide_ = nullptr;
    QLineEdit* new_password_ = nullptr;
    QLineEdit* retype_ = nullptr;
};

// The device entry that keeps the administrator's password of a volume without a group.
inline constexpr char k_default_admin_entry[] = "MHIVJHQG";
