// The prompter of a run without a display, fed through a pipe on standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/common/result_codes.h"
#include "engine/prompts/terminal_prompter.h"
#include "engine/prompts/tests/pty_session.h"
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

// The recovery prompts from a pipe: one line each, as a script gives them.
TEST(TerminalPrompter, RecoveryPromptsReadALineFromAPipe) {
    const struct {
        const char* what;
        const char* input;
        int mode;  // -1: the coded unlock
        int end;
        const char* text;
    } cases[] = {
        {"passphrase, trailing blanks and tabs cut, leading kept", "  Group phrase \t \nnext\n", 1, PROMPT_ENTERED,
         "  Group phrase"},
        {"recovery passphrase", "Group phrase\n", 0, PROMPT_ENTERED, "Group phrase"},
        {"empty line chooses the remote unlock", "\nGroup phrase\n", 0, PROMPT_REMOTE_UNLOCK, ""},
        {"empty line is no passphrase", "\nGroup phrase\n", 1, PROMPT_NOT_SHOWN, ""},
        {"nothing piped in", "", 0, PROMPT_NOT_SHOWN, ""},
        {"response", "123 456-789\r\n", -1, PROMPT_ENTERED, "123 456-789"},
        {"empty response", "\n", -1, PROMPT_NOT_SHOWN, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PipedStdin input(c.input);
        C_TERMINAL_PROMPTER p("vmkrekey");
        set_prompter(&p);
        char buffer[64] = "untouched";
        testing::internal::CaptureStderr();
        const int end = c.mode < 0 ? C_UI().get_coded_unlock(buffer, sizeof buffer, "1234 5678")
                                   : C_UI().get_passphrase(buffer, sizeof buffer, c.mode);
        const std::string shown = testing::internal::GetCapturedStderr();
        set_prompter(nullptr);
        EXPECT_EQ(end, c.end);
        EXPECT_STREQ(buffer, end == PROMPT_ENTERED ? c.text : "");
        // The challenge is shown whoever answers it; nothing typed is.
        EXPECT_EQ(shown.find("Challenge Sequence: 1234 5678\n") != std::string::npos, c.mode < 0) << shown;
        if (*c.text) {
            EXPECT_EQ(shown.find(c.text), std::string::npos) << shown;
        }
    }
}

namespace {

// get_passphrase or get_coded_unlock in a child on a terminal: "<end>:<text>".
std::string recovery_prompt_child(int mode) {
    C_TERMINAL_PROMPTER p("vmkrekey");
    set_prompter(&p);
    char buffer[128] = {};
    const int end = mode < 0 ? C_UI().get_coded_unlock(buffer, sizeof buffer, "1234 5678")
                             : C_UI().get_passphrase(buffer, sizeof buffer, mode);
    return std::to_string(end) + ":" + buffer;
}

}  // namespace

// At a terminal the recovery prompts read as the password prompt does: echo off while the
// secret is typed and back on after, an empty line asked again (or, at the recovery
// passphrase, taken as the remote unlock), Ctrl-D and Ctrl-C cancel.
TEST(TerminalPrompter, RecoveryPromptsOnATerminalKeepWhatIsTypedOffTheScreen) {
    const struct {
        const char* what;
        int mode;
        const char* prompt;
        const char* keys;  // typed after each showing of the prompt, '|' between them
        const char* report;
    } cases[] = {
        {"passphrase", 1, "Administrator Passphrase: ", "Hidden phrase 7 \t", "0:Hidden phrase 7"},
        {"passphrase after an empty line", 1, "Administrator Passphrase: ", "|Hidden phrase 7", "0:Hidden phrase 7"},
        {"recovery passphrase", 0, "Administrator Passphrase: ", "Hidden phrase 7", "0:Hidden phrase 7"},
        {"remote unlock", 0, "Administrator Passphrase: ", "", "60:"},
        {"response", -1, "Response: ", "Hidden 4417 0042", "0:Hidden 4417 0042"},
        {"response after an empty line", -1, "Response: ", "|Hidden 4417 0042", "0:Hidden 4417 0042"},
        {"Ctrl-D", -1, "Response: ", "\x04", "2:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vmk_test::C_PTY_CHILD child([&] { return recovery_prompt_child(c.mode); });
        ASSERT_TRUE(child.started());
        std::string keys = c.keys;
        for (;;) {
            ASSERT_TRUE(child.wait_for(c.prompt)) << child.shown();
            const size_t bar = keys.find('|');
            const std::string answer = keys.substr(0, bar);
            child.type(answer.empty() || answer[0] != '\x04' ? answer + "\n" : answer);
            if (bar == std::string::npos) break;
            keys.erase(0, bar + 1);
        }
        int status = 0;
        EXPECT_EQ(child.finish(&status), c.report) << child.shown();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(child.shown().find("Hidden"), std::string::npos) << child.shown();
        EXPECT_EQ(child.shown().find("Challenge Sequence: 1234 5678") != std::string::npos, c.mode < 0);
        EXPECT_EQ(child.shown().find("an empty line for the Remote Unlock") != std::string::npos, c.mode == 0);
        EXPECT_TRUE(child.echoes());
    }
    // Ctrl-C at the prompt cancels it, with the echo back on, and no later prompt asks.
    for (const int mode : {0, -1}) {
        vmk_test::C_PTY_CHILD child([&] {
            C_TERMINAL_PROMPTER p("vmkrekey");
            set_prompter(&p);
            char buffer[128] = {};
            const int first = mode < 0 ? C_UI().get_coded_unlock(buffer, sizeof buffer, "1234 5678")
                                       : C_UI().get_passphrase(buffer, sizeof buffer, mode);
            const int second = C_UI().get_passphrase(buffer, sizeof buffer, 1);
            return std::to_string(first) + ":" + std::to_string(second) + ":" + buffer;
        });
        ASSERT_TRUE(child.wait_for(mode < 0 ? "Response: " : "Administrator Passphrase: ")) << child.shown();
        child.type("Hidden half");
        child.type("\x03");
        int status = 0;
        EXPECT_EQ(child.finish(&status), "2:2:") << child.shown();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(child.shown().find("Hidden"), std::string::npos) << child.shown();
        size_t asked = 0;
        for (size_t at = 0; (at = child.shown().find("Administrator Passphrase: ", at)) != std::string::npos; ++at)
            ++asked;
        EXPECT_EQ(asked, mode == 0 ? 1u : 0u) << "no second prompt: " << child.shown();
        EXPECT_TRUE(child.echoes());
    }
}

// A changed header's repair is asked on the terminal with what the window says: only yes
// repairs, and a file whose repair was declined is not asked about again in the run (a
// program opens a volume more than once). Ctrl-D, an empty line or anything else is No.
TEST(TerminalPrompter, TheHeaderRepairIsAskedOnTheTerminal) {
    const struct {
        const char* keys;
        const char* report;  // the answer, then the one for the same file asked again
        int asked;           // how often the question showed
    } cases[] = {
        {"yes\n", "1:1", 2}, {" Y \n", "1:1", 2}, {"no\n", "2:2", 1},
        {"\n", "2:2", 1},    {"\x04", "2:2", 1},  {"yes please\n", "2:2", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        vmk_test::C_PTY_CHILD child([] {
            C_TERMINAL_PROMPTER p("vmkopen");
            const int first = p.confirm_header_repair("/v/My\nVolume.vmkv");
            const int again = p.confirm_header_repair("/v/My\nVolume.vmkv");
            return std::to_string(first) + ":" + std::to_string(again);
        });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for("Repair File? ")) << child.shown();
        child.type(c.keys);
        if (std::string(c.report) == "1:1") {
            ASSERT_TRUE(child.wait_for("Repair File? ")) << child.shown();
            child.type(c.keys);
        }
        int status = 0;
        EXPECT_EQ(child.finish(&status), c.report) << child.shown();
        const std::string& shown = child.shown();
        // The name cannot break the question's lines.
        EXPECT_NE(shown.find("Unexplained Change to this File Detected\r\n/v/My\\x0AVolume.vmkv\r\n"),
                  std::string::npos)
            << shown;
        size_t asked = 0;
        for (size_t at = 0; (at = shown.find("Repair File?", at)) != std::string::npos; ++at) ++asked;
        EXPECT_EQ(asked, static_cast<size_t>(c.asked)) << shown;
        EXPECT_TRUE(child.echoes());
    }
    // From a pipe nobody weighs the warning: No, without a word and without reading.
    PipedStdin input("yes\nsecret\n");
    C_TERMINAL_PROMPTER p("vmkopen");
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.confirm_header_repair("/v/a.vmkv"), ANSWER_CANCEL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ask(p, "/v/a.vmkv", false).text, "yes");
}

// A wrong password is said before the prompt comes back at a terminal; from a pipe the
// program's last line says it.
TEST(TerminalPrompter, AWrongPasswordIsSaidBeforeTheNextPrompt) {
    vmk_test::C_PTY_CHILD child([] {
        C_TERMINAL_PROMPTER p("vmkopen");
        std::string answers;
        for (int run = 0; run < 2; ++run) {
            answers += ask(p, "/v/a.vmkv", false).text + ";";
            p.failure(VE_WRONG_PASSWORD, "", "", PROMPT_ICON::warning);
        }
        // Another failure is not a wrong password.
        p.failure(VE_DAMAGED, "", "", PROMPT_ICON::warning);
        return answers + ask(p, "/v/a.vmkv", false).text;
    });
    ASSERT_TRUE(child.started());
    for (const char* typed : {"first", "second", "third"}) {
        ASSERT_TRUE(child.wait_for("Password: ")) << child.shown();
        child.type(std::string(typed) + "\n");
    }
    int status = 0;
    EXPECT_EQ(child.finish(&status), "first;second;third") << child.shown();
    EXPECT_EQ(child.shown(), "Password: \r\nvmkopen: Incorrect password.\r\nPassword: \r\nPassword: \r\n")
        << child.shown();

    PipedStdin input("wrong\n");
    C_TERMINAL_PROMPTER p("vmkopen");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask(p, "/v/a.vmkv", false).text, "wrong");
    p.failure(VE_WRONG_PASSWORD, "", "", PROMPT_ICON::warning);
    EXPECT_EQ(ask(p, "/v/a.vmkv", false).text, "wrong");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
