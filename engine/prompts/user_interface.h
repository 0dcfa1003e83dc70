// C_UI: how the volume engine and the volume utilities talk to a person while they work
// on a volume. All state is process-wide, so any code may make a C_UI and call it; a
// program sets the owner window and caption once, and switches prompts off for
// unattended runs. The dialogs themselves are behind the prompter seam.
#pragma once

#include <cstddef>
#include <string>

#include "engine/devices/activcard.h"

// Result of a challenge none of the keys answers.
constexpr int ACTIVCARD_NO_MATCH = 150;
// Result of a passphrase request in a mode that does not exist.
constexpr int PASSPHRASE_BAD_MODE = 5;

class C_UI {
public:
    C_UI() = default;
    ~C_UI() = default;

    // Remembers the instance and the owner window (opaque handles the dialogs use); a
    // non-null title replaces the caption, a null one keeps the old.
    static void set(void* instance, void* owner, const char* title);
    // Forgets the caption.
    static void clear();
    static void silent(int on);
    static int silent();

    static void* instance();
    static void* owner();
    // The caption, empty when none was set.
    static std::string title();

    // 0 entered, 2 cancelled, 140 silent (no dialog), -1 when no dialog can be shown.
    int get_password(const char* prompt, char* password, size_t size, const char* volume_path,
                     const char* serial_text, bool new_volume);
    // 0 when the typed response matches one key, 150 when none does, the dialog's end
    // code when it ended otherwise.
    int perform_activcard_challenge(const S_ACTIV_KEY* keys, size_t count);
    // Mode 0 or 1: 0 entered, 2 cancelled, 60 remote unlock chosen; 5 for another mode.
    int get_passphrase(char* buffer, size_t size, int mode);
    int get_coded_unlock(char* response, size_t size, const char* challenge);
    void message(const char* text);
    // 1 for Yes, else 0.
    int confirm(const char* text);
};

// A password asked for through C_UI into a text, for the programs that keep it there:
// 0 entered, else get_password's answer (140 also when no prompt can be shown). A new
// password is asked for twice; two different answers give 144 (verify mismatch).
int ask_password_text(const char* prompt, const std::string& volume_path, bool new_password, std::string* out);
