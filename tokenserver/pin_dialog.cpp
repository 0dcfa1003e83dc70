#include "tokenserver/pin_dialog.h"

#include <openssl/crypto.h>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "engine/devices/token_result.h"
#include "platform/desktop/resource_file.h"
#include "tokenserver/module_call.h"
#include "tokenserver/pin_remote.h"
#include "tokenserver/vcard/vcard_provider.h"

namespace {

constexpr int LOGO_WIDTH = 313;
constexpr int LOGO_HEIGHT = 83;
constexpr int REFRESH_MS = 4000;
constexpr int WRONG_PIN_PAUSE_MS = 1000;
constexpr int PIN_LIMIT = 256;
constexpr int ERROR_TEXT_LIMIT = 199;
constexpr int EDGE = 10;
constexpr char BITMAP_TYPE[] = "#2";

// The layout is drawn in dialog units of an 8-point font: 4 horizontal units are 6
// pixels, 8 vertical units 13.
QRect units(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

C_PIN_DIALOG* g_current = nullptr;

// The dialog being asked in (here or on another display), and the calls that wait for its
// outcome instead of showing a second one.
struct S_ASKING {
    bool busy = false;
    int result = TOKEN_CANCELLED;
    std::string pin;
    std::vector<QEventLoop*> waiters;
};
S_ASKING g_asking;
std::function<void()> g_ended_hook;

void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The outcome is kept before the asking ends, so the calls waiting for it find it.
void asking_ended(int result, const std::string& pin) {
    g_asking.busy = false;
    g_asking.result = result;
    wipe(g_asking.pin);
    if (result == TOKEN_SUCCESS) g_asking.pin = pin;
    for (QEventLoop* waiter : g_asking.waiters) waiter->quit();
    // What waits for the dialog's end acts once the answers above have gone out.
    if (g_ended_hook) QTimer::singleShot(0, QCoreApplication::instance(), [] { if (g_ended_hook) g_ended_hook(); });
}

// The bitmap of that id from the resources carried in the file; null when there is none.
QImage logo_image(const std::string& file, int id) {
    ResourceFile resources;
    if (file.empty() || resources.open(file) != 0) return QImage();
    const RESOURCE_ENTRY* entry = resources.find(BITMAP_TYPE, resource_id(static_cast<unsigned>(id)));
    std::vector<uint8_t> bytes;
    if (!entry || resources.read(*entry, &bytes) != 0) return QImage();
    QImage image;
    image.loadFromData(bytes.data(), static_cast<int>(bytes.size()));
    return image;
}

// Whether this process's own display is the one the client named.
bool shows_here(const S_CLIENT_DISPLAY& asked) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    if (asked.empty()) return true;
    const QString platform = QGuiApplication::platformName();
    const char* own_x11 = std::getenv("DISPLAY");
    const char* own_wayland = std::getenv("WAYLAND_DISPLAY");
    if (platform == "xcb") return own_x11 && asked.x11 == own_x11;
    if (platform.startsWith("wayland"))
        return asked.wayland == (own_wayland && *own_wayland ? own_wayland : "wayland-0");
    return false;
}

}  // namespace

// ---- the token side ----

C_PIN_TOKEN::S_STATUS pin_token_status(C_TOKEN_SERVER& server, std::string* automatic_pin) {
    C_PIN_TOKEN::S_STATUS status;
    try {
        if (!server.has_session()) {
            const int result = server.open_session();
            if (result != TOKEN_SUCCESS) {
                status.text = result == TOKEN_DEVICE_NOT_PRESENT ? QString("Please insert smartcard.")
                                                                 : QString(token_result_text(result));
                return status;
            }
        }
        CK_TOKEN_INFO info{};
        const CK_RV rv = module_call(server.functions()->C_GetTokenInfo, server.slot(), &info);
        if (rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR) return status;
        if (rv != CKR_OK) {
            status.login_enabled = true;
            return status;
        }
        if (!(info.flags & CKF_USER_PIN_INITIALIZED)) {
            status.text = "Uninitialized token.";
            return status;
        }
        status.text = QString::fromUtf8(reinterpret_cast<const char*>(info.label), sizeof info.label);
        status.login_enabled = true;
        if (server.built_in()) {
            // The card's PIN file logs in without the user.
            std::string automatic = provider_auto_pin();
            if (!automatic.empty() && server.login_with_pin(automatic) == TOKEN_SUCCESS) {
                status.logged_in = true;
                wipe(*automatic_pin);
                *automatic_pin = automatic;
            }
            wipe(automatic);
        }
    } catch (...) {
        status = C_PIN_TOKEN::S_STATUS{};
        status.text = "Token error.";
    }
    return status;
}

C_SERVER_PIN_TOKEN::~C_SERVER_PIN_TOKEN() { wipe(pin_); }

C_PIN_TOKEN::S_STATUS C_SERVER_PIN_TOKEN::check() { return pin_token_status(server_, &pin_); }

int C_SERVER_PIN_TOKEN::try_pin(const std::string& pin) {
    const int result = server_.login_with_pin(pin);
    if (result == TOKEN_SUCCESS) {
        wipe(pin_);
        pin_ = pin;
    }
    return result;
}

QPoint C_SERVER_PIN_TOKEN::saved_position() const {
    const C_TOKEN_SETTINGS& settings = server_.dialog_settings();
    return QPoint(static_cast<int>(std::min<uint32_t>(settings.DialogScreenX, 1u << 20)),
                  static_cast<int>(std::min<uint32_t>(settings.DialogScreenY, 1u << 20)));
}

void C_SERVER_PIN_TOKEN::keep_position(QPoint top_left) {
    C_TOKEN_SETTINGS& settings = server_.dialog_settings();
    settings.DialogScreenX = static_cast<uint32_t>(std::max(top_left.x(), 0));
    settings.DialogScreenY = static_cast<uint32_t>(std::max(top_left.y(), 0));
    settings.save();
}

// ---- the dialog ----

C_PIN_DIALOG::C_PIN_DIALOG(C_PIN_TOKEN& token) : QDialog(nullptr), token_(token) {
    setObjectName("PinDialog");
    setWindowTitle("Vellumark PIN Login");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    setModal(true);
    setFixedSize(units(0, 0, 225, 141).size());

    picture_ = new QLabel(this);
    picture_->setObjectName("Logo");
    picture_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    picture_->setGeometry(units(7, 7, 212, 52));
    picture_->setAlignment(Qt::AlignCenter);

    auto* text =
        new QLabel("Please insert your Vellumark Smartcard or eToken and enter your private PIN or password.", this);
    text->setWordWrap(true);
    text->setGeometry(units(7, 66, 210, 16));
    // Its two lines in the system's font may need more height than the layout gives them.
    text->resize(text->width(), std::max(text->height(), text->heightForWidth(text->width())));
    auto* pin_label = new QLabel("PIN Code:", this);
    pin_label->setGeometry(units(7, 94, 33, 8));
    pin_ = new QLineEdit(this);
    pin_->setObjectName("Pin");
    pin_->setEchoMode(QLineEdit::Password);
    pin_->setMaxLength(PIN_LIMIT);
    // The label's own font may be wider than the layout's: the field then starts after it.
    QRect field = units(43, 91, 174, 14);
    const int label_right = pin_label->x() + pin_label->sizeHint().width() + 4;
    if (label_right > field.left()) {
        pin_label->resize(pin_label->sizeHint().width(), pin_label->height());
        field.setLeft(label_right);
    }
    pin_->setGeometry(field);
    status_ = new QLabel("No token in slot.", this);
    status_->setObjectName("Status");
    status_->setGeometry(units(7, 123, 95, 8));
    login_ = new QPushButton("&Login", this);
    login_->setObjectName("Login");
    login_->setDefault(true);
    login_->setGeometry(units(112, 120, 50, 14));
    cancel_ = new QPushButton("&Cancel", this);
    cancel_->setObjectName("Cancel");
    cancel_->setGeometry(units(168, 120, 50, 14));
    connect(login_, &QPushButton::clicked, this, &C_PIN_DIALOG::on_login);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::close);

    load_logo();
    place();
    status_->clear();
    login_->setEnabled(true);
    ticker_ = new QTimer(this);
    connect(ticker_, &QTimer::timeout, this, &C_PIN_DIALOG::refresh);
    ticker_->start(REFRESH_MS);
    QTimer::singleShot(0, this, &C_PIN_DIALOG::refresh);
    g_current = this;
}

C_PIN_DIALOG::~C_PIN_DIALOG() {
    ticker_->stop();
    save_position();
    if (g_current == this) g_current = nullptr;
    wipe(typed_);
}

C_PIN_DIALOG* C_PIN_DIALOG::current() { return g_current; }

void C_PIN_DIALOG::load_logo() {
    const QImage image = logo_image(token_.logo_path(), token_.logo_id());
    if (image.isNull()) return;
    // The logo fills the area inside the picture's frame, scaled smoothly when that area is
    // not the logo's own size.
    const QRect area = units(3, 3, 210, 51);
    double fx = double(area.width()) / LOGO_WIDTH;
    double fy = double(area.height()) / LOGO_HEIGHT;
    if (area.height() == 0) {
        fx = logicalDpiX() / 96.0;
        fy = logicalDpiY() / 96.0;
    }
    if (int(100 * fx) != 100)
        logo_ = QPixmap::fromImage(
            image.scaled(int(LOGO_WIDTH * fx), int(LOGO_HEIGHT * fy), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    else
        logo_ = QPixmap::fromImage(image);
    picture_->setPixmap(logo_);
}

// At the position kept in the settings, pulled back onto the screen and at least 10 pixels
// from its left and top edges.
void C_PIN_DIALOG::place() {
    const QPoint saved = token_.saved_position();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect room = screen ? screen->geometry() : QRect(0, 0, 800, 600);
    const int right = std::max(room.width() - width(), 0);
    const int bottom = std::max(room.height() - height(), 0);
    const int x = std::max(std::min(saved.x(), right), EDGE);
    const int y = std::max(std::min(saved.y(), bottom), EDGE);
    move(room.x() + x, room.y() + y);
}

void C_PIN_DIALOG::save_position() {
    if (position_saved_) return;
    position_saved_ = true;
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
    token_.keep_position(pos() - origin);
}

QString C_PIN_DIALOG::status_text() const { return status_->text(); }
bool C_PIN_DIALOG::login_enabled() const { return login_->isEnabled(); }

void C_PIN_DIALOG::slot_event() {
    state_ = IDLE;
    refresh();
}

void C_PIN_DIALOG::refresh() {
    switch (state_) {
        case CHECKING:
        case DONE:
            status_->clear();
            login_->setEnabled(false);
            break;
        case ERROR_SHOWN:
            status_->setText(error_text_);
            login_->setEnabled(true);
            break;
        case IDLE:
            check_token();
            break;
    }
    // A wrong PIN keeps Login off for a moment, so a held key does not hammer the token.
    if (pausing_) login_->setEnabled(false);
    // Typing again after an error brings the token's state back at the next tick.
    if (state_ == ERROR_SHOWN && !pin_->text().isEmpty()) state_ = IDLE;
}

void C_PIN_DIALOG::check_token() {
    const C_PIN_TOKEN::S_STATUS status = token_.check();
    status_->setText(status.text);
    login_->setEnabled(status.login_enabled);
    if (status.logged_in && state_ != DONE) {
        state_ = DONE;
        done(TOKEN_SUCCESS);
    }
}

void C_PIN_DIALOG::on_login() {
    if (state_ == DONE || pausing_) return;
    wipe(typed_);
    QByteArray text = pin_->text().toUtf8();
    typed_.assign(text.constData(), size_t(text.size()));
    OPENSSL_cleanse(text.data(), size_t(text.size()));
    state_ = CHECKING;
    login_->setEnabled(false);
    status_->clear();
    const int result = token_.try_pin(typed_);
    wipe(typed_);
    if (result == TOKEN_SUCCESS) {
        state_ = DONE;
        done(TOKEN_SUCCESS);
        return;
    }
    state_ = ERROR_SHOWN;
    error_text_ = QString(token_result_text(result)).left(ERROR_TEXT_LIMIT);
    pin_->clear();
    pin_->setFocus();
    // The pause runs on the event loop, so the dialog keeps painting meanwhile.
    pausing_ = true;
    refresh();
    QTimer::singleShot(WRONG_PIN_PAUSE_MS, this, [this] {
        pausing_ = false;
        refresh();
    });
}

void C_PIN_DIALOG::reject() { close(); }

void C_PIN_DIALOG::closeEvent(QCloseEvent* event) {
    event->accept();
    if (state_ == DONE) return;  // ended already: a close after the end changes nothing
    state_ = DONE;
    save_position();
    done(TOKEN_CANCELLED);
}

int C_PIN_DIALOG::run_here(C_PIN_TOKEN& token, const std::function<void(bool logged_in)>& ended) {
    C_PIN_DIALOG dialog(token);
    // Only a login the dialog saw through is a success: its loop may also end because the
    // process is ending, and that is no login.
    bool logged_in = false;
    connect(&dialog, &QDialog::finished, &dialog, [&](int result) {
        logged_in = result == TOKEN_SUCCESS && dialog.state_ == DONE;
        if (ended) ended(logged_in);
    });
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    dialog.pin_->setFocus();
    dialog.exec();
    return logged_in ? TOKEN_SUCCESS : TOKEN_CANCELLED;
}

int C_PIN_DIALOG::run(C_TOKEN_SERVER& server, std::string* pin) {
    if (g_asking.busy) {
        // A login asked for while the dialog is up waits for that dialog.
        QEventLoop wait;
        g_asking.waiters.push_back(&wait);
        // A loop that cannot run any more (the process is ending) leaves the wait.
        while (g_asking.busy)
            if (wait.exec() < 0) break;
        g_asking.waiters.erase(std::find(g_asking.waiters.begin(), g_asking.waiters.end(), &wait));
        if (g_asking.result == TOKEN_SUCCESS) *pin = g_asking.pin;
        return g_asking.result;
    }
    const S_CLIENT_DISPLAY asked = server.asking_display();
    g_asking.busy = true;
    int result = TOKEN_NO_DISPLAY;
    std::string logged_in_pin;
    // The waiting calls run inside the dialog's loop: they are let go as the dialog ends,
    // before that loop can return.
    if (!shows_here(asked)) result = run_remote_pin_dialog(server, asked, &logged_in_pin, asking_ended);
    // A client's display that does not answer leaves the server's own, when it has one.
    if (result == TOKEN_NO_DISPLAY && shows_here(S_CLIENT_DISPLAY{})) {
        C_SERVER_PIN_TOKEN token(server);
        result = run_here(token, [&token](bool logged_in) {
            asking_ended(logged_in ? TOKEN_SUCCESS : TOKEN_CANCELLED, token.pin());
        });
        logged_in_pin.swap(token.pin());
    }
    if (g_asking.busy) asking_ended(result, logged_in_pin);
    if (result == TOKEN_SUCCESS) *pin = logged_in_pin;
    // Every waiter has its copy by now.
    wipe(logged_in_pin);
    wipe(g_asking.pin);
    return result;
}

void install_pin_dialog(C_TOKEN_SERVER& server) {
    server.set_pin_dialog([](C_TOKEN_SERVER& s, std::string* pin) { return C_PIN_DIALOG::run(s, pin); });
    server.set_slot_event_listener([] {
        if (C_PIN_DIALOG* dialog = C_PIN_DIALOG::current()) dialog->slot_event();
        remote_pin_dialog_slot_event();
    });
}

bool pin_dialog_asking() { return g_asking.busy; }

void set_pin_dialog_ended_hook(std::function<void()> hook) { g_ended_hook = std::move(hook); }
