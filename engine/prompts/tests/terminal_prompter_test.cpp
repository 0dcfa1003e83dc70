// The prompter of a run without a display, fed through a pipe on standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/common/result_codes.h"
#include "engine/prompts/terminal_prompter.h"
#include "engine/prompts/user_interface.h"

namespace {

// Standard input reads the text from a pipe while the object lives.
class PipedStdin {
public:
    explicit PipedStdin(const std::string& text) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        EXPECT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(ends[1]);
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
    }
    ~PipedStdin() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

struct Answer {
    int end;
    std::string text;
};

Answer ask(C_TERMINAL_PROMPTER& p, const char* volume, bool new_volume, size_t size = 64) {
    char buffer[256] = "untouched";
    S_PASSWORD_PROMPT request;
    request.prompt = "Password";
    request.password = buffer;
    request.size = size;
    request.volume_path = volume;
    request.new_volume = new_volume;
    const int end = p.password(request, "caption");
    return {end, end == PROMPT_ENTERED ? std::string(buffer) : std::string()};
}

}  // namespace

TEST(TerminalPrompter, APipeGivesEachPasswordOnceAndItsRetriesTheSame) {
    PipedStdin input("first\r\nsecond\nnew one\n");
    C_TERMINAL_PROMPTER p("test");
    // A line break, with or without its carriage return, is not part of the password.
    Answer a = ask(p, "/a.vmkv", false);
    EXPECT_EQ(a.end, PROMPT_ENTERED);
    EXPECT_EQ(a.text, "first");
    // A retry for the same volume gets the same line, so a wrong password stays wrong.
    a = ask(p, "/a.vmkv", false);
    EXPECT_EQ(a.text, "first");
    // Another volume reads the next line.
    a = ask(p, "/b.vmkv", false);
    EXPECT_EQ(a.text, "second");
    // A new password is given once and confirmed by the same line, once.
    a = ask(p, "/c.vmkv", true);
    EXPECT_EQ(a.text, "new one");
    a = ask(p, "/c.vmkv", true);
    EXPECT_EQ(a.text, "new one");
    // The pipe is empty now: the password is missing, and nothing waits.
    a = ask(p, "/c.vmkv", true);
    EXPECT_EQ(a.end, PROMPT_NOT_SHOWN);
}

TEST(TerminalPrompter, APipedPasswordThatDoesNotFitIsRefusedNotCut) {
    PipedStdin input(std::string(20, 'x') + "\nshort\n");
    C_TERMINAL_PROMPTER p("test");
    testing::internal::CaptureStderr();
    // Refused as invalid, as a password given too long is: not "missing".
    EXPECT_EQ(ask(p, "/a.vmkv", false, 10).end, VE_PASSWORD_INVALID);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 9 characters"), std::string::npos);
    // The line was read to its end: the next one is whole.
    EXPECT_EQ(ask(p, "/b.vmkv", false, 10).text, "short");
}

TEST(TerminalPrompter, APipeGivesThePresentAndTheNewPasswordLineByLine) {
    PipedStdin input("old\nnew\n");
    C_TERMINAL_PROMPTER p("test");
    set_prompter(&p);
    std::string old_password, new_password;
    EXPECT_EQ(ask_password_text("Present password", "/v.vmkv", false, &old_password), PROMPT_ENTERED);
    EXPECT_EQ(ask_password_text("Enter new password", "/v.vmkv", true, &new_password), PROMPT_ENTERED);
    EXPECT_EQ(old_password, "old");
    EXPECT_EQ(new_password, "new");
    set_prompter(nullptr);
}

TEST(TerminalPrompter, MessagesAreOneLineNamedForTheProgram) {
    C_TERMINAL_PROMPTER p("vmkopen");
    testing::internal::CaptureStderr();
    p.message("There are files open.\r\rClose them\rfirst.", "Open Vellumark Volume", PROMPT_ICON::warning);
    p.failure(142, "Incorrect password.", "Open Vellumark Volume", PROMPT_ICON::warning);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vmkopen: There are files open. Close them first.\n");
}
