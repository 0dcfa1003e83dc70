// The dialog the token server shows when a login has no PIN: the device's logo, whether a
// token is inserted, and a PIN field whose PIN is tried at once. It refreshes every 4 s and
// whenever the slot watch asks, and remembers where the user left it.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <string>

#include "tokenserver/token_server.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class C_PIN_DIALOG : public QDialog {
    Q_OBJECT
public:
    enum STATE { IDLE = 0, CHECKING = 1, ERROR_SHOWN = 2, DONE = 3 };

    explicit C_PIN_DIALOG(C_TOKEN_SERVER& server);
    ~C_PIN_DIALOG() override;

    // Runs the dialog: TOKEN_SUCCESS with the PIN that logged in, or TOKEN_CANCELLED. While
    // one is open, a second call waits for it and takes its outcome instead of showing
    // another.
    static int run(C_TOKEN_SERVER& server, std::string* pin);
    // The dialog that is open, if any.
    static C_PIN_DIALOG* current();

    // What the slot watch calls when a token comes or goes: back to idle, checked at once.
    void slot_event();
    // Checks the token and sets the status line and the Login button.
    void refresh();

    STATE state() const { return state_; }
    QString status_text() const;
    bool login_enabled() const;
    const QPixmap& logo() const { return logo_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void done(int result) override;

private:
    void load_logo();
    void place();
    void check_token();
    void on_login();
    void save_position();

    C_TOKEN_SERVER& server_;
    STATE state_ = IDLE;
    QString error_text_;
    std::string typed_;
    bool pausing_ = false;
    bool position_saved_ = false;
    QPixmap logo_;
    QLabel* picture_ = nullptr;
    QLabel* status_ = nullptr;
    QLineEdit* pin_ = nullptr;
    QPushButton* login_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QTimer* ticker_ = nullptr;
};

// Puts the dialog behind the server's logins when a display is there; without one a login
// that needs it answers 1 (cancelled).
void install_pin_dialog(C_TOKEN_SERVER& server);
