/*
 * Keeps an icon in the notification area and turns mouse activity on it into command messages for
 * an owner object. C_TRAY_ICON holds the state and the menu, while a C_TRAY_BACKEND does the
 * showing and reports back through two callbacks that create installs. A click runs from
 * QSystemTrayIcon through on_mouse to on_notify, which posts the first menu item's command on a
 * double click. A changed work area runs through on_area_rebuilt to readd. Nothing is shown, added
 * again or removed until create has found a notification area.
 */
#include "agent/tray_icon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>

#include "agent/agent_messages.h"
#include "agent/tray_menu.h"
#include "agent/window_list.h"

namespace {

// Every connection uses icon_ as its context object, so Qt drops them when that member is
// destroyed and no lambda runs with a dead backend.
class C_SYSTEM_TRAY_BACKEND : public C_TRAY_BACKEND {
public:
    C_SYSTEM_TRAY_BACKEND() {
        QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_, [this](QSystemTrayIcon::ActivationReason r) {
            if (!on_mouse) return;
            // The status-notifier protocol has no double click: its activation stands for one.
            if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger)
                on_mouse(r == QSystemTrayIcon::DoubleClick || !double_clicks() ? WM_LBUTTONDBLCLK_MESSAGE
                                                                                : WM_LBUTTONUP_MESSAGE);
        });
        // A changed work area asks for the icon again; a new notification host is met by
        // the platform itself, which registers the icon with it.
        auto watch = [this](QScreen* screen) {
            QObject::connect(screen, &QScreen::availableGeometryChanged, &icon_, [this] {
                if (on_area_rebuilt) on_area_rebuilt();
            });
        };
        for (QScreen* screen : QGuiApplication::screens()) watch(screen);
        // Screens attached later need the same watch, since the loop above covers just those
        // present at construction.
        QObject::connect(qGuiApp, &QGuiApplication::screenAdded, &icon_, watch);
    }
    bool supported() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    bool add(const QIcon& icon, const QString& tip, QMenu* menu) override {
        icon_.setIcon(icon);
        icon_.setToolTip(tip);
        icon_.setContextMenu(menu);
        icon_.show();
        // show() marks the icon visible even where no notification area exists, so both conditions
        // are asked.
        return icon_.isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
    }
    bool remove() override {
        icon_.hide();
        return true;
    }

private:
    // X11 trays (XEmbed) report double clicks; status-notifier hosts on the bus do not.
    static bool double_clicks() { return QGuiApplication::platformName() == "xcb" && !status_notifier_host(); }
    static bool status_notifier_host();

    QSystemTrayIcon icon_;
};

}  // namespace

bool C_SYSTEM_TRAY_BACKEND::status_notifier_host() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // Without a session bus the interface pointer is null and the answer is false.
    return bus && bus->isServiceRegistered("org.kde.StatusNotifierWatcher").value();
}

std::unique_ptr<C_TRAY_BACKEND> make_system_tray_backend() { return std::make_unique<C_SYSTEM_TRAY_BACKEND>(); }

QString tray_tip(const std::string& text) {
    QString tip = QString::fromStdString(text);
    if (tip.size() > TRAY_TIP_LIMIT) {
        // The limit counts UTF-16 units. If unit 64 is the first half of a surrogate pair, that
        // half goes too and the tip ends at 63 units.
        tip.truncate(TRAY_TIP_LIMIT);
        if (tip.back().isHighSurrogate()) tip.chop(1);
    }
    return tip;
}

C_TRAY_ICON::C_TRAY_ICON(std::unique_ptr<C_TRAY_BACKEND> backend) : backend_(std::move(backend)) {}

C_TRAY_ICON::~C_TRAY_ICON() {
    // Removal comes first, while the backend is still whole; then the callbacks are cleared
    // because they capture this object.
    remove();
    if (backend_) {
        backend_->on_mouse = nullptr;
        backend_->on_area_rebuilt = nullptr;
    }
}

bool C_TRAY_ICON::create(QObject* owner, uint32_t callback_message, const std::string& tip, const QIcon& icon,
                         unsigned menu_id) {
    if (!backend_) backend_ = make_system_tray_backend();
    enabled_ = backend_->supported();
    if (!enabled_) return false;
    owner_ = owner;
    callback_message_ = callback_message;
    icon_ = icon;
    // The menu's id doubles as the icon's id, and the mouse callback below hands it back to
    // on_notify, where it is compared.
    icon_id_ = menu_id;
    tip_ = tray_tip(tip);
    menu_ = std::make_unique<QMenu>();
    // Connected before fill_tray_menu adds its own handler, so customize_menu runs ahead of the
    // owner's WM_INITMENUPOPUP.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { customize_menu(menu_.get()); });
    fill_tray_menu(menu_.get(), owner);
    backend_->on_mouse = [this](uint32_t mouse_message) { on_notify(icon_id_, mouse_message); };
    backend_->on_area_rebuilt = [this] { readd(); };
    visible_ = backend_->add(icon_, tip_, menu_.get());
    return visible_;
}

void C_TRAY_ICON::remove() {
    if (!enabled_ || removed_) return;
    // The flag is set just when the backend succeeds, so a failed removal can be tried again. Once
    // set, it keeps readd from bringing the icon back.
    if (backend_->remove()) {
        removed_ = true;
        visible_ = false;
    }
}

void C_TRAY_ICON::readd() {
    if (removed_ || !enabled_) return;
    visible_ = backend_->add(icon_, tip_, menu_.get());
}

int C_TRAY_ICON::on_notify(unsigned icon_id, uint32_t mouse_message) {
    if (icon_id != icon_id_ || !owner_ || !menu_) return 0;
    if (mouse_message == WM_RBUTTONUP_MESSAGE) {
        // Set again at each opening, in case the menu's first item or its default has changed; an
        // empty menu yields null.
        menu_->setDefaultAction(menu_->actions().value(0));
        menu_->popup(QCursor::pos());
    } else if (mouse_message == WM_LBUTTONDBLCLK_MESSAGE) {
        const QAction* first = menu_->actions().value(0);
        // The object name holds the command id as text, so this posts the same message as choosing
        // the first item.
        if (first) post_window_message(owner_, WM_COMMAND_MESSAGE, first->objectName().toUInt(), 0);
    }
    return 1;
}

void C_TRAY_ICON::customize_menu(QMenu*) {}

QIcon agent_icon() {
    QIcon icon;
    for (int size : {16, 22, 32, 48}) {
        QPixmap picture(size, size);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0x1f, 0x4e, 0x8c));
        p.setPen(Qt::NoPen);
        // The half-pixel inset keeps the square inside the pixmap. At size 16 the side is 15 and
        // the corner radius 3.2.
        p.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size / 5.0, size / 5.0);
        p.setPen(QPen(Qt::white, size / 8.0));
        p.drawLine(QPointF(size * 0.25, size * 0.25), QPointF(size * 0.5, size * 0.75));
        p.drawLine(QPointF(size * 0.5, size * 0.75), QPointF(size * 0.75, size * 0.25));
        icon.addPixmap(picture);
    }
    return icon;
}
