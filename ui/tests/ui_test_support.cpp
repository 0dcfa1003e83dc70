/*
 * Holds what the dialog tests share: a private settings folder made before main, one QApplication
 * made on demand, and helpers for polling, recorded answers, temporary folders and screenshots. A
 * test calls ensure_test_app, queues its action with when_shown and then enters the modal loop,
 * where the poll finds the dialog and acts on it. A recording prompter holds the program's
 * prompter slot for as long as it lives.
 */
#include "ui_test_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ui/common_ui.h"

namespace {

// Each test runs in a process of its own, several at once: each gets a settings folder
// of its own, so a setting one test remembers (the reveal switch, the volume folder)
// never reaches another.
struct C_PRIVATE_SETTINGS {
    // Runs during static initialisation, so the variable is set before any test starts. If the
    // folder cannot be made, path stays empty and the variable is left as it was.
    C_PRIVATE_SETTINGS() {
        std::string name = std::string(PRIVATE_SETTINGS_PREFIX) + "XXXXXX";
        if (char* folder = mkdtemp(name.data())) {
            path = folder;
            setenv("VELLUMARK_CONFIG_HOME", folder, 1);
        }
    }
    ~C_PRIVATE_SETTINGS() {
        // The error_code form keeps a failed removal from throwing out of the destructor, which
        // would end the program.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
} g_private_settings;

// QApplication keeps references to these, so they must outlive it and cannot be locals of
// ensure_test_app.
int g_argc = 1;
char g_name[] = "ui_tests";
char* g_argv[] = {g_name, nullptr};
QApplication* g_app = nullptr;

// The application must go before the program's statics do, so the test environment's
// tear-down ends it.
class C_APP_ENVIRONMENT : public ::testing::Environment {
public:
    void TearDown() override {
        // Fonts go first, while the application they depend on still exists.
        delete_fonts();
        delete g_app;
        g_app = nullptr;
    }
};
// GoogleTest takes ownership of the environment. The variable exists only so that the registration
// runs at start-up.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new C_APP_ENVIRONMENT);

}  // namespace

const std::string& private_settings_folder() { return g_private_settings.path; }

void ensure_test_app() {
    // Later calls do nothing. The fonts are made second because QFont needs a running application.
    if (!g_app) {
        g_app = new QApplication(g_argc, g_argv);
        create_fonts();
    }
}

void when_shown(const char* object_name, std::function<void(QWidget*)> act) {
    std::string name = object_name;
    // Shared, so that every copy of the poll counts the same tries.
    auto tries = std::make_shared<int>(0);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [name, act, tries, poll] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // An empty name matches by type; otherwise either the object name or the Qt class name
            // will do, such as "QMessageBox".
            bool wanted = name.empty() ? qobject_cast<QMessageBox*>(w) != nullptr
                                       : w->objectName() == QString::fromStdString(name) ||
                                             name == w->metaObject()->className();
            if (w->isVisible() && wanted) {
                // Lets pending layout and paint events finish before the action looks at the
                // widget.
                QCoreApplication::processEvents();
                act(w);
                *poll = nullptr;  // break the cycle
                return;
            }
        }
        // Give up after a few seconds rather than hang the test run.
        if (++*tries > 500) {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isModal() || w->isWindow())
                    w->close();
            *poll = nullptr;
            return;
        }
        // The timer takes a copy of the function, so clearing *poll does not destroy the copy that
        // is running.
        QTimer::singleShot(10, *poll);
    };
    QTimer::singleShot(0, *poll);
}

C_RECORDING_PROMPTER::C_RECORDING_PROMPTER() { set_prompter(this); }
// Puts back no prompter rather than the previous one, so two of these must not overlap.
C_RECORDING_PROMPTER::~C_RECORDING_PROMPTER() { set_prompter(nullptr); }

int C_RECORDING_PROMPTER::question(const std::string& text, const std::string&, PROMPT_ICON) {
    questions.push_back(text);
    return answer;
}

void C_RECORDING_PROMPTER::message(const std::string& text, const std::string&, PROMPT_ICON) {
    messages.push_back(text);
}

int C_RECORDING_PROMPTER::choose(const std::string& text) {
    // Recorded before the empty check, so a question answered by the default Cancel is still
    // listed.
    questions.push_back(text);
    if (choices.empty()) return ANSWER_CANCEL;
    const int next = choices.front();
    choices.erase(choices.begin());
    return next;
}

int C_RECORDING_PROMPTER::take_file(std::string* path) {
    // Reports a cancel and leaves *path untouched when no file is queued.
    if (files.empty()) return PROMPT_CANCELLED;
    *path = files.front();
    files.erase(files.begin());
    return PROMPT_ENTERED;
}

C_TEMP_FOLDER::C_TEMP_FOLDER() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/vmk-ui-XXXXXX";
    if (char* made = mkdtemp(pattern))
        path_ = made;
}

C_TEMP_FOLDER::~C_TEMP_FOLDER() {
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

std::string screenshot_folder() {
    // A run by someone who may not write in the build tree (scripts/test-all's run as an
    // ordinary user) names a folder of its own.
    const QString chosen = qEnvironmentVariable("VMK_SCREENSHOTS");
    QString folder = chosen.isEmpty() ? QCoreApplication::applicationDirPath() + "/../screenshots" : chosen;
    // The folder must exist before canonicalPath, which gives an empty string for a missing one.
    QDir().mkpath(folder);
    return QDir(folder).canonicalPath().toStdString();
}

bool save_screenshot(QWidget* widget, const char* name) {
    std::string path = screenshot_folder() + "/" + name + ".png";
    if (!widget->grab().save(QString::fromStdString(path)))
        return false;
    std::printf("screenshot: %s\n", path.c_str());
    return true;
}

std::string mask_style_difference(const QLineEdit* box) {
    // With no text both boxes display nothing, and a wrong mask would pass as equal.
    if (box->text().isEmpty()) return "an empty box shows no mask: type something first";
    // A fresh box with the same text serves as the reference, so the expected mask and font come
    // from the running platform and not from constants.
    QLineEdit platform;
    platform.setEchoMode(QLineEdit::Password);
    platform.setText(box->text());
    std::string out;
    if (box->echoMode() != QLineEdit::Password) out += "not masked; ";
    if (box->displayText() != platform.displayText())
        out += "mask \"" + box->displayText().left(3).toStdString() + "\" instead of \"" +
               platform.displayText().left(3).toStdString() + "\"; ";
    if (box->font() != platform.font())
        out += "font " + box->font().family().toStdString() + " " + std::to_string(box->font().pointSize()) +
               " instead of " + platform.font().family().toStdString() + " " +
               std::to_string(platform.font().pointSize()) + "; ";
    return out;
}
