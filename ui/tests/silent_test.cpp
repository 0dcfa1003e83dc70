// No QApplication is ever made in this program: a silent run, or one without a display,
// must get its answers without one.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "ui/qt_prompter.h"
#include "ui/ui_session.h"

namespace {
int argc = 1;
char name[] = "ui_silent_tests";
char* argv[] = {name, nullptr};
}  // namespace

TEST(SilentRun, PasswordIsSilentWithoutAnyWidget) {
    // The offscreen platform would let a QApplication start without a display, so its absence
    // below is due to the silent switch.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Set before the session is made, since its constructor reads the switch, and put back at the
    // end because the switch is static.
    C_UI::silent(1);
    C_UI_SESSION session(argc, argv);
    EXPECT_FALSE(session.interactive());
    // The known text shows that a call which gets no password leaves the caller's buffer alone.
    char buffer[16] = "kept";
    EXPECT_EQ(C_UI().get_password("Password:", buffer, sizeof buffer, "/v.vmkv", "ABCDEFGH", false), 140);
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(C_UI().confirm("Go on?"), 0);
    EXPECT_EQ(prompter().confirm_header_repair("/v.vmkv"), ANSWER_CANCEL);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_TRUE(QApplication::allWidgets().isEmpty());
    C_UI::silent(0);
}

TEST(SilentRun, NoDisplayMeansNoApplicationAndNoWaiting) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(display_available());
    C_UI_SESSION session(argc, argv);
    EXPECT_FALSE(session.interactive());
    // Even the dialog prompter, installed by mistake, answers without a window.
    C_QT_PROMPTER dialogs;
    // Replaces the terminal prompter the session has just installed. The pointer is cleared again
    // below, before dialogs goes out of scope.
    set_prompter(&dialogs);
    char buffer[16] = "kept";
    EXPECT_EQ(C_UI().get_password("Password:", buffer, sizeof buffer, "", "", true), 140);
    EXPECT_EQ(C_UI().confirm("Go on?"), 0);
    EXPECT_EQ(prompter().confirm_header_repair("/v.vmkv"), ANSWER_CANCEL);
    // With no window possible, the message has to come out on standard error.
    testing::internal::CaptureStderr();
    C_UI().message("Volume opened.");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Volume opened."), std::string::npos);
    set_prompter(nullptr);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_TRUE(QApplication::allWidgets().isEmpty());
}
