/*
 * Asks for passwords, passphrases and responses at the terminal, or takes them as lines from
 * standard input when that is no terminal. The requests share state in the object: once a terminal
 * read is interrupted, later requests end as cancelled without asking, and failure() leaves a note
 * that the next password() turns into a line about the wrong password. A password read from
 * standard input is kept, so that a repeated request for the same volume need not read again, and
 * is wiped when it is replaced or the object goes.
 */
#include "engine/prompts/terminal_prompter.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/common/result_codes.h"
#include "engine/common/text.h"
#include "platform/processes/terminal_input.h"

namespace {

// A person at a terminal gets as many tries at an empty or overlong line as this.
constexpr int k_terminal_tries = 3;

// An empty line answers nothing.
constexpr int k_no_empty_answer = -1;

constexpr char k_passphrase_prompt[] = "Administrator Passphrase: ";
constexpr char k_recovery_choice[] =
    "Administrative Volume Recovery: type the Administrator Passphrase, or an empty line for the Remote "
    "Unlock\n";
constexpr char k_challenge_line[] = "Challenge Sequence: ";
constexpr char k_challenge_text[] =
    "Please provide this challenge sequence to your system administrator so that they may generate the "
    "corresponding one-time response for you.\n";
constexpr char k_response_prompt[] = "Response: ";
constexpr char k_repair_prompt[] = "Repair File? Type yes to repair it from the shadow copy: ";
constexpr char k_wrong_password[] = "Incorrect password.";

// Works in place. Only passphrase() uses it; typed passwords and responses keep their trailing
// blanks.
void cut_trailing_blanks(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

bool mentions_password(const std::string& text) {
    std::string lower = text;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F become where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos;
}

// "Enter new volume password: ", or for a title such as "Open Work on Q:" the title on
// its own line and "Password: " below it.
std::string terminal_prompt(const std::string& prompt) {
    if (prompt.empty()) return "Password: ";
    if (mentions_password(prompt)) return prompt + ": ";
    return prompt + "\nPassword: ";
}

// Case and surrounding blanks do not count: " Yes " and "y" agree, while "yeah" and an empty line
// do not.
bool is_yes(const char* answer) {
    std::string word = answer;
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
    // A word of blanks alone is already empty here, so the npos from the search erases nothing and
    // the answer stays a no.
    word.erase(0, word.find_first_not_of(" \t"));
    return word == "yes" || word == "y";
}

}  // namespace

C_TERMINAL_PROMPTER::C_TERMINAL_PROMPTER(std::string program) : program_(std::move(program)) {}

C_TERMINAL_PROMPTER::~C_TERMINAL_PROMPTER() { forget_piped(); }

void C_TERMINAL_PROMPTER::forget_piped() {
    // The wipe must come before clear(), which only resets the length and may leave the characters
    // in memory.
    if (!piped_.empty()) OPENSSL_cleanse(piped_.data(), piped_.size());
    piped_.clear();
    piped_path_.clear();
    piped_new_ = false;
}

void C_TERMINAL_PROMPTER::message(const std::string& text, const std::string&, PROMPT_ICON) {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), text_on_one_line(text).c_str());
}

// Prints nothing and only notes whether the latest failure was a wrong password; a failure with
// another code takes the note back.
void C_TERMINAL_PROMPTER::failure(int code, const std::string&, const std::string&, PROMPT_ICON) {
    wrong_password_ = code == VE_WRONG_PASSWORD;
}

// Any answer but yes, an ended or interrupted read included, puts the file on the declined list,
// and later calls for the same path answer Cancel without printing. Without a terminal the answer
// is Cancel too, but nothing is recorded.
int C_TERMINAL_PROMPTER::confirm_header_repair(const std::string& volume_file) {
    if (interrupted_ || !stdin_is_terminal()) return ANSWER_CANCEL;
    if (std::find(repair_declined_.begin(), repair_declined_.end(), volume_file) != repair_declined_.end())
        return ANSWER_CANCEL;
    std::string text = std::string(HEADER_REPAIR_TITLE) + "\n" + name_shown(volume_file) + "\n" +
                       HEADER_REPAIR_WARNING + "\n";
    for (const char* paragraph : HEADER_REPAIR_TEXTS) text += text_on_one_line(paragraph) + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    char answer[64] = {};
    const SECRET_READ read = read_answer_from_terminal(k_repair_prompt, answer, sizeof answer);
    if (read == SECRET_READ::interrupted) interrupted_ = true;
    if (read == SECRET_READ::entered && is_yes(answer)) return ANSWER_OK;
    repair_declined_.push_back(volume_file);
    return ANSWER_CANCEL;
}

int C_TERMINAL_PROMPTER::password(const S_PASSWORD_PROMPT& request, const std::string&) {
    if (!request.password || request.size == 0) return PROMPT_NOT_SHOWN;
    // After Ctrl-C the person wants out: a retry or a second question is not asked.
    if (interrupted_) return PROMPT_CANCELLED;
    // Taken and cleared before the input is chosen, so one failure explains at most one prompt and
    // a piped request uses the note up as well.
    const bool retry_after_wrong = wrong_password_;
    wrong_password_ = false;
    if (!stdin_is_terminal()) return password_from_stdin(request);
    // Without it the person sees the same prompt again and cannot tell a typo from a
    // prompt that did not take.
    if (retry_after_wrong) std::fprintf(stderr, "%s: %s\n", program_.c_str(), k_wrong_password);
    return password_from_terminal(request);
}

int C_TERMINAL_PROMPTER::password_from_terminal(const S_PASSWORD_PROMPT& request) {
    // As the dialog does: an empty password is no answer, so ask again.
    return from_terminal(terminal_prompt(request.prompt), request.password, request.size, k_no_empty_answer,
                         "a password has ");
}

// An empty or overlong line costs one of the three tries, and when they are spent the result is
// PROMPT_CANCELLED. An empty_answer other than k_no_empty_answer makes an empty line end the
// prompt with that code. The marker has the same value as PROMPT_NOT_SHOWN, so that code cannot be
// chosen for an empty line.
int C_TERMINAL_PROMPTER::from_terminal(const std::string& prompt, char* buffer, size_t size, int empty_answer,
                                       const char* what) {
    for (int tries = 0; tries < k_terminal_tries; ++tries) {
        switch (read_secret_from_terminal(prompt.c_str(), buffer, size)) {
        case SECRET_READ::entered:
            return PROMPT_ENTERED;
        case SECRET_READ::ended:
            return PROMPT_CANCELLED;
        case SECRET_READ::interrupted:
            interrupted_ = true;
            return PROMPT_CANCELLED;
        case SECRET_READ::failed:
            return PROMPT_NOT_SHOWN;
        case SECRET_READ::empty:
            if (empty_answer != k_no_empty_answer) return empty_answer;
            // Leaves the switch, not the loop, so the prompt is shown again while tries remain.
            break;
        case SECRET_READ::too_long:
            // One byte is kept for the terminating zero: a buffer of 64 takes 63 characters.
            std::fprintf(stderr, "%s: %sat most %zu characters\n", program_.c_str(), what, size - 1);
            break;
        }
    }
    return PROMPT_CANCELLED;
}

// A line on standard input can be read only once, so the password is remembered together with its
// volume path and kind. For an existing volume each matching request gets it again. For a new
// volume the first request reads it, the second gets the same one and wipes it, and a third reads
// a fresh line.
int C_TERMINAL_PROMPTER::password_from_stdin(const S_PASSWORD_PROMPT& request) {
    if (!piped_.empty() && request.new_volume == piped_new_ && request.volume_path == piped_path_) {
        std::snprintf(request.password, request.size, "%s", piped_.c_str());
        if (piped_new_) forget_piped();
        return PROMPT_ENTERED;
    }
    // A request for another volume or kind drops the kept password before reading, so a failed
    // read leaves none behind.
    forget_piped();
    switch (read_line_from_stdin(request.password, request.size)) {
    case SECRET_READ::entered:
        piped_ = request.password;
        piped_path_ = request.volume_path;
        piped_new_ = request.new_volume;
        return PROMPT_ENTERED;
    case SECRET_READ::too_long:
        // Cutting it would leave a password other than the one given.
        std::fprintf(stderr, "%s: the password on standard input is longer than %zu characters\n", program_.c_str(),
                     request.size - 1);
        return VE_PASSWORD_INVALID;
    // An empty line ends here too, since piped input gets no second try.
    default:
        // Nothing to read: the password is missing, as in a run that may not ask.
        return PROMPT_NOT_SHOWN;
    }
}

// Piped input is read once per call and not remembered, unlike a password, so each request
// consumes a line of its own. At a terminal from_terminal() does the asking and the retries.
int C_TERMINAL_PROMPTER::secret_line(const std::string& prompt, char* buffer, size_t size, int empty_answer) {
    if (!stdin_is_terminal()) {
        switch (read_line_from_stdin(buffer, size)) {
        case SECRET_READ::entered:
            return PROMPT_ENTERED;
        case SECRET_READ::empty:
            if (empty_answer != k_no_empty_answer) return empty_answer;
            return PROMPT_NOT_SHOWN;
        case SECRET_READ::too_long:
            std::fprintf(stderr, "%s: the line on standard input is longer than %zu characters\n", program_.c_str(),
                         size - 1);
            return PROMPT_NOT_SHOWN;
        default:
            return PROMPT_NOT_SHOWN;
        }
    }
    return from_terminal(prompt, buffer, size, empty_answer, "");
}

// In mode 0 an empty line means the remote unlock and returns PROMPT_REMOTE_UNLOCK; in other modes
// it is no answer, asked again at a terminal and PROMPT_NOT_SHOWN from a pipe. Whatever the end,
// the buffer holds a passphrase only with PROMPT_ENTERED and is wiped otherwise.
int C_TERMINAL_PROMPTER::passphrase(char* buffer, size_t size, int mode, const std::string&) {
    if (!buffer || size == 0) return PROMPT_NOT_SHOWN;
    if (interrupted_) return PROMPT_CANCELLED;
    if (mode == 0 && stdin_is_terminal()) std::fputs(k_recovery_choice, stderr);
    const int end = secret_line(k_passphrase_prompt, buffer, size, mode == 0 ? PROMPT_REMOTE_UNLOCK : k_no_empty_answer);
    if (end == PROMPT_ENTERED) cut_trailing_blanks(buffer);
    else OPENSSL_cleanse(buffer, size);
    return end;
}

int C_TERMINAL_PROMPTER::coded_unlock(char* response, size_t size, const std::string& challenge, const std::string&) {
    if (!response || size == 0) return PROMPT_NOT_SHOWN;
    if (interrupted_) return PROMPT_CANCELLED;
    // Shown whether or not a person types the answer: a script reading standard error
    // needs the challenge as much.
    std::fprintf(stderr, "%s%s\n%s", k_challenge_line, challenge.c_str(), k_challenge_text);
    // The challenge has to be out before the read blocks, or a script that computes the response
    // from it would wait forever.
    std::fflush(stderr);
    const int end = secret_line(k_response_prompt, response, size, k_no_empty_answer);
    // Wiping the full size clears whatever an unfinished read may have left in the caller's
    // buffer.
    if (end != PROMPT_ENTERED) OPENSSL_cleanse(response, size);
    return end;
}
