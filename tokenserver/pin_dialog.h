// The dialog the token server shows when a login has no PIN: the device's logo, whether a
// token is inserted, and a PIN field whose PIN is tried at once. It refreshes every 4 s and
// whenever the slot watch asks, and remembers where the user left it.
//
// It shows on the display of the client that asked: in the server's own process when that
// is the server's display, else in a process of its own on the client's display, which
// reaches the token through the server (tokenserver/pin_remote.h).
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <functional>
#include <string>

#include "tokenserver/token_server.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

// What the dialog asks of the token server.
class C_PIN_TOKEN {
public:
    struct S_STATUS {
        QString text;
        bool login_enabled = false;
        bool logged_in = false;  // the card's PIN file logged in: the dialog is done
    };
    virtual ~C_PIN_TOKEN() = default;
    // The token's state for the status line and the Login button.
    virtual S_STATUS check() = 0;
    // Logs in with the PIN: a TokenResult.
    virtual int try_pin(const std::string& pin) = 0;
    virtual std::string logo_path() const = 0;
    virtual int logo_id() const = 0;
    // Where the dialog was left last time, and where it is left now (screen coordinates
    // from the screen's top left corner).
    virtual QPoint saved_position() const = 0;
    virtual void keep_position(QPoint top_left) = 0;
};

// The token check behind the status line, in the server: the token's label, or why Login
// cannot be pressed; with the built-in provider the card's PIN file logs in at once
// (logged_in, and the PIN in *automatic_pin).
C_PIN_TOKEN::S_STATUS pin_token_status(C_TOKEN_SERVER& server, std::string* automatic_pin);

// The server itself as the dialog's token; keeps the PIN that logged in.
class C_SERVER_PIN_TOKEN : public C_PIN_TOKEN {
public:
    explicit C_SERVER_PIN_TOKEN(C_TOKEN_SERVER& server) : server_(server) {}
    ~C_SERVER_PIN_TOKEN() override;
    S_STATUS check() override;
    int try_pin(const std::string& pin) override;
    std::string logo_path() const override { return server_.logo_path(); }
    int logo_id() const override { return server_.logo_id(); }
    QPoint saved_position() const override;
    void keep_position(QPoint top_left) override;
    // The PIN that logged in (typed or automatic); empty when none did.
    std::string& pin() { return pin_; }

private:
    C_TOKEN_SERVER& server_;
    std::string pin_;
};

class C_PIN_DIALOG : public QDialog {
    Q_OBJECT
public:
    enum STATE { IDLE = 0, CHECKING = 1, ERROR_SHOWN = 2, DONE = 3 };

    explicit C_PIN_DIALOG(C_PIN_TOKEN& token);
    ~C_PIN_DIALOG() override;

    // Runs the dialog for a login of the server: TOKEN_SUCCESS with the PIN that logged
    // in, TOKEN_CANCELLED, or TOKEN_NO_DISPLAY when no display can show it. While one is
    // open, a second call waits for it and takes its outcome instead of showing another.
    static int run(C_TOKEN_SERVER& server, std::string* pin);
    // Runs the dialog in this process (its display is there): TOKEN_SUCCESS or
    // TOKEN_CANCELLED. ended hears the outcome as the dialog ends, inside its loop.
    static int run_here(C_PIN_TOKEN& token, const std::function<void(bool logged_in)>& ended);
    // The dialog that is open in this process, if any.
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

private:
    void load_logo();
    void place();
    void check_token();
    void on_login();
    void save_position();

    C_PIN_TOKEN& token_;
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

// Puts the dialog behind the server's logins, and the slot watch's events before it.
void install_pin_dialog(C_TOKEN_SERVER& server);

// Whether a login waits on the PIN dialog (here or on another display).
bool pin_dialog_asking();
// Called, from the event loop, each time the dialog a login waited on has ended.
void set_pin_dialog_ended_hook(std::function<void()> hook);
