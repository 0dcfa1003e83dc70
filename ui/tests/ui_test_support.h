// Helpers for driving the dialogs off-screen: one QApplication for the test program, a
// way to act on a modal dialog once it is up, and a prompter that shows the real dialogs
// but records and answers the questions they ask.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/qt_prompter.h"

class QLineEdit;
class QWidget;

void ensure_test_app();

// The settings folder of this test process, its own (see ui_test_support.cpp); removed when
// the process ends, unless it is killed: whoever kills one removes it. Empty without one.
// Every such folder's name starts with PRIVATE_SETTINGS_PREFIX.
constexpr char PRIVATE_SETTINGS_PREFIX[] = "/tmp/vmk-ui-settings-";
const std::string& private_settings_folder();

// Calls act with the visible top-level widget of that object name (or class) as soon as one is
// shown (typically inside the modal loop the test is about to enter); an empty name
// waits for a message box.
void when_shown(const char* object_name, std::function<void(QWidget*)> act);

class C_RECORDING_PROMPTER : public C_QT_PROMPTER {
public:
    C_RECORDING_PROMPTER();
    ~C_RECORDING_PROMPTER() override;
    int question(const std::string& text, const std::string& caption, PROMPT_ICON icon) override;
    int question_with_default(const std::string& text, const std::string& caption, PROMPT_ICON icon,
                              PROMPT_ANSWER) override {
        return question(text, caption, icon);
    }
    void message(const std::string& text, const std::string& caption, PROMPT_ICON icon) override;
    // The boxes of more buttons answer from choices in turn (Cancel once it is empty).
    int ok_cancel(const std::string& text, const std::string&, PROMPT_ICON) override { return choose(text); }
    int yes_no_cancel(const std::string& text, const std::string&, PROMPT_ICON) override { return choose(text); }
    int retry_cancel(const std::string& text, const std::string&, PROMPT_ICON) override { return choose(text); }
    // The file choosers answer with files in turn, then show their dialogs.
    int choose_file(const std::string& title, const std::string& filter_name, const std::string& pattern,
                    std::string* path) override {
        return files.empty() ? C_QT_PROMPTER::choose_file(title, filter_name, pattern, path) : take_file(path);
    }
    int choose_save_file(const std::string& title, const std::string& filter_name, const std::string& pattern,
                         std::string* path) override {
        return files.empty() ? C_QT_PROMPTER::choose_save_file(title, filter_name, pattern, path) : take_file(path);
    }

    std::vector<int> choices;
    std::vector<std::string> files;
    std::vector<std::string> questions;
    std::vector<std::string> messages;
    int answer = ANSWER_YES;

private:
    int choose(const std::string& text);
    int take_file(std::string* path);
};

// A fresh folder under /tmp, removed with everything in it at the end.
class C_TEMP_FOLDER {
public:
    C_TEMP_FOLDER();
    ~C_TEMP_FOLDER();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Where screenshots of this build go: build/<kind>/screenshots, or VMK_SCREENSHOTS when set.
std::string screenshot_folder();
// Saves a picture of the widget there as <name>.png and prints its path; false when it
// could not be saved.
bool save_screenshot(QWidget* widget, const char* name);

// How a password box's masking differs from a plain QLineEdit in password mode (its mask
// characters, its font); empty when it masks as the platform does.
std::string mask_style_difference(const QLineEdit* box);
