/*
 * Picks at construction how the program asks its questions: nothing when silent, a terminal
 * prompter without a display, otherwise the application, its fonts and the dialog prompter, in
 * that order. The destructor uninstalls the prompter before its object is destroyed.
 */
#include "ui/ui_session.h"

#include <QApplication>
#include <cerrno>
#include <cstdlib>

#include "engine/prompts/terminal_prompter.h"
#include "engine/prompts/user_interface.h"
#include "ui/common_ui.h"
#include "ui/qt_prompter.h"

C_UI_SESSION::C_UI_SESSION(int& argc, char** argv) {
    if (C_UI::silent())
        return;
    if (!display_available()) {
        terminal_ = std::make_unique<C_TERMINAL_PROMPTER>(program_invocation_short_name);
        set_prompter(terminal_.get());
        return;
    }
    app_ = std::make_unique<QApplication>(argc, argv);
    create_fonts();
    prompter_ = std::make_unique<C_QT_PROMPTER>();
    set_prompter(prompter_.get());
}

C_UI_SESSION::~C_UI_SESSION() {
    if (terminal_) set_prompter(nullptr);
    if (!app_)
        return;
    set_prompter(nullptr);
    // Runs before app_ is destroyed, since members go after this body.
    delete_fonts();
}
