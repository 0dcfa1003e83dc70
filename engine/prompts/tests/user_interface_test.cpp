/*
 * Runs C_UI against a scripted prompter and checks which result code each answer becomes, then
 * calls the password provider functions with a stub library. The fixture installs the script
 * before each of its tests; a test sets what the script will answer, calls C_UI, and compares the
 * code, the buffer and the recorded questions. The prompter, the silent flag and the caption are
 * shared by the whole program, so they are put back after each test. The provider test stands
 * alone and needs no prompter.
 */
#include "engine/prompts/user_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/prompts/password_provider.h"
#include "engine/prompts/prompter.h"

namespace {

// Records what was asked and answers from a script.
class C_SCRIPTED_PROMPTER : public C_PROMPTER {
public:
    std::vector<std::string> asked;
    std::string caption;
    std::string typed;
    int end = PROMPT_ENTERED;
    int answer = ANSWER_YES;
    // When set, it works out the token's answer from the display shown; a fixed text cannot do
    // that, because the answer depends on the challenge.
    std::function<std::string(const std::string&)> respond;

    int confirm_header_repair(const std::string& f) override { asked.push_back("repair " + f); return ANSWER_CANCEL; }
    void message(const std::string& text, const std::string& cap, PROMPT_ICON) override {
        asked.push_back("message " + text);
        caption = cap;
    }
    int question(const std::string& text, const std::string& cap, PROMPT_ICON) override {
        asked.push_back("question " + text);
        caption = cap;
        return answer;
    }
    int password(const S_PASSWORD_PROMPT& r, const std::string& cap) override {
        asked.push_back("password " + r.prompt + " " + r.serial_text);
        caption = cap;
        return fill(r.password, r.size, typed);
    }
    int activcard_response(const std::string& display, char* out, size_t size, const std::string&) override {
        asked.push_back("activcard " + display);
        return fill(out, size, respond ? respond(display) : typed);
    }
    int passphrase(char* out, size_t size, int mode, const std::string&) override {
        asked.push_back("passphrase " + std::to_string(mode));
        return fill(out, size, typed);
    }
    int coded_unlock(char* out, size_t size, const std::string& challenge, const std::string&) override {
        asked.push_back("coded " + challenge);
        return fill(out, size, typed);
    }

private:
    // Writes only when the scripted end is PROMPT_ENTERED, cut to size - 1 characters; with
    // another end the buffer keeps what it held.
    int fill(char* out, size_t size, const std::string& text) {
        if (end == PROMPT_ENTERED)
            std::snprintf(out, size, "%s", text.c_str());
        return end;
    }
};

class UserInterface : public ::testing::Test {
protected:
    void SetUp() override { set_prompter(&script); }
    // Without this a silent flag or caption left by one test would change the next, and the
    // prompter would still point at a destroyed script.
    void TearDown() override {
        set_prompter(nullptr);
        C_UI::silent(0);
        C_UI::clear();
    }
    C_SCRIPTED_PROMPTER script;
    C_UI ui;
};

// The challenge as the dialog shows it, back to the digits the token is given.
std::string challenge_digits(const std::string& display) {
    // Drops the blanks and reverses the rest: "12 34" becomes "4321".
    std::string d;
    for (char c : display)
        if (c != ' ')
            d += c;
    return std::string(d.rbegin(), d.rend());
}

// Takes only bytes 7 down to 4, high half first, so 0x12 in byte 7 starts the text with "12-". The
// dashes stay in, as a person might type them, so a match also shows that they are passed over.
std::string token_answer(const S_ACTIV_KEY& key, const std::string& display) {
    uint8_t answer[8];
    activcard_expected_answer(key, challenge_digits(display).c_str(), answer);
    std::string s;
    for (int i = 7; i >= 4; --i)
        s += std::to_string(answer[i] >> 4) + std::to_string(answer[i] & 15) + "-";
    return s;
}

}  // namespace

TEST_F(UserInterface, SilentRunsAskNothing) {
    C_UI::silent(1);
    char buffer[16] = "untouched";
    // This 140 comes from C_UI's own flag, before the prompter is reached; the token and coded
    // unlock calls below have no such check and depend on what prompter() gives while silent.
    EXPECT_EQ(ui.get_password("Password:", buffer, sizeof buffer, "/v.vmkv", "ABCDEFGH", false), 140);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(ui.confirm("Really?"), 0);
    S_ACTIV_KEY key{};
    EXPECT_EQ(ui.perform_activcard_challenge(&key, 1), 140);
    EXPECT_EQ(ui.get_coded_unlock(buffer, sizeof buffer, "1234"), 140);
    EXPECT_EQ(prompter().confirm_header_repair("/v.vmkv"), ANSWER_CANCEL);
    // The message is evaluated only on failure, when the list has an entry, so asked[0] is not
    // read from an empty list.
    EXPECT_TRUE(script.asked.empty()) << script.asked[0];
    C_UI::silent(0);
    EXPECT_EQ(ui.confirm("Really?"), 1) << "prompts are back";
}

TEST_F(UserInterface, CaptionFollowsSetAndClear) {
    C_UI::set(nullptr, nullptr, "Vellumark Open");
    C_UI::set(nullptr, nullptr, nullptr);  // keeps the caption
    ui.message("hello");
    EXPECT_EQ(script.caption, "Vellumark Open");
    C_UI::clear();
    EXPECT_EQ(ui.confirm("sure?"), 1);
    EXPECT_EQ(script.caption, "");
    // Only ANSWER_YES counts as 1.
    script.answer = ANSWER_NO;
    EXPECT_EQ(ui.confirm("sure?"), 0);
}

TEST_F(UserInterface, PasswordAndPassphraseResults) {
    char buffer[8];
    script.typed = "secret";
    EXPECT_EQ(ui.get_password("Password:", buffer, sizeof buffer, "/v.vmkv", "ABCDEFGH", false), 0);
    EXPECT_STREQ(buffer, "secret");
    script.end = PROMPT_CANCELLED;
    EXPECT_EQ(ui.get_password("Password:", buffer, sizeof buffer, "", "", true), 2);
    // The script would answer 2 here, so 5 shows that the mode was refused before the prompter was
    // called.
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, 2), 5);
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, -1), 5);
    // The two entries are the get_password calls above.
    EXPECT_EQ(script.asked.size(), 2u) << "a bad mode shows nothing";
    script.end = PROMPT_REMOTE_UNLOCK;
    EXPECT_EQ(ui.get_passphrase(buffer, sizeof buffer, 0), 60);
}

// The answer fits keys[2] alone: with a count of 3 the search reaches it, with 2 it stops short
// and gives 150.
TEST_F(UserInterface, ActivCardTriesEveryKey) {
    S_ACTIV_KEY keys[3] = {{{1, 2, 3, 4, 5, 6, 7, 8}}, {{9, 9, 9, 9, 9, 9, 9, 9}}, {{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}}};
    // The person holds the third token.
    script.respond = [&](const std::string& display) { return token_answer(keys[2], display); };
    EXPECT_EQ(ui.perform_activcard_challenge(keys, 3), 0);
    EXPECT_EQ(ui.perform_activcard_challenge(keys, 2), 150);
    // Two digits cannot be packed into a response, so no key is tried and the result is the same
    // 150 as for a wrong token.
    script.respond = [](const std::string&) { return std::string("12"); };
    EXPECT_EQ(ui.perform_activcard_challenge(keys, 3), 150) << "too few digits";
    script.end = PROMPT_CANCELLED;
    EXPECT_EQ(ui.perform_activcard_challenge(keys, 3), 2);
}

TEST(PasswordProvider, EntriesResultsAndMissingLibrary) {
    const std::string stub = std::string(VMK_TEST_PROVIDER);
    char buffer[32] = "as it was";
    EXPECT_EQ(password_provider_volume_password("/nonexistent/libvmkpwd32.so", "p", "s", "d", buffer, 32), 0);
    EXPECT_EQ(password_provider_volume_password("relative/libvmkpwd32.so", "p", "s", "d", buffer, 32), 0);
    EXPECT_STREQ(buffer, "as it was");

    // The stub returns the length it wrote: 6 for the serial, 1 for the bar and 7 for the
    // description.
    EXPECT_EQ(password_provider_volume_password(stub, "/v.vmkv", "SERIAL", "My disk", buffer, 32), 14);
    EXPECT_STREQ(buffer, "SERIAL|My disk");
    EXPECT_EQ(password_provider_volume_password(stub, "cancel", "", "", buffer, 32), -1);
    EXPECT_EQ(password_provider_volume_password(stub, "unknown", "", "", buffer, 32), 0);
    EXPECT_EQ(password_provider_volume_password(stub, "unterminated", "", "", buffer, 32), 1);
    // The stub fills all 32 bytes without a terminator; a length of 31 shows that the last byte
    // was made one.
    EXPECT_EQ(std::strlen(buffer), 31u);
    // A fault inside the provider fails the request, not the program, and leaves nothing behind.
    EXPECT_EQ(password_provider_volume_password(stub, "/v/fault.vmkv", "", "", buffer, 32), 0);
    // The stub had written "half" before it faulted, so an empty buffer means the partial answer
    // was cleared.
    EXPECT_EQ(std::strlen(buffer), 0u);
    EXPECT_EQ(password_provider_new_volume_password(stub, buffer, 32), 1);
    EXPECT_STREQ(buffer, "new-secret");
    // Beside the test programs there is no provider.
    std::strcpy(buffer, "kept");
    EXPECT_EQ(PasswordProviderGetNewVolumePassword(buffer, 32), 0);
    EXPECT_STREQ(buffer, "kept");
}
