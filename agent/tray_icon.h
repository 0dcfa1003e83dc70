// The agent's icon in the notification area: added when the agent starts, put back when
// the notification area is rebuilt (a new status-notifier host, a changed work area)
// unless it was taken away on purpose, and its clicks turned into commands for the
// agent's command window: the right button opens menu 102 with "Open Primary" as its
// default (bold) item, a double click opens the primary volume, a single click does
// nothing. Where the notification area reports no double clicks (the status-notifier
// protocol sends one activation), that activation stands for the double click.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QMenu;

inline constexpr int TRAY_TIP_LIMIT = 64;

// What shows the icon: the desktop's notification area, or a test's recorder.
class C_TRAY_BACKEND {
public:
    virtual ~C_TRAY_BACKEND() = default;
    // A notification area is there.
    virtual bool supported() const = 0;
    // Shows the icon with its tip and menu; true when the notification area holds it.
    virtual bool add(const QIcon& icon, const QString& tip, QMenu* menu) = 0;
    virtual bool remove() = 0;

    // Mouse messages on the icon (WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONUP).
    std::function<void(uint32_t mouse_message)> on_mouse;
    // The notification area was rebuilt or the work area changed.
    std::function<void()> on_area_rebuilt;
};

// The desktop's notification area through QSystemTrayIcon. It shows the menu on the right
// button itself, so it reports no right button.
std::unique_ptr<C_TRAY_BACKEND> make_system_tray_backend();

class C_TRAY_ICON {
public:
    // Without a backend the desktop's notification area is used.
    explicit C_TRAY_ICON(std::unique_ptr<C_TRAY_BACKEND> backend = {});
    virtual ~C_TRAY_ICON();
    C_TRAY_ICON(const C_TRAY_ICON&) = delete;
    C_TRAY_ICON& operator=(const C_TRAY_ICON&) = delete;

    // False without a notification area; otherwise builds the menu for the owner, adds the
    // icon and answers whether that worked. The tip is cut to 64 characters.
    bool create(QObject* owner, uint32_t callback_message, const std::string& tip, const QIcon& icon,
                unsigned menu_id);
    void remove();
    void readd();
    // 0 for another icon's id or without an owner, else 1.
    virtual int on_notify(unsigned icon_id, uint32_t mouse_message);
    // Called before the menu shows; does nothing here.
    virtual void customize_menu(QMenu* menu);

    bool enabled() const { return enabled_; }
    bool visible() const { return visible_; }
    bool removed() const { return removed_; }
    const QString& tip() const { return tip_; }
    unsigned icon_id() const { return icon_id_; }
    QMenu* menu() const { return menu_.get(); }

private:
    std::unique_ptr<C_TRAY_BACKEND> backend_;
    std::unique_ptr<QMenu> menu_;
    QObject* owner_ = nullptr;
    QIcon icon_;
    QString tip_;
    unsigned icon_id_ = 0;
    uint32_t callback_message_ = 0;
    bool enabled_ = false;
    bool visible_ = false;
    bool removed_ = false;
};

// The agent's icon, as the notification area and the shown command window show it.
QIcon agent_icon();

// The tip as the icon keeps it: at most 64 characters.
QString tray_tip(const std::string& text);
