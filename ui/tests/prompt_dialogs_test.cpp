/*
 * Drives the token, passphrase, unlock, repair, save and script dialogs and the plain message
 * boxes the way a person would. A test arms when_shown with the dialog's object name, or an empty
 * name for a message box, and then makes the call that opens it; the callback finds the widgets by
 * name and presses, and the answer is checked when the call returns. From the C_UI calls 0 means
 * accepted and 2 cancelled. Where real boxes are wanted a test makes its own C_QT_PROMPTER, since
 * the fixture's prompter records messages.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/devices/device_password_source.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "platform/desktop/browser.h"
#include "ui/prompt_dialogs.h"
#include "ui/qt_prompter.h"
#include "ui_test_support.h"

namespace {

// Dialog widgets are named by number: 1 is the confirming button and 2 is Cancel in the dialogs
// here. An unknown id gives null, which the tests do not check.
QLineEdit* line_edit(QWidget* dialog, int id) { return dialog->findChild<QLineEdit*>(QString::number(id)); }
QAbstractButton* button(QWidget* dialog, int id) { return dialog->findChild<QAbstractButton*>(QString::number(id)); }

class PromptDialogs : public ::testing::Test {
protected:
    void SetUp() override { ensure_test_app(); }
    // A device source is a global, so it is withdrawn after every test, whether or not the test
    // set one.
    void TearDown() override { set_device_password_source(nullptr); }
    C_RECORDING_PROMPTER prompter_;
    C_UI ui;
    char buffer[64] = {};
};

// The answer a token with this key gives to the challenge shown, typed as a person
// would, in groups.
std::string token_types(const S_ACTIV_KEY& key, const QString& shown) {
    // Drops the blank that groups the challenge on screen and keeps the digits.
    std::string digits;
    for (QChar c : shown)
        if (c.isDigit())
            digits += static_cast<char>(c.unicode());
    // The digits are shown in the opposite order to the one the calculation takes, so "1234 5678"
    // on screen becomes "87654321" here.
    std::string challenge(digits.rbegin(), digits.rend());
    uint8_t answer[8];
    activcard_expected_answer(key, challenge.c_str(), answer);
    std::string typed;
    // Uses the upper four answer bytes from the last one down, the high half of each before the
    // low half. With 0x12, 0x34, 0x56 and 0x78 in answer[7] to answer[4] the person types "1234 -
    // 5678", so the dialog has to accept blanks and a dash.
    for (int i = 7; i >= 4; --i)
        typed += std::to_string(answer[i] >> 4) + std::to_string(answer[i] & 15) + (i == 6 ? " - " : "");
    return typed;
}

}  // namespace

TEST_F(PromptDialogs, ActivCardChallengeAnsweredByTheRightToken) {
    S_ACTIV_KEY keys[2] = {{{1, 1, 2, 2, 3, 3, 4, 4}}, {{0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73}}};
    // Either of the two keys may answer. The second holder goes first, so a check that looked at
    // keys[0] alone would fail at once.
    for (int holder : {1, 0}) {
        when_shown("104", [&](QWidget* dialog) {
            QString shown = line_edit(dialog, 2015)->text();
            // Nine characters: four digits, a blank at index 4, four more digits.
            EXPECT_EQ(shown.size(), 9);
            EXPECT_EQ(shown[4], QChar(' '));
            EXPECT_EQ(line_edit(dialog, 2017)->maxLength(), 31);
            save_screenshot(dialog, "activcard_dialog");
            QTest::keyClicks(line_edit(dialog, 2017), QString::fromStdString(token_types(keys[holder], shown)));
            button(dialog, 1)->click();
        });
        EXPECT_EQ(ui.perform_activcard_challenge(keys, 2), 0) << holder;
    }
    // A key that is not among the two passed in. Its answer is well formed but wrong, which gives
    // 150 and not the 2 of a cancel.
    S_ACTIV_KEY other = {{9, 8, 7, 6, 5, 4, 3, 2}};
    when_shown("104", [&](QWidget* dialog) {
        QTest::keyClicks(line_edit(dialog, 2017), QString::fromStdString(token_types(other, line_edit(dialog, 2015)->text())));
        button(dialog, 1)->click();
    });
    EXPECT_EQ(ui.perform_activcard_challenge(keys, 2), 150);
    when_shown("104", [](QWidget* dialog) { button(dialog, 2)->click(); });
    EXPECT_EQ(ui.perform_activcard_challenge(keys, 2), 2);
}

TEST_F(PromptDialogs, PassphraseCutsTrailingBlanksOnly) {
    // Mode 0 opens dialog 1071 with the masked edit 11601 visible and the plain edit 11600 hidden.
    when_shown("1071", [](QWidget* dialog) {
        EXPECT_TRUE(line_edit(dialog, 11601)->isVisible());
        EXPECT_FALSE(line_edit(dialog, 11600)->isVisible());
        save_screenshot(dialog, "passphrase_dialog");
        button(dialog, 1)->click();  // empty: stays
        EXPECT_TRUE(dialog->isVisible());
        // The blank, tab and blank at the end are cut while the leading blank stays, as it may
        // belong to the passphrase: " admin pass" is what arrives.
        QTest::keyClicks(line_edit(dialog, 11601), " admin pass \t ");
        button(dialog, 1)->click();
    });
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, 0), 0);
    EXPECT_STREQ(buffer, " admin pass");
}

TEST_F(PromptDialogs, PassphraseHideSwitchRemoteUnlockAndCancel) {
    when_shown("1071", [](QWidget* dialog) {
        QTest::keyClicks(line_edit(dialog, 11601), "typed while hidden");
        auto* hide = dialog->findChild<QCheckBox*>("10802");
        // Clicks near the left end, on the box itself. A QCheckBox reacts only over its indicator
        // and label, so the centre of a wide one can miss.
        QTest::mouseClick(hide, Qt::LeftButton, {}, QPoint(4, hide->height() / 2));
        EXPECT_FALSE(hide->isChecked());
        EXPECT_TRUE(line_edit(dialog, 11600)->isVisible());
        // Switching to the visible edit does not carry the hidden text over; the person starts
        // again.
        EXPECT_TRUE(line_edit(dialog, 11601)->text().isEmpty());
        QTest::keyClicks(line_edit(dialog, 11600), "visible");
        button(dialog, 1)->click();
    });
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, 0), 0);
    EXPECT_STREQ(buffer, "visible");
    // This button ends the dialog with its own code, 60, and needs no passphrase to be typed.
    when_shown("1071", [](QWidget* dialog) { button(dialog, 10303)->click(); });
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, 0), 60);
    when_shown("1071", [](QWidget* dialog) { button(dialog, 2)->click(); });
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, 0), 2);
    // No callback is armed for this call: mode 2 comes back with 5 without a dialog to answer.
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, 2), 5);
}

// Mode 1 opens a different dialog, 1070, and there 11600 is a masked edit, although in 1071 the
// same number is the plain one.
TEST_F(PromptDialogs, PassphraseModeOneFillsFromTheDevice) {
    struct : C_DEVICE_PASSWORD_SOURCE {
        std::string asked;
        bool fill_password_item(const std::string& serial, std::string& out) override {
            asked = serial;
            out = "from-device";
            return true;
        }
    } device;
    set_device_password_source(&device);
    when_shown("1070", [](QWidget* dialog) {
        // Gives the fill from the device time to arrive. Nothing is typed here, so the text that
        // OK accepts must come from the device.
        QCoreApplication::processEvents();
        EXPECT_EQ(line_edit(dialog, 11600)->echoMode(), QLineEdit::Password);
        button(dialog, 1)->click();
    });
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, 1), 0);
    EXPECT_STREQ(buffer, "from-device");
    // The caller passes no serial; get_passphrase itself supplies the one the device is asked for.
    EXPECT_EQ(device.asked, "MHIVJHQG");
}

TEST_F(PromptDialogs, CodedUnlockShowsTheChallengeAndNeedsAResponse) {
    when_shown("1032", [](QWidget* dialog) {
        // The challenge appears exactly as the caller gave it, in an edit that cannot be changed.
        EXPECT_EQ(line_edit(dialog, 2015)->text(), "CH-1234-5678");
        EXPECT_TRUE(line_edit(dialog, 2015)->isReadOnly());
        save_screenshot(dialog, "coded_unlock_dialog");
        // Pressing OK without a response leaves the dialog open, as with the passphrase.
        button(dialog, 1)->click();
        EXPECT_TRUE(dialog->isVisible());
        QTest::keyClicks(line_edit(dialog, 2017), "RESP-42");
        button(dialog, 1)->click();
    });
    EXPECT_EQ(ui.get_coded_unlock(buffer, sizeof buffer, "CH-1234-5678"), 0);
    EXPECT_STREQ(buffer, "RESP-42");
    when_shown("1032", [](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    EXPECT_EQ(ui.get_coded_unlock(buffer, sizeof buffer, "x"), 2);
}

TEST_F(PromptDialogs, HeaderRepairNeedsTheConfirmBox) {
    when_shown("105", [](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Vellumark");
        // With no parent window to keep it in front, the dialog carries the stay-on-top flag.
        EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(dialog->parentWidget(), nullptr);
        QAbstractButton* repair = button(dialog, 1);
        EXPECT_EQ(repair->text(), "Repair File");
        EXPECT_FALSE(repair->isEnabled());
        save_screenshot(dialog, "header_repair_dialog");
        // click() on a disabled button does nothing, so the dialog must still be there afterwards.
        repair->click();
        EXPECT_TRUE(dialog->isVisible());
        dialog->findChild<QCheckBox*>("10304")->click();
        EXPECT_TRUE(repair->isEnabled());
        repair->click();
    });
    EXPECT_EQ(prompter().confirm_header_repair("/v/My Volume.vmkv"), ANSWER_OK);
    // Ticking the box enables the repair but does not start it: Cancel after the tick still means
    // no repair.
    when_shown("105", [](QWidget* dialog) {
        dialog->findChild<QCheckBox*>("10304")->click();
        button(dialog, 2)->click();
    });
    EXPECT_EQ(prompter().confirm_header_repair("/v/My Volume.vmkv"), ANSWER_CANCEL);
}

// A browser that cannot be started is told as the program's other messages are; a silent
// run says nothing.
TEST_F(PromptDialogs, BrowserFailureIsTheProgramsMessage) {
    C_TEMP_FOLDER bin;
    const std::string opener = bin.path() + "/xdg-open";
    std::FILE* f = std::fopen(opener.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("#!/bin/sh\nexit 3\n", f);
    std::fclose(f);
    ::chmod(opener.c_str(), 0755);
    // A copy, because setenv may invalidate what getenv returned.
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    // An opener that runs but exits with 3 gives EIO, and one that cannot be found gives ENOENT.
    // The error code is the same in a silent run; just the message is left out.
    struct CASE {
        const char* what;
        bool opener;
        bool silent;
        int result;
    } cases[] = {{"no browser for it", true, false, EIO}, {"silent", true, true, EIO},
                 {"no opener", false, false, ENOENT}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // The script is gone for good after this, so the case without an opener has to stay last
        // in the table.
        if (!c.opener) ::unlink(opener.c_str());
        prompter_.messages.clear();
        set_prompts_silent(c.silent);
        EXPECT_EQ(launch_browser(nullptr, "https://example.invalid/tour"), c.result);
        // Switched back right after the call, as the silence is a global setting and later cases
        // and tests need their messages.
        set_prompts_silent(false);
        EXPECT_EQ(prompter_.messages,
                  c.silent ? std::vector<std::string>{} : std::vector<std::string>{k_browser_error_text});
    }
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(PromptDialogs, MessagesAndQuestionsAsBoxes) {
    C_QT_PROMPTER boxes;  // the real boxes, not the recording ones
    // Escape on a Yes/No box counts as No.
    when_shown("", [](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
    EXPECT_EQ(boxes.question("Line one\rLine two", "Vellumark", PROMPT_ICON::question), ANSWER_NO);
    // A lone carriage return and a carriage return with line feed each become one line feed, so
    // "\r\n" does not give an empty line.
    EXPECT_EQ(message_lines("a\rb\r\nc"), "a\nb\nc");
}

// Enter on the real box gives the question's default: Yes unless the caller names No.
TEST_F(PromptDialogs, EnterAnswersWithTheQuestionsDefault) {
    C_QT_PROMPTER real;
    const struct {
        const char* name;
        // The call is kept as a function so that it runs after when_shown is armed; made any
        // earlier, the box would open with nobody to answer it.
        std::function<int()> ask;
        int expected;
    } cases[] = {
        {"plain question", [&] { return real.question("Go on?", "Vellumark", PROMPT_ICON::question); }, ANSWER_YES},
        {"Yes named",
         [&] { return real.question_with_default("Go on?", "Vellumark", PROMPT_ICON::question, ANSWER_YES); },
         ANSWER_YES},
        {"No named",
         [&] { return real.question_with_default("Close anyway?", "Vellumark", PROMPT_ICON::question, ANSWER_NO); },
         ANSWER_NO},
    };
    for (const auto& c : cases) {
        // Shows that the answer came from a real box. A path that returned the default without
        // asking would give the same value.
        bool shown = false;
        when_shown("", [&](QWidget* box) {
            shown = true;
            QTest::keyClick(box, Qt::Key_Return);
        });
        EXPECT_EQ(c.ask(), c.expected) << c.name;
        EXPECT_TRUE(shown) << c.name;
    }
}

// Enter and Escape on the boxes with more than two answers: Enter is the safe or the
// expected answer each box names, Escape always the way out.
TEST_F(PromptDialogs, ThreeWayAndRetryBoxesAnswerEnterAndEscape) {
    C_QT_PROMPTER real;
    // Both keys are tried on each kind of box. Enter on Yes/No/Cancel is No, so a hurried key
    // press does not overwrite anything, while Enter on the other two goes ahead; Escape gives
    // Cancel on all three.
    const struct {
        const char* name;
        std::function<int()> ask;
        Qt::Key key;
        int expected;
    } cases[] = {
        {"OK/Cancel Enter", [&] { return real.ok_cancel("Proceed?", "Vellumark", PROMPT_ICON::question); },
         Qt::Key_Return, ANSWER_OK},
        {"OK/Cancel Escape", [&] { return real.ok_cancel("Proceed?", "Vellumark", PROMPT_ICON::question); },
         Qt::Key_Escape, ANSWER_CANCEL},
        {"Yes/No/Cancel Enter is No",
         [&] { return real.yes_no_cancel("Overwrite?", "Vellumark", PROMPT_ICON::question); }, Qt::Key_Return,
         ANSWER_NO},
        {"Yes/No/Cancel Escape",
         [&] { return real.yes_no_cancel("Overwrite?", "Vellumark", PROMPT_ICON::question); }, Qt::Key_Escape,
         ANSWER_CANCEL},
        {"Retry/Cancel Enter", [&] { return real.retry_cancel("Again?", "Vellumark", PROMPT_ICON::warning); },
         Qt::Key_Return, ANSWER_RETRY},
        {"Retry/Cancel Escape", [&] { return real.retry_cancel("Again?", "Vellumark", PROMPT_ICON::warning); },
         Qt::Key_Escape, ANSWER_CANCEL},
    };
    for (const auto& c : cases) {
        bool shown = false;
        when_shown("", [&](QWidget* box) {
            shown = true;
            QTest::keyClick(box, c.key);
        });
        EXPECT_EQ(c.ask(), c.expected) << c.name;
        EXPECT_TRUE(shown) << c.name;
    }
    // Without a display the answers are the silent ones: never a Yes nobody gave.
    C_SILENT_PROMPTER silent;
    // No callback is armed for these calls, so a silent prompter that opened a box would leave the
    // test waiting.
    EXPECT_EQ(silent.ok_cancel("x", "", PROMPT_ICON::none), ANSWER_CANCEL);
    EXPECT_EQ(silent.yes_no_cancel("x", "", PROMPT_ICON::none), ANSWER_CANCEL);
    EXPECT_EQ(silent.retry_cancel("x", "", PROMPT_ICON::none), ANSWER_CANCEL);
}

TEST_F(PromptDialogs, SaveChooserGivesTheTypedNameAndAsksNothing) {
    C_TEMP_FOLDER folder;
    const std::string existing = folder.path() + "/list.smart";
    // An empty file is enough, as the chooser is concerned with the name and not the content.
    FILE* f = std::fopen(existing.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    C_QT_PROMPTER real;
    // The existing and the new name must behave alike. An overwrite question from the dialog would
    // be a second box that nothing here answers, so that decision is left to the caller.
    for (const std::string& name : {existing, folder.path() + "/fresh"}) {
        when_shown("SaveFileDialog", [&](QWidget* dialog) {
            auto* line = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(line, nullptr);
            line->setText(QString::fromStdString(name));
            // Return in the name edit accepts the dialog as its Save button would.
            QTest::keyClick(line, Qt::Key_Return);
        });
        std::string chosen;
        EXPECT_EQ(real.choose_save_file("Export password list to file:", "Smartcard Files (.smart)", "*.SMART",
                                        &chosen),
                  PROMPT_ENTERED);
        // The name comes back as typed: "fresh" gets no .smart ending added.
        EXPECT_EQ(chosen, name);
    }
    when_shown("SaveFileDialog", [](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    // A cancelled choice leaves this value alone, as in the open dialog.
    std::string chosen = "unchanged";
    EXPECT_EQ(real.choose_save_file("t", "Xml Document Files (.xml)", "*.XML", &chosen), PROMPT_CANCELLED);
    EXPECT_EQ(chosen, "unchanged");
}

// A volume's script is shown whole and as plain text before anyone agrees to run it; Enter
// and Escape both leave it unrun, only Yes runs it.
TEST_F(PromptDialogs, ScriptConsentShowsTheScriptAndEnterRefuses) {
    C_QT_PROMPTER real;
    // Holds what could mislead a reader: markup that rich text would render, and an escape byte
    // that a terminal would obey.
    const std::string text = "#!/bin/sh\n<b>not bold</b>\n\x1b[2Jrm -rf \"$HOME\"\n";
    const struct {
        const char* name;
        std::function<void(QWidget*)> answer;
        int expected;
    } cases[] = {
        {"Enter", [](QWidget* d) { QTest::keyClick(d, Qt::Key_Return); }, ANSWER_NO},
        {"Escape", [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, ANSWER_NO},
        {"Yes", [](QWidget* d) { d->findChild<QAbstractButton*>("Yes")->click(); }, ANSWER_YES},
    };
    for (const auto& c : cases) {
        bool shown = false;
        when_shown("ScriptConsent", [&](QWidget* dialog) {
            shown = true;
            const auto* script = dialog->findChild<QPlainTextEdit*>("ScriptText");
            ASSERT_NE(script, nullptr);
            EXPECT_TRUE(script->isReadOnly());
            // The tags stay as letters and the escape byte appears as the four visible characters
            // \x1B. The rest of the script is unchanged, line breaks included.
            EXPECT_EQ(script->toPlainText().toStdString(), "#!/bin/sh\n<b>not bold</b>\n\\x1B[2Jrm -rf \"$HOME\"\n");
            // The file name may stand in any of the labels, so all are searched for it in its
            // quotes.
            bool named = false;
            for (const QLabel* label : dialog->findChildren<QLabel*>())
                named = named || label->text().contains("\"VellumarkOpen.sh\"");
            EXPECT_TRUE(named);
            save_screenshot(dialog, "script_consent_dialog");
            // Answers last, because this closes the dialog and the widgets checked above may not
            // outlive it.
            c.answer(dialog);
        });
        EXPECT_EQ(real.script_consent("VellumarkOpen.sh", text, "Open Vellumark Volume"), c.expected) << c.name;
        EXPECT_TRUE(shown) << c.name;
    }
    // Without a display nobody is asked.
    EXPECT_EQ(silent_prompter().script_consent("VellumarkOpen.sh", text, "Open Vellumark Volume"), ANSWER_CANCEL);
}
