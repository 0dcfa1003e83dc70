// How an interactive program starts its interface: a QApplication and the dialog prompter
// only when someone can be asked. SILENT runs and runs without a display get neither, so
// every question takes its No or Cancel answer and messages go to standard error.
#pragma once

#include <memory>

class QApplication;
class C_QT_PROMPTER;

// A display the windowing layer can use (an X or Wayland session, or a platform chosen
// explicitly such as the off-screen one tests use).
bool display_available();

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
};
