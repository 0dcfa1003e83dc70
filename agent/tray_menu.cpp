/*
 * Builds the icon's menu from a constant table and connects it to the owner by window messages.
 * Each item's command id is stored as its action's object name, which menu_item later searches
 * for. A choice is posted to the owner, whereas the opening of the menu is sent and handled on the
 * spot.
 */
#include "agent/tray_menu.h"

#include <QCoreApplication>

#include "agent/agent_messages.h"
#include "agent/window_list.h"

const S_TRAY_MENU_ITEM k_tray_menu_items[] = {
    {ID_TRAY_OPEN_PRIMARY, "Open Primary"},
    {ID_TRAY_OPEN_VOLUME, "Open Volume..."},
    {ID_TRAY_CLOSE_VOLUME, "Close Volume..."},
    {ID_TRAY_CLOSE_ALL, "Close All"},
    {0, nullptr},
    {ID_TRAY_EXPLORE, "Explore Files"},
    {ID_TRAY_NAVIGATOR, "Vellumark Navigator"},
    {ID_TRAY_SUSPEND, "Suspend Access..."},
    {0, nullptr},
    {ID_TRAY_OPTIONS, "Tools && Options..."},
    {0, nullptr},
    {ID_TRAY_EXIT, "Exit"},
};
// Counted here because the header declares the array without its size.
const size_t k_tray_menu_item_count = sizeof k_tray_menu_items / sizeof k_tray_menu_items[0];

void fill_tray_menu(QMenu* menu, QObject* owner) {
    menu->setObjectName(QString::number(ID_TRAY_MENU));
    for (const S_TRAY_MENU_ITEM& item : k_tray_menu_items) {
        if (!item.id) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromUtf8(item.text));
        action->setObjectName(QString::number(item.id));
        if (item.id == ID_TRAY_EXPLORE) continue;  // a submenu, filled when the menu opens
        const unsigned id = item.id;
        // The owner is the context object, so the connection ends with it and the captured pointer
        // is not used afterwards.
        QObject::connect(action, &QAction::triggered, owner,
                         [owner, id] { post_window_message(owner, WM_COMMAND_MESSAGE, id, 0); });
    }
    menu->setDefaultAction(menu->actions().value(0));
    QObject::connect(menu, &QMenu::aboutToShow, owner, [menu, owner] {
        C_WINDOW_MESSAGE init(WM_INITMENUPOPUP_MESSAGE, menu_word(menu), 0);
        // sendEvent returns after the owner has handled the message, so its changes are in place
        // when the menu appears; a posted event would come too late.
        QCoreApplication::sendEvent(owner, &init);
    });
}

QAction* menu_item(QMenu* menu, unsigned id) {
    if (!menu) return nullptr;
    const QString name = QString::number(id);
    for (QAction* action : menu->actions()) {
        if (action->objectName() == name) return action;
        // Submenus are searched depth first, and the first match in menu order wins.
        if (QAction* inner = action->menu() ? menu_item(action->menu(), id) : nullptr) return inner;
    }
    return nullptr;
}

// The word is the bare address, valid just as long as the menu lives.
uint64_t menu_word(QMenu* menu) { return reinterpret_cast<uintptr_t>(menu); }
QMenu* menu_from_word(uint64_t word) { return reinterpret_cast<QMenu*>(static_cast<uintptr_t>(word)); }
