// The icon's rules against a notification area that records: tip, adding again after the
// area is rebuilt but not after remove, and what each click does.
#include <gtest/gtest.h>

#include <QMenu>

#include "agent/agent_messages.h"
#include "agent/tests/agent_test_support.h"
#include "agent/tray_menu.h"
#include "ui/tests/ui_test_support.h"

namespace {

// The icon owns its backend, while the recorded state lives in the fixture and is declared first,
// so it outlives both. Tests call the backend's callbacks through tray_ to play the notification
// area and read the outcome in area_ and owner_.
class TrayIcon : public ::testing::Test {
protected:
    void SetUp() override { ensure_test_app(); }
    C_TRAY_ICON* make_icon() {
        auto backend = std::make_unique<C_RECORDING_TRAY>(&area_);
        // Taken before the move: the pointer is only borrowed and is good as long as icon_ keeps
        // the backend.
        tray_ = backend.get();
        icon_ = std::make_unique<C_TRAY_ICON>(std::move(backend));
        return icon_.get();
    }
    C_RECORDING_TRAY::STATE area_;
    C_RECORDING_TRAY* tray_ = nullptr;
    std::unique_ptr<C_TRAY_ICON> icon_;
    C_RECORDING_WINDOW owner_;
};

}  // namespace

// The limit counts UTF-16 units, as QString does, not UTF-8 bytes. 63 letters and a character of
// two units make 65; a cut at 64 would leave half of the pair, so the whole character goes and 63
// remain. 62 letters and three two-byte letters are 65 units, so just the last letter is dropped.
TEST(TrayTip, IsCutTo64Characters) {
    const std::string sixty_three(63, 'v');
    const struct {
        std::string text;
        QString want;
    } cases[] = {
        {"Vellumark", "Vellumark"},
        {std::string(64, 'x'), QString(64, 'x')},
        {std::string(70, 'x'), QString(64, 'x')},
        // A character outside the basic plane is not split in half.
        {sixty_three + "\xF0\x9F\x94\x92" + "z", QString::fromStdString(sixty_three)},
        {std::string(62, 'e') + "\xC3\xA9\xC3\xA9\xC3\xA9", QString(62, 'e') + QString::fromUtf8("\xC3\xA9\xC3\xA9")},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_tip(c.text), c.want) << c.text;
}

TEST_F(TrayIcon, WithoutANotificationAreaCreateFailsAndNothingIsAdded) {
    area_.supported = false;
    C_TRAY_ICON* icon = make_icon();
    EXPECT_FALSE(icon->create(&owner_, WM_TRAY_NOTIFY, "Vellumark", QIcon(), ID_TRAY_MENU));
    EXPECT_FALSE(icon->enabled());
    EXPECT_EQ(area_.adds, 0);
    // After a failed create the callback may not be set, so it is called only if it is there.
    // Rebuild, readd and remove must then all leave the area alone.
    tray_->on_area_rebuilt ? tray_->on_area_rebuilt() : void();
    icon->readd();
    icon->remove();
    EXPECT_EQ(area_.adds + area_.removes, 0);
}

TEST_F(TrayIcon, ComesBackAfterTheAreaIsRebuiltButNotAfterRemove) {
    C_TRAY_ICON* icon = make_icon();
    ASSERT_TRUE(icon->create(&owner_, WM_TRAY_NOTIFY, std::string(80, 't'), QIcon(), ID_TRAY_MENU));
    EXPECT_EQ(area_.adds, 1);
    // create cuts the tip as well: 80 characters went in.
    EXPECT_EQ(area_.tip, QString(64, 't'));
    EXPECT_EQ(icon->icon_id(), ID_TRAY_MENU);
    ASSERT_TRUE(area_.menu);

    // The notification host restarted and lost every icon.
    area_.shown = false;
    tray_->on_area_rebuilt();
    EXPECT_EQ(area_.adds, 2);
    EXPECT_TRUE(area_.shown);
    EXPECT_TRUE(icon->visible());

    // A failed add leaves the icon hidden until the next rebuild.
    area_.accept = false;
    // The refused attempt still counts as an add, the third one.
    tray_->on_area_rebuilt();
    EXPECT_FALSE(icon->visible());
    area_.accept = true;
    tray_->on_area_rebuilt();
    EXPECT_TRUE(icon->visible());

    icon->remove();
    EXPECT_TRUE(icon->removed());
    EXPECT_FALSE(icon->visible());
    EXPECT_EQ(area_.removes, 1);
    tray_->on_area_rebuilt();
    icon->readd();
    icon->remove();
    // Four adds: create, the first rebuild, the refused one and the one after it. The rebuild,
    // readd and second remove that follow the first remove change neither count.
    EXPECT_EQ(area_.adds, 4);
    EXPECT_EQ(area_.removes, 1);
    EXPECT_FALSE(area_.shown);
}

TEST_F(TrayIcon, ClicksBecomeCommandsForTheOwner) {
    C_TRAY_ICON* icon = make_icon();
    ASSERT_TRUE(icon->create(&owner_, WM_TRAY_NOTIFY, "Vellumark", QIcon(), ID_TRAY_MENU));

    tray_->on_mouse(WM_LBUTTONUP_MESSAGE);  // a single click does nothing
    // Commands are posted, not called directly, so the owner's record is checked only once the
    // queue has been delivered; otherwise the empty check would prove nothing.
    deliver_posts();
    EXPECT_TRUE(owner_.got.empty());

    tray_->on_mouse(WM_LBUTTONDBLCLK_MESSAGE);
    deliver_posts();
    ASSERT_EQ(owner_.got.size(), 1u);
    EXPECT_EQ(owner_.got[0], (S_POSTED{WM_COMMAND_MESSAGE, ID_TRAY_OPEN_PRIMARY, 0}));

    // The id tells icons apart: a foreign id returns 0 and posts nothing, even for a double click,
    // so the count stays at one.
    EXPECT_EQ(icon->on_notify(ID_TRAY_MENU + 1, WM_LBUTTONDBLCLK_MESSAGE), 0);  // another icon's
    deliver_posts();
    EXPECT_EQ(owner_.got.size(), 1u);

    // The right button opens menu 102 with "Open Primary" as the bold default; the owner
    // prepares it first.
    owner_.got.clear();
    EXPECT_EQ(icon->on_notify(ID_TRAY_MENU, WM_RBUTTONUP_MESSAGE), 1);
    QMenu* menu = icon->menu();
    ASSERT_TRUE(menu->isVisible());
    ASSERT_TRUE(menu->defaultAction());
    EXPECT_EQ(menu->defaultAction()->objectName(), QString::number(ID_TRAY_OPEN_PRIMARY));
    EXPECT_EQ(menu->defaultAction()->text(), "Open Primary");
    EXPECT_TRUE(menu->actions().value(0) == menu->defaultAction());
    ASSERT_FALSE(owner_.got.empty());
    // Read without deliver_posts, unlike the commands: the owner has to get this message by the
    // time on_notify returns, with the menu's own word to tell which menu it is.
    EXPECT_EQ(owner_.got[0], (S_POSTED{WM_INITMENUPOPUP_MESSAGE, menu_word(menu), 0}));
    save_screenshot(menu, "agent_icon_menu");

    // Choosing an item posts its command.
    owner_.got.clear();
    menu_item(menu, ID_TRAY_CLOSE_ALL)->trigger();
    menu->hide();
    deliver_posts();
    ASSERT_EQ(owner_.got.size(), 1u);
    EXPECT_EQ(owner_.got[0], (S_POSTED{WM_COMMAND_MESSAGE, ID_TRAY_CLOSE_ALL, 0}));
}

// Each action's object name is its command number, which is how the tests find an item. Separators
// are left out, so their places are not checked. The doubled ampersand is Qt's way to show a
// single one instead of marking a shortcut key.
TEST(TrayMenu, HoldsTheItemsOfMenu102) {
    ensure_test_app();
    C_RECORDING_WINDOW owner;
    QMenu menu;
    fill_tray_menu(&menu, &owner);
    QStringList items;
    for (QAction* a : menu.actions())
        if (!a->isSeparator()) items << a->objectName() + "=" + a->text();
    EXPECT_EQ(items.join(","),
              "40003=Open Primary,40007=Open Volume...,40006=Close Volume...,40005=Close All,40015=Explore Files,"
              "40019=Vellumark Navigator,40018=Suspend Access...,40009=Tools && Options...,40001=Exit");
}
