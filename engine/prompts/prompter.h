// The one seam through which the engine and the programs ask a person something. Programs
// with a display install their dialogs; everything else, and every silent run, answers at
// once with the safe choice (Cancel, No, "silent") and never waits. Tests install their
// own prompter to record and answer.
#pragma once

#include <cstddef>
#include <string>

enum PROMPT_ANSWER : int {
    ANSWER_OK = 1,
    ANSWER_CANCEL = 2,
    ANSWER_RETRY = 4,
    ANSWER_YES = 6,
    ANSWER_NO = 7,
};

// End codes of the prompt dialogs.
constexpr int PROMPT_ENTERED = 0;
constexpr int PROMPT_CANCELLED = 2;
constexpr int PROMPT_REMOTE_UNLOCK = 60;
constexpr int PROMPT_SILENT = 140;
constexpr int PROMPT_NOT_SHOWN = -1;

enum class PROMPT_ICON { none, question, warning, error };

// What the password dialog needs. The typed password goes straight into the caller's
// buffer (at most size - 1 bytes and a zero), so no other copy outlives the dialog.
struct S_PASSWORD_PROMPT {
    std::string prompt;
    char* password = nullptr;
    size_t size = 0;
    std::string volume_path;
    std::string serial_text;
    bool new_volume = false;
};

// Every member but the header repair answers as a silent run does unless overridden, so a
// prompter that handles only some questions stays safe for the rest.
class C_PROMPTER {
public:
    virtual ~C_PROMPTER() = default;

    // The volume file's header start differs from its shadow copy: repair it from the
    // copy (ANSWER_OK) or leave it (ANSWER_CANCEL).
    virtual int confirm_header_repair(const std::string& volume_file) = 0;

    // A message with an OK button. An empty caption means the default one.
    // (Unattended: printed to standard error.)
    virtual void message(const std::string& text, const std::string& caption, PROMPT_ICON icon);
    // A failure the run ends with, shown as message() shows it. Runs without a window
    // leave it to the program's last line on standard error, which names the code too.
    virtual void failure(int code, const std::string& text, const std::string& caption, PROMPT_ICON icon) {
        (void)code;
        message(text, caption, icon);
    }
    // A Yes/No question: ANSWER_YES or ANSWER_NO. Enter answers Yes.
    virtual int question(const std::string&, const std::string&, PROMPT_ICON) { return ANSWER_NO; }
    // The same with the answer Enter gives (ANSWER_YES or ANSWER_NO): a question whose Yes
    // cannot be undone, such as closing under open files, defaults to No. Prompters that
    // show no button answer as question() does.
    virtual int question_with_default(const std::string& text, const std::string& caption, PROMPT_ICON icon,
                                      PROMPT_ANSWER default_answer) {
        (void)default_answer;
        return question(text, caption, icon);
    }

    // Whether a script a volume carries may run, asked with its name and text (as
    // script_consent_question and script_text_shown give them): ANSWER_YES or ANSWER_NO
    // from a person, ANSWER_CANCEL when nobody was asked. Only a person at a display is
    // asked; the others answer Cancel, since a script is code from whoever made the volume
    // and a run at a terminal may itself be a script.
    virtual int script_consent(const std::string& /*name*/, const std::string& /*text*/,
                               const std::string& /*caption*/) {
        return ANSWER_CANCEL;
    }

    // The prompt dialogs answer PROMPT_ENTERED with the buffer filled (zero-terminated),
    // PROMPT_CANCELLED, or PROMPT_SILENT / PROMPT_NOT_SHOWN without a dialog.
    virtual int password(const S_PASSWORD_PROMPT&, const std::string&) { return PROMPT_SILENT; }
    // The response typed for an ActivCard challenge (display text as shown).
    virtual int activcard_response(const std::string& /*challenge_display*/, char* /*response*/, size_t /*size*/,
                                   const std::string& /*caption*/) {
        return PROMPT_SILENT;
    }
    // Mode 0: the recovery dialog (may also answer PROMPT_REMOTE_UNLOCK); mode 1: the
    // plain passphrase dialog filled from the security device.
    virtual int passphrase(char* /*buffer*/, size_t /*size*/, int /*mode*/, const std::string& /*caption*/) {
        return PROMPT_SILENT;
    }
    virtual int coded_unlock(char* /*response*/, size_t /*size*/, const std::string& /*challenge*/,
                             const std::string& /*caption*/) {
        return PROMPT_SILENT;
    }
    // An existing file chosen in a file-open dialog, offering the filter's files first
    // (filter_name, pattern) and all files: PROMPT_ENTERED with the path, or PROMPT_CANCELLED.
    virtual int choose_file(const std::string& /*title*/, const std::string& /*filter_name*/,
                            const std::string& /*pattern*/, std::string* /*path*/) {
        return PROMPT_SILENT;
    }
    // A message with OK and Cancel: ANSWER_OK or ANSWER_CANCEL. Enter answers OK.
    virtual int ok_cancel(const std::string&, const std::string&, PROMPT_ICON) { return ANSWER_CANCEL; }
    // Yes, No and Cancel with No for Enter: ANSWER_YES, ANSWER_NO or ANSWER_CANCEL.
    virtual int yes_no_cancel(const std::string&, const std::string&, PROMPT_ICON) { return ANSWER_CANCEL; }
    // Retry and Cancel: ANSWER_RETRY or ANSWER_CANCEL.
    virtual int retry_cancel(const std::string&, const std::string&, PROMPT_ICON) { return ANSWER_CANCEL; }
    // A name to save under, in a file-save dialog offering the filter's files first and all
    // files: PROMPT_ENTERED with the path (its folder exists), or PROMPT_CANCELLED. The
    // dialog asks nothing about an existing file; the caller does.
    virtual int choose_save_file(const std::string& /*title*/, const std::string& /*filter_name*/,
                                 const std::string& /*pattern*/, std::string* /*path*/) {
        return PROMPT_SILENT;
    }
};

// Answers Cancel and No to everything, "silent" to every prompt, and prints messages to
// standard error (the only place an unattended run can report to).
class C_SILENT_PROMPTER : public C_PROMPTER {
public:
    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
};

// What the header repair question says, in the window and at a terminal: its title, the
// warning, the explanation paragraph by paragraph, and what confirms the repair.
inline constexpr const char* HEADER_REPAIR_TITLE = "Unexplained Change to this File Detected";
inline constexpr const char* HEADER_REPAIR_WARNING =
    "WARNING: Please read carefully before deciding to repair or restore this file.";
inline constexpr const char* HEADER_REPAIR_TEXTS[] = {
    "Vellumark has detected that the volume file header has changed since the last time it was accessed "
    "through a normal program operation. This change may be an indication of file corruption.",
    "If you have recently accessed this file using an earlier version of Vellumark, then the change is okay "
    "and simply due to the fact that versions of Vellumark before v3.00 are not compatible with this file "
    "integrity check feature.",
    "If you have not just accessed this volume with an older version of Vellumark, then the change is "
    "unexplained and you might want to restore your volume from a recent backup, or alternatively, allow "
    "Vellumark to attempt to repair the problem.",
    "A shadow copy of this same information exists and appears to be valid. If you choose to have Vellumark "
    "revert back to this shadow copy, we recommend that you first back up this entire volume as a safety "
    "precaution. ",
};
inline constexpr const char* HEADER_REPAIR_CONFIRM =
    "You must check this box to confirm your intent to repair this file.";

// The text of a message on one line: its line breaks become blanks, never running two
// words together, and blanks at either end are dropped.
std::string text_on_one_line(const std::string& text);

// The question about a volume's script of that name, and its text as a person is shown
// it: control characters other than line breaks and tabs written out, so that none can
// hide a line or move a terminal's cursor.
std::string script_consent_question(const std::string& name);
std::string script_text_shown(const std::string& text);

// The prompter in force: the silent one until a program installs its own, and whenever
// prompts are switched off.
C_PROMPTER& prompter();
// Switches every prompt off (an unattended run) or on again.
void set_prompts_silent(bool silent);
// Installs a prompter (not owned); null restores the silent one.
void set_prompter(C_PROMPTER* prompter);
// The silent prompter itself, for runs that must not ask whatever is installed.
C_PROMPTER& silent_prompter();
