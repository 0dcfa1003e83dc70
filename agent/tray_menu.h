// The icon's menu (menu 102): its items with their command ids as object names. Choosing
// an item posts WM_COMMAND with its id to the owner; opening the menu sends the owner
// WM_INITMENUPOPUP with the menu, so the owner prepares it before it shows.
#pragma once

#include <QMenu>
#include <QObject>

#include <cstdint>

// The menu's items in order; the first is the default item.
struct S_TRAY_MENU_ITEM {
    unsigned id;  // 0: a separator
    const char* text;
};
extern const S_TRAY_MENU_ITEM k_tray_menu_items[];
extern const size_t k_tray_menu_item_count;

// Fills an empty menu with the items of menu 102 for the owner.
void fill_tray_menu(QMenu* menu, QObject* owner);

// The item with that command id (searching submenus too), or null.
QAction* menu_item(QMenu* menu, unsigned id);
// The menu's pointer as the WM_INITMENUPOPUP word, and back.
uint64_t menu_word(QMenu* menu);
QMenu* menu_from_word(uint64_t word);
