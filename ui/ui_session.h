// How an interactive program starts its interface: a QApplication and the dialog prompter
// only when someone can be asked at a display. SILENT runs get neither, so every question
// takes its No or Cancel answer. A run without a display that is not SILENT asks for its
// passwords on the terminal (or reads them from standard input) and writes its messages
// to standard error; its other questions take the safe answer.
#pragma once

#include <memory>

#include "platform/desktop/display.h"

class QApplication;
class C_QT_PROMPTER;
class C_TERMINAL_PROMPTER;

class C_UI_SESSION {
public:
    // Reads the silent switch of C_UI, so a program sets it first.
    C_UI_SESSION(int& argc, char** argv);
    ~C_UI_SESSION();
    C_UI_SESSION(const C_UI_SESSION&) = delete;
    C_UI_SESSION& operator=(const C_UI_SESSION&) = delete;

    bool interactive() const { return app_ != nullptr; }

private:
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<C_QT_PROMPTER> prompter_;
    std::unique_ptr<C_TERMINAL_PROMPTER> terminal_;
};
