/*
 * Passes the engine's questions to the current prompter with the caption added, and returns the
 * prompter's codes or its own for input it refuses. Caption, silent flag, window pointers and
 * device source are plain variables of this file without a lock, so calls belong on one thread.
 * Buffers are checked before a prompter sees them, and the copies of secrets made here are wiped
 * before return.
 */
#include "engine/prompts/user_interface.h"

#include <openssl/crypto.h>

#include <optional>

#include "engine/devices/device_password_source.h"
#include "engine/prompts/prompter.h"

namespace {

// Interface state belongs to the program's interface thread, as the dialogs do.
void* g_instance = nullptr;
void* g_owner = nullptr;
std::optional<std::string> g_title;
int g_silent = 0;
// Not owned: nothing here frees it, so whoever sets it must keep it alive or set another.
C_DEVICE_PASSWORD_SOURCE* g_device_source = nullptr;

}  // namespace

C_DEVICE_PASSWORD_SOURCE* device_password_source() { return g_device_source; }
void set_device_password_source(C_DEVICE_PASSWORD_SOURCE* source) { g_device_source = source; }

// Instance and owner are replaced on every call, even by null; only a null title leaves the old
// value.
void C_UI::set(void* instance, void* owner, const char* title) {
    g_instance = instance;
    g_owner = owner;
    if (title)
        g_title = title;
}

void C_UI::clear() { g_title.reset(); }
// Both flags must change together: get_password reads this one, while the other prompts are quiet
// only through the prompter.
void C_UI::silent(int on) {
    g_silent = on;
    // The engine's own questions (the header repair) stay quiet too.
    set_prompts_silent(on != 0);
}
int C_UI::silent() { return g_silent; }
void* C_UI::instance() { return g_instance; }
void* C_UI::owner() { return g_owner; }
std::string C_UI::title() { return g_title.value_or(std::string()); }

int C_UI::get_password(const char* prompt, char* password, size_t size, const char* volume_path,
                       const char* serial_text, bool new_volume) {
    if (g_silent)
        return PROMPT_SILENT;
    if (!password || size == 0)
        return PROMPT_NOT_SHOWN;
    S_PASSWORD_PROMPT request;
    request.prompt = prompt ? prompt : "";
    request.password = password;
    request.size = size;
    request.volume_path = volume_path ? volume_path : "";
    request.serial_text = serial_text ? serial_text : "";
    request.new_volume = new_volume;
    return prompter().password(request, title());
}

// Asks once, then tries that one response on each key in turn until one fits, so the person need
// not say which token they hold.
int C_UI::perform_activcard_challenge(const S_ACTIV_KEY* keys, size_t count) {
    char challenge[ACTIVCARD_CHALLENGE_DIGITS];
    char display[ACTIVCARD_DISPLAY_SIZE];
    if (!activcard_make_challenge(challenge, display))
        return PROMPT_NOT_SHOWN;
    char typed[32] = {};
    int end = prompter().activcard_response(display, typed, sizeof typed, title());
    if (end != PROMPT_ENTERED) {
        OPENSSL_cleanse(typed, sizeof typed);
        return end;
    }
    uint8_t response[ACTIVCARD_RESPONSE_BYTES];
    // If the digits cannot be packed the loop is skipped, and like null keys or a count of 0 this
    // ends as ACTIVCARD_NO_MATCH.
    bool packed = activcard_digits_to_bytes(response, typed);
    OPENSSL_cleanse(typed, sizeof typed);
    int result = ACTIVCARD_NO_MATCH;
    for (size_t i = 0; packed && keys && i < count; ++i) {
        if (activcard_check_response(keys[i], challenge, sizeof challenge, response, sizeof response)) {
            result = 0;
            break;
        }
    }
    OPENSSL_cleanse(response, sizeof response);
    return result;
}

int C_UI::get_passphrase(char* buffer, size_t size, int mode) {
    // Refused here, so a prompter gets only 0, where an empty answer may choose the remote unlock,
    // or 1.
    if (mode != 0 && mode != 1)
        return PASSPHRASE_BAD_MODE;
    if (!buffer || size == 0)
        return PROMPT_NOT_SHOWN;
    return prompter().passphrase(buffer, size, mode, title());
}

int C_UI::get_coded_unlock(char* response, size_t size, const char* challenge) {
    if (!response || size == 0)
        return PROMPT_NOT_SHOWN;
    return prompter().coded_unlock(response, size, challenge ? challenge : "", title());
}

void C_UI::message(const char* text) { prompter().message(text ? text : "", title(), PROMPT_ICON::none); }

int C_UI::confirm(const char* text) {
    // A cancelled question counts as no.
    return prompter().question(text ? text : "", title(), PROMPT_ICON::none) == ANSWER_YES ? 1 : 0;
}

namespace {

// One answer of the password prompt; the buffer is wiped whatever the answer.
int ask_once(const char* prompt, const std::string& volume_path, bool new_password, std::string* out) {
    char buffer[256] = {};
    int end = C_UI().get_password(prompt, buffer, sizeof buffer, volume_path.c_str(), "", new_password);
    if (end == PROMPT_ENTERED) *out = buffer;
    OPENSSL_cleanse(buffer, sizeof buffer);
    // Callers get one code for a prompt that could not be answered, whether the run is silent or
    // the prompt was not shown.
    return end == PROMPT_NOT_SHOWN ? PROMPT_SILENT : end;
}

// The bytes are overwritten before clear(), which only resets the length and may leave them in
// memory.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

// A new password is asked for twice: "abc" and then "abd" gives 144. On any end but
// PROMPT_ENTERED, *out keeps its old value.
int ask_password_text(const char* prompt, const std::string& volume_path, bool new_password, std::string* out) {
    std::string first;
    int end = ask_once(prompt, volume_path, new_password, &first);
    if (end == PROMPT_ENTERED && new_password) {
        std::string again;
        // Path and new_password repeat the first request, by which a prompter reading a pipe knows
        // to give the same line again as the confirmation.
        end = ask_once("Verify new password", volume_path, true, &again);
        if (end == PROMPT_ENTERED && again != first) end = 144;
        wipe(again);
    }
    if (end == PROMPT_ENTERED) *out = first;
    wipe(first);
    return end;
}
