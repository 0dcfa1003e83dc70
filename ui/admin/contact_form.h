// The "Password Reset Request" form: who asks for the reset, and which administrator to
// notify. Send checks the two required fields.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;

enum : int {
    IDC_CONTACT_ADMIN_EMAIL = 1020,
    IDC_CONTACT_NAME = 1021,
    IDC_CONTACT_EMAIL = 1022,
    IDC_CONTACT_PHONE = 1023,
    IDC_CONTACT_COMMENT = 1024,
    IDC_CONTACT_SEND = 1,
    IDC_CONTACT_CANCEL = 2,
};

struct S_CONTACT_RECORD {
    std::string name, email, phone, comment, admin_email;  // 127, 127, 127, 255, 127 bytes at most
};

class C_CONTACT_FORM : public QDialog {
public:
    explicit C_CONTACT_FORM(QWidget* owner);
    // 1 sent (the record filled), 2 cancelled.
    int run(S_CONTACT_RECORD* record);
    // Send as the button does.
    void send();
    const S_CONTACT_RECORD& record() const { return record_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit *name_, *email_, *phone_, *comment_, *admin_email_;
    S_CONTACT_RECORD record_;
};
