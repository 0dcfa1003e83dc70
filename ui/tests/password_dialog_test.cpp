/*
 * Types into the real password dialog and checks what C_UI::get_password returns and leaves in the
 * caller's buffer. Each test arms when_shown for dialog "103" and then calls ask(), which blocks
 * until the callback has closed the dialog. Dialog owner, title, device source and reveal setting
 * live outside the dialog, so the fixture resets the last two and clears C_UI after each test. A
 * return of 0 means a password was taken and 2 that the person cancelled.
 */
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstring>

#include "engine/devices/device_password_source.h"
#include "engine/prompts/user_interface.h"
#include "ui/password_dialog.h"
#include "ui/ui_settings.h"
#include "ui_test_support.h"

namespace {

// A security device that keeps one password and counts how often it is asked.
class C_COUNTING_DEVICE : public C_DEVICE_PASSWORD_SOURCE {
public:
    bool fill_password_item(const std::string& serial, std::string& password) override {
        ++reads;
        last_serial = serial;
        password = "kept-on-device";
        return true;
    }
    int reads = 0;
    std::string last_serial;
};

class PasswordDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        // The dialog remembers this setting from one showing to the next, so a test that switches
        // it on would otherwise decide how the next one starts.
        ui_settings().set_reveal_password(0);
    }
    void TearDown() override {
        set_device_password_source(nullptr);
        ui_settings().set_reveal_password(0);
        C_UI::clear();
    }
    int ask(const char* serial = "") {
        return C_UI().get_password("Enter the password for My Volume", buffer, sizeof buffer, "/v/My Volume.vmkv",
                                   serial, false);
    }
    C_RECORDING_PROMPTER prompter_;
    // Room for 31 bytes and the closing zero; the length test counts on this size.
    char buffer[32] = {};
};

// 2007 is the masked edit and 2008 the plain one. Both exist in the dialog and the reveal setting
// decides which is visible.
QLineEdit* edit(QWidget* dialog, const char* id) { return dialog->findChild<QLineEdit*>(id); }
void click_ok(QWidget* dialog) { dialog->findChild<QAbstractButton*>("1008")->click(); }

}  // namespace

TEST_F(PasswordDialog, OkGivesTheTypedPasswordAndEmptyOkStays) {
    QWidget owner;
    C_UI::set(nullptr, &owner, "Vellumark Open");
    bool stayed_open = false;
    when_shown("103", [&](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Vellumark Open");
        EXPECT_EQ(dialog->parentWidget(), &owner);
        ASSERT_TRUE(edit(dialog, "2007")->isVisible());
        EXPECT_FALSE(edit(dialog, "2008")->isVisible());
        EXPECT_EQ(edit(dialog, "2007")->echoMode(), QLineEdit::Password);
        // OK with an empty edit must not close the dialog. The state is copied here because the
        // dialog is gone once ask() returns.
        click_ok(dialog);  // nothing typed yet
        stayed_open = dialog->isVisible();
        QTest::keyClicks(edit(dialog, "2007"), "p");
        edit(dialog, "2007")->insert(QString::fromUtf8("ä"));  // typed through an input method
        QTest::keyClicks(edit(dialog, "2007"), "ssword 1");
        EXPECT_TRUE(save_screenshot(dialog, "password_dialog"));
        click_ok(dialog);
    });
    EXPECT_EQ(ask(), 0);
    EXPECT_TRUE(stayed_open);
    // The buffer holds UTF-8: ten characters, eleven bytes, as the "ä" takes two.
    EXPECT_STREQ(buffer, "pässword 1");
    // owner is destroyed at the end of this test, so C_UI must let go of it first.
    C_UI::set(nullptr, nullptr, nullptr);
}

TEST_F(PasswordDialog, CancelAndEscapeGiveTwoAndLeaveTheBuffer) {
    // Known content, to show that a cancelled dialog drops what was typed and writes nothing.
    std::strcpy(buffer, "before");
    when_shown("103", [](QWidget* dialog) {
        QTest::keyClicks(edit(dialog, "2007"), "abc");
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    EXPECT_EQ(ask(), 2);
    EXPECT_STREQ(buffer, "before");
    when_shown("103", [](QWidget* dialog) { dialog->close(); });
    EXPECT_EQ(ask(), 2);
    // A Cancel button a person can see and press, below OK.
    when_shown("103", [](QWidget* dialog) {
        auto* cancel = dialog->findChild<QAbstractButton*>("2");
        // Closes the dialog by hand before returning. A plain ASSERT would leave the callback with
        // the dialog still open, and ask() would go on waiting.
        if (!cancel) {
            ADD_FAILURE() << "no Cancel button";
            dialog->close();
            return;
        }
        EXPECT_TRUE(cancel->isVisible());
        const QRect ok = dialog->findChild<QAbstractButton*>("1008")->geometry();
        EXPECT_TRUE(dialog->rect().contains(cancel->geometry()));
        EXPECT_FALSE(cancel->geometry().intersects(ok));
        EXPECT_FALSE(cancel->geometry().intersects(edit(dialog, "2007")->geometry()));
        QTest::keyClicks(edit(dialog, "2007"), "abc");
        EXPECT_TRUE(save_screenshot(dialog, "password_dialog_cancel"));
        QTest::mouseClick(cancel, Qt::LeftButton);
    });
    EXPECT_EQ(ask(), 2);
    EXPECT_STREQ(buffer, "before");
}

TEST_F(PasswordDialog, LongPasswordIsCutToTheBuffer) {
    when_shown("103", [](QWidget* dialog) {
        // 32 bytes less the closing zero. The edit counts characters, not bytes, so this limit
        // alone does not make the text fit.
        EXPECT_EQ(edit(dialog, "2007")->maxLength(), 31);
        // Multi-byte characters: 31 characters would be 62 bytes.
        edit(dialog, "2007")->setText(QString(31, QChar(0x00E9)));
        click_ok(dialog);
    });
    EXPECT_EQ(ask(), 0);
    // Each "é" is two bytes, so 31 of them need 62. Fifteen fill 30 bytes, and a sixteenth would
    // need 32 where 31 are free, so it is dropped whole and not split.
    EXPECT_EQ(std::strlen(buffer), 30u) << "cut at a character boundary";
}

TEST_F(PasswordDialog, DeviceFillReadsOnceForAFullSerialOnly) {
    C_COUNTING_DEVICE device;
    set_device_password_source(&device);
    struct {
        // Serials of 8 and 32 characters lead to one read of the device; 7 characters or none lead
        // to no read, and the person types instead.
        const char* serial;
        int reads;
    } cases[] = {{"ABCDEFGH", 1}, {"ABCDEFG", 0}, {"", 0}, {"0123456789ABCDEF0123456789ABCDEF", 1}};
    for (const auto& c : cases) {
        device.reads = 0;
        QString filled;
        when_shown("103", [&](QWidget* dialog) {
            // Lets waiting events run, so a fill that happens after the dialog is shown has
            // reached the edit before its text is read.
            QCoreApplication::processEvents();
            filled = edit(dialog, "2007")->text();
            // Without a fill something has to be typed, because OK on an empty edit would keep the
            // dialog open.
            if (filled.isEmpty())
                QTest::keyClicks(edit(dialog, "2007"), "typed");
            click_ok(dialog);
        });
        EXPECT_EQ(ask(c.serial), 0);
        EXPECT_EQ(device.reads, c.reads) << c.serial;
        EXPECT_STREQ(buffer, c.reads ? "kept-on-device" : "typed") << c.serial;
    }
    // The last case reaches the device with all 32 characters, not shortened to eight.
    EXPECT_EQ(device.last_serial, "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(PasswordDialog, RevealSwitchAsksBeforeShowingAndIsRemembered) {
    // The first attempt to reveal is refused by this answer; the callback changes it to Yes before
    // the second.
    prompter_.answer = ANSWER_NO;
    when_shown("103", [&](QWidget* dialog) {
        auto* reveal = dialog->findChild<QAction*>("27000");
        reveal->trigger();
        QCoreApplication::processEvents();
        EXPECT_FALSE(reveal->isChecked()) << "No keeps it hidden";
        EXPECT_TRUE(edit(dialog, "2007")->isVisible());
        prompter_.answer = ANSWER_YES;
        // Text is put in first so that the check below can show the switch emptying it.
        QTest::keyClicks(edit(dialog, "2007"), "half typed");
        // A double click on the dialog's bare surface works the same switch as the action, and
        // asks again.
        QTest::mouseDClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        QCoreApplication::processEvents();
        EXPECT_TRUE(reveal->isChecked());
        EXPECT_TRUE(edit(dialog, "2008")->isVisible());
        EXPECT_FALSE(edit(dialog, "2007")->isVisible());
        EXPECT_TRUE(edit(dialog, "2007")->text().isEmpty()) << "a toggle empties both edits";
        QTest::keyClicks(edit(dialog, "2008"), "shown");
        click_ok(dialog);
    });
    EXPECT_EQ(ask(), 0);
    EXPECT_STREQ(buffer, "shown");
    // One question for the refused attempt and one for the accepted one.
    ASSERT_EQ(prompter_.questions.size(), 2u);
    EXPECT_EQ(prompter_.questions[0], REVEAL_QUESTION);
    EXPECT_EQ(ui_settings().reveal_password(), 1);

    // The next dialog starts revealed, with the placeholder selected so typing replaces it.
    when_shown("103", [&](QWidget* dialog) {
        QLineEdit* plain = edit(dialog, "2008");
        EXPECT_TRUE(plain->isVisible());
        EXPECT_EQ(plain->text(), REVEAL_PLACEHOLDER);
        EXPECT_EQ(plain->selectedText(), REVEAL_PLACEHOLDER);
        QTest::keyClicks(plain, "new");
        // Turning it off asks nothing.
        dialog->findChild<QAction*>("27000")->trigger();
        QCoreApplication::processEvents();
        EXPECT_TRUE(edit(dialog, "2007")->isVisible());
        // The "new" typed into the plain edit was lost at the switch, so the buffer ends up with
        // this text alone.
        QTest::keyClicks(edit(dialog, "2007"), "hidden");
        click_ok(dialog);
    });
    EXPECT_EQ(ask(), 0);
    EXPECT_STREQ(buffer, "hidden");
    // Still two: neither starting revealed nor hiding again asked anything.
    EXPECT_EQ(prompter_.questions.size(), 2u);
    EXPECT_EQ(ui_settings().reveal_password(), 0);
}
