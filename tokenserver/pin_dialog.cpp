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
#include <vector>

#include "engine/devices/token_result.h"
#include "platform/desktop/resource_file.h"
#include "tokenserver/vcard/vcard_provider.h"
#include "tokenserver/module_call.h"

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
// The outcome of the dialog that last ended, for a call that waited for it.
int g_last_result = TOKEN_CANCELLED;
std::string g_last_pin;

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

}  // namespace

C_PIN_DIALOG::C_PIN_DIALOG(C_TOKEN_SERVER& server) : QDialog(nullptr), server_(server) {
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
    OPENSSL_cleanse(typed_.data(), typed_.size());
}

C_PIN_DIALOG* C_PIN_DIALOG::current() { return g_current; }

void C_PIN_DIALOG::load_logo() {
    const QImage image = logo_image(server_.logo_path(), server_.logo_id());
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
    const C_TOKEN_SETTINGS& settings = server_.dialog_settings();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect room = screen ? screen->geometry() : QRect(0, 0, 800, 600);
    const int64_t right = std::max<int64_t>(room.width() - width(), 0);
    const int64_t bottom = std::max<int64_t>(room.height() - height(), 0);
    const int64_t x = std::max<int64_t>(std::min<int64_t>(settings.DialogScreenX, right), EDGE);
    const int64_t y = std::max<int64_t>(std::min<int64_t>(settings.DialogScreenY, bottom), EDGE);
    move(room.x() + int(x), room.y() + int(y));
}

void C_PIN_DIALOG::save_position() {
    if (position_saved_) return;
    position_saved_ = true;
    C_TOKEN_SETTINGS& settings = server_.dialog_settings();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
    settings.DialogScreenX = static_cast<uint32_t>(std::max(pos().x() - origin.x(), 0));
    settings.DialogScreenY = static_cast<uint32_t>(std::max(pos().y() - origin.y(), 0));
    settings.save();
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
    try {
        if (!server_.has_session()) {
            const int result = server_.open_session();
            if (result != TOKEN_SUCCESS) {
                status_->setText(result == TOKEN_DEVICE_NOT_PRESENT ? QString("Please insert smartcard.")
                                                                    : QString(token_result_text(result)));
                login_->setEnabled(false);
                return;
            }
        }
        CK_TOKEN_INFO info{};
        const CK_RV rv = module_call(server_.functions()->C_GetTokenInfo, server_.slot(), &info);
        if (rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR) {
            status_->clear();
            login_->setEnabled(false);
            return;
        }
        if (rv != CKR_OK) {
            status_->clear();
            login_->setEnabled(true);
            return;
        }
        if (!(info.flags & CKF_USER_PIN_INITIALIZED)) {
            status_->setText("Uninitialized token.");
            login_->setEnabled(false);
            return;
        }
        status_->setText(QString::fromUtf8(reinterpret_cast<const char*>(info.label), sizeof info.label));
        login_->setEnabled(true);
        if (server_.built_in()) {
            // The card's PIN file logs in without the user.
            std::string automatic = provider_auto_pin();
            if (!automatic.empty() && server_.login_with_pin(automatic) == TOKEN_SUCCESS) {
                OPENSSL_cleanse(typed_.data(), typed_.size());
                typed_ = automatic;
                state_ = DONE;
                done(TOKEN_SUCCESS);
            }
            OPENSSL_cleanse(automatic.data(), automatic.size());
        }
    } catch (...) {
        status_->setText("Token error.");
        login_->setEnabled(false);
    }
}

void C_PIN_DIALOG::on_login() {
    if (state_ == DONE || pausing_) return;
    OPENSSL_cleanse(typed_.data(), typed_.size());
    QByteArray text = pin_->text().toUtf8();
    typed_.assign(text.constData(), size_t(text.size()));
    OPENSSL_cleanse(text.data(), size_t(text.size()));
    state_ = CHECKING;
    login_->setEnabled(false);
    status_->clear();
    const int result = server_.login_with_pin(typed_);
    if (result == TOKEN_SUCCESS) {
        state_ = DONE;
        done(TOKEN_SUCCESS);
        return;
    }
    OPENSSL_cleanse(typed_.data(), typed_.size());
    typed_.clear();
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

// The outcome is kept before the dialog ends, so a call waiting for it finds it.
void C_PIN_DIALOG::done(int result) {
    OPENSSL_cleanse(g_last_pin.data(), g_last_pin.size());
    g_last_pin.clear();
    g_last_result = result == TOKEN_SUCCESS ? TOKEN_SUCCESS : TOKEN_CANCELLED;
    if (g_last_result == TOKEN_SUCCESS) g_last_pin = typed_;
    QDialog::done(result);
}

void C_PIN_DIALOG::closeEvent(QCloseEvent* event) {
    if (result() == TOKEN_SUCCESS && state_ == DONE) {
        event->accept();
        return;
    }
    state_ = DONE;
    save_position();
    event->accept();
    done(TOKEN_CANCELLED);
}

int C_PIN_DIALOG::run(C_TOKEN_SERVER& server, std::string* pin) {
    if (C_PIN_DIALOG* open = g_current) {
        // A login asked for while the dialog is up waits for that dialog.
        QPointer<C_PIN_DIALOG> watched(open);
        QEventLoop wait;
        connect(open, &QDialog::finished, &wait, &QEventLoop::quit);
        if (watched && watched->isVisible()) wait.exec();
        if (g_last_result == TOKEN_SUCCESS) *pin = g_last_pin;
        return g_last_result;
    }
    int result = TOKEN_CANCELLED;
    {
        C_PIN_DIALOG dialog(server);
        dialog.show();
        dialog.raise();
        dialog.activateWindow();
        dialog.pin_->setFocus();
        result = dialog.exec() == TOKEN_SUCCESS ? TOKEN_SUCCESS : TOKEN_CANCELLED;
        if (result == TOKEN_SUCCESS) *pin = dialog.typed_;
        // Every waiter has its copy by now.
        OPENSSL_cleanse(g_last_pin.data(), g_last_pin.size());
        g_last_pin.clear();
    }
    return result;
}

void install_pin_dialog(C_TOKEN_SERVER& server) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    server.set_pin_dialog([](C_TOKEN_SERVER& s, std::string* pin) { return C_PIN_DIALOG::run(s, pin); });
    server.set_slot_event_listener([] {
        if (C_PIN_DIALOG* dialog = C_PIN_DIALOG::current()) dialog->slot_event();
    });
}
