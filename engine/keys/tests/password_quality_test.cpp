/*
 * Exercises the password rules, the weak-password dictionary and the random pool. Several of them
 * keep state for the whole process: the place of CONFIG.INI, the installed profile source and the
 * dictionary that InitDictionary starts. A test that changes one puts it back before it ends, and
 * the dictionary fixture does so in TearDown. Dictionary tests build a real file in a temporary
 * folder and load it in the background; some use a C_DICTIONARY object of their own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/keys/dictionary.h"
#include "engine/keys/password_quality.h"
#include "engine/keys/random_pool.h"
#include "engine/common/settings.h"
#include "platform/tests/memory_search.h"

namespace {

TEST(PasswordValid, Lengths) {
    EXPECT_EQ(password_valid(nullptr), 0);
    EXPECT_EQ(password_valid(""), 0);
    EXPECT_EQ(password_valid("x"), 1);
    EXPECT_EQ(password_valid(std::string(255, 'p').c_str()), 1);
    EXPECT_EQ(password_valid(std::string(256, 'p').c_str()), 0);
}

// The last case asks for 25 bytes, more than one 20-byte SHA-1 output, so it needs a second PBKDF2
// block.
TEST(Pbkdf2, MatchesRfc6070) {
    const struct {
        const char* password;
        const char* salt;
        uint32_t iterations;
        size_t length;
        const char* hex;
    } cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        ASSERT_EQ(PBKDF2(out, c.length, c.password, reinterpret_cast<const uint8_t*>(c.salt), strlen(c.salt),
                         c.iterations),
                  1);
        std::string hex;
        char b[3];
        for (size_t i = 0; i < c.length; ++i) {
            snprintf(b, sizeof b, "%02x", out[i]);
            hex += b;
        }
        EXPECT_EQ(hex, c.hex) << c.password << " " << c.iterations;
    }
    // Filled with ones, so that the zeros after a refused call must come from PBKDF2 itself.
    uint8_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(PBKDF2(out, sizeof out, "p", reinterpret_cast<const uint8_t*>("s"), 1, 0), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
}

// No dictionary is started here, so the points alone decide. The rows cover the start value for a
// length, the penalty, and runs of equal or rising characters.
TEST(StrengthChecker, Scores) {
    const struct {
        const char* password;
        int penalty;
        int score;
    } cases[] = {
        {"aaaaaaa", 0, 0},              // 15, r = 6 takes 42
        {"", 0, 0},
        {"abcdef", 0, 0},               // short: start 0
        {"Tq7#mZ2!kW9$pR", 0, 4},       // 60 + 7*4 + 4*4 + 3*4 + 3*4 = 128
        {"Tq7#mZ2!kW9$pR", 1, 4},       // 103
        {"qwxzpvmt", 0, 1},             // 30, lower 8 > third 2: 30/20 = 1
        {"qwxzpvmt", 1, 0},             // 5
        {"Hx3$", 0, 0},                 // 0 + 7 + 4 + 3 + 3 = 17
        {"abcdefghij", 0, 0},           // 50, r = 9 takes 63
        {"Zq8&Zq8&Zq8&Zq8&", 0, 4},     // 60 + 8 + 28+16+15+15 = 142
    };
    for (const auto& c : cases)
        EXPECT_EQ(PasswordStrengthChecker(c.password, c.penalty), c.score) << '"' << c.password << '"' << c.penalty;
}

S_PASSWORD_PROFILE strict_profile() {
    S_PASSWORD_PROFILE p;
    p.min_digits = 2;
    p.min_symbols = 1;
    p.min_uppercase = 1;
    p.min_lowercase = 3;
    return p;
}

// Needs the section and key names to match whatever their letter case, blanks around the equals
// sign to be ignored and the same key in another section to be passed over. "ab12" then fails for
// its missing capital.
TEST(PasswordProfile, ReadFromConfigIni) {
    char tmpl[] = "/tmp/vmk-profile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::ofstream ini(dir + "/CONFIG.INI");
        ini << "[Other]\nPasswordMinDigits=9\n[global]\npasswordmindigits = 2\nPasswordMinUppercase=1\n";
    }
    // CONFIG.INI is looked for in the folder of this program path; the program itself need not
    // exist.
    set_ini_section(true, (dir + "/vmkmake").c_str(), nullptr);
    EXPECT_EQ(ValidateAgainstPasswordProfile("Ab12"), 1);
    EXPECT_EQ(ValidateAgainstPasswordProfile("ab12"), 0);
    EXPECT_EQ(GetPasswordProfileHelpString(),
              "Passwords must include at least 2 digits, 0 symbols, 1 uppercase and 0 lowercase characters.");
    set_ini_section(false, nullptr, nullptr);
    std::filesystem::remove_all(dir);
}

TEST(PasswordProfile, RulesAndHelpText) {
    set_password_profile_source([] { return S_PASSWORD_PROFILE{}; });
    EXPECT_EQ(GetPasswordProfileHelpString(),
              "Passwords must include at least 0 digits, 0 symbols, 0 uppercase and 0 lowercase characters.");
    EXPECT_EQ(ValidateAgainstPasswordProfile(""), 1);

    set_password_profile_source(strict_profile);
    EXPECT_EQ(GetPasswordProfileHelpString(),
              "Passwords must include at least 2 digits, 1 symbols, 1 uppercase and 3 lowercase characters.");
    EXPECT_EQ(ValidateAgainstPasswordProfile("abcD12!"), 1);
    EXPECT_EQ(ValidateAgainstPasswordProfile("abcD1!x"), 0);   // one digit
    EXPECT_EQ(ValidateAgainstPasswordProfile("abD12!"), 0);    // two lower-case
    EXPECT_EQ(ValidateAgainstPasswordProfile("abcd12 x"), 0);  // a blank is no symbol; no upper-case
    set_password_profile_source([] {
        S_PASSWORD_PROFILE p = strict_profile();
        p.help = "Ask the help desk.";
        return p;
    });
    EXPECT_EQ(GetPasswordProfileHelpString(), "Ask the help desk.");
    // Null brings back the CONFIG.INI source for later tests.
    set_password_profile_source(nullptr);
}

// Gives each test a folder of its own and a way to build a dictionary in it. build returns the
// path of the finished file, but loading is left to the test, since some use InitDictionary and
// others a C_DICTIONARY object.
class DictionaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vmk-dict-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Lets go of the dictionary before its folder disappears. This also runs after tests that
        // did not call InitDictionary, so it has to cope with having nothing to release.
        UnInitDictionary();
        std::filesystem::remove_all(dir_);
    }
    std::string build(const std::string& words) {
        const std::string list = dir_ + "/words.txt";
        // The temporary stream is closed at the end of this statement, so the list is complete
        // before build_dictionary reads it; binary mode keeps the line ends as given.
        std::ofstream(list, std::ios::binary) << words;
        EXPECT_EQ(build_dictionary(list, dir_ + "/Dictionary.dat"), 1);
        return dir_ + "/Dictionary.dat";
    }
    std::string dir_;
};

TEST_F(DictionaryTest, LookupIsCaseFoldedOnTheQueryOnly) {
    // The list mixes three line ends, CR LF, LF and a lone CR, and has an empty line. Blanks stay
    // inside an entry, which is why "zebra" alone is not found below.
    build("password\r\nPassword\n\nletmein\rzebra crossing\n");
    InitDictionary(dir_.c_str());
    ASSERT_TRUE(wait_for_dictionary(5000));
    EXPECT_EQ(IsCommonPhrase("PASSWORD"), 1);
    EXPECT_EQ(IsCommonPhrase("password"), 1);
    EXPECT_EQ(IsCommonPhrase("LetMeIn"), 1);
    EXPECT_EQ(IsCommonPhrase("zebra crossing"), 1);
    EXPECT_EQ(IsCommonPhrase("zebra"), 0);
    EXPECT_EQ(IsCommonPhrase(""), 0);
    // "Password" was stored as it stands; no query is ever looked up with a capital.
    const uint64_t capital = dictionary_entry("Password", 8);
    EXPECT_NE(capital, dictionary_entry("password", 8));
}

TEST_F(DictionaryTest, LongLinesAndLongQueriesAreCut) {
    const std::string line(60, 'q');
    build(line + "\n");
    InitDictionary(dir_.c_str());
    ASSERT_TRUE(wait_for_dictionary(5000));
    // The builder keeps 49 characters, a query 50: the two never meet.
    EXPECT_EQ(IsCommonPhrase(line.c_str()), 0);
    EXPECT_EQ(IsCommonPhrase(std::string(49, 'q').c_str()), 1);
}

TEST_F(DictionaryTest, CommonPasswordScoresZero) {
    const char* strong = "Tq7#mZ2!kW9$pR";
    // Scored before a dictionary is loaded; the same call after loading must drop to 0. The list
    // holds the word in lower case because queries are folded and entries are not.
    EXPECT_EQ(PasswordStrengthChecker(strong, 0), 4);
    build(std::string("tq7#mz2!kw9$pr\n"));
    InitDictionary(dir_.c_str());
    ASSERT_TRUE(wait_for_dictionary(5000));
    EXPECT_EQ(PasswordStrengthChecker(strong, 0), 0);
}

TEST_F(DictionaryTest, UnusableFilesLeaveItNotReady) {
    const std::string path = build("alpha\nbeta\n");
    std::ifstream in(path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});

    // Each case spoils a valid file: a count of zero, one missing byte, a changed first byte,
    // another version number or no bytes. The loader must then stay not ready and answer false to
    // lookups.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"zero entries", [&] { std::string s = good.substr(0, 40); s[36] = s[37] = s[38] = s[39] = 0; return s; }()},
        {"short", good.substr(0, good.size() - 1)},
        {"foreign head", [&] { std::string s = good; s[0] = 'X'; return s; }()},
        {"version 2", [&] { std::string s = good; s[32] = 2; return s; }()},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        C_DICTIONARY d(path);
        d.start_loading(0);
        d.stop();
        EXPECT_FALSE(d.is_ready()) << c.what;
        EXPECT_FALSE(d.contains("alpha")) << c.what;
    }
    EXPECT_EQ(IsCommonPhrase("alpha"), 0);  // no dictionary object at all
}

TEST_F(DictionaryTest, StopEndsTheLoaderWithoutWaitingOutItsDelay) {
    build("alpha\n");
    C_DICTIONARY d(dir_ + "/Dictionary.dat");
    const auto start = std::chrono::steady_clock::now();
    // The delay is a minute, so finishing within five seconds shows that stop interrupts the wait.
    d.start_loading(60000);
    d.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(d.is_ready());
}

// Runs f with 256 KiB of stack between it and this frame, so what f leaves on the stack
// lies deeper than anything the memory search itself overwrites.
template <class F>
[[gnu::noinline]] void run_deep(F f) {
    volatile char pad[256 * 1024];
    pad[0] = 0;
    f();
    // Touching the array after f keeps the frame in place during the call; volatile stops the
    // compiler from dropping these accesses.
    pad[1] = pad[0];
}

// The lower-cased copy a lookup makes of the password must not outlive the lookup.
TEST_F(DictionaryTest, LookupLeavesNoLowerCasedCopy) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory is too large to search";
#endif
    C_DICTIONARY dictionary(build("alpha\n"));
    dictionary.start_loading(0);
    for (int waited = 0; !dictionary.is_ready() && waited < 5000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(dictionary.is_ready());

    // The search sees what a finished call left on the stack.
    std::vector<uint8_t> left_behind(40);
    // Patterns are stored with their bits inverted, so that this vector is not itself a copy of
    // the text searched for.
    for (size_t i = 0; i < left_behind.size(); ++i) left_behind[i] = static_cast<uint8_t>(~('a' + (i * 5) % 26));
    run_deep([&] {
        volatile char left[40];
        for (size_t i = 0; i < sizeof left; ++i) left[i] = static_cast<char>(~left_behind[i]);
    });
    // A control: the search must find a pattern known to have been left on the stack, or the zero
    // expected at the end would prove nothing.
    ASSERT_GT(vmk_test::plaintext_copies(left_behind), 0u);

    std::vector<uint8_t> lower(40);
    // Steps of 11 instead of 5 give a different text, so remains of the control are not counted:
    // the second letter is 'l', not 'f'.
    for (size_t i = 0; i < lower.size(); ++i) lower[i] = static_cast<uint8_t>(~('a' + (i * 11) % 26));
    // Typed in capitals, so only the lookup's own copy is lower case.
    std::vector<char> typed(lower.size() + 1, 0);
    for (size_t i = 0; i < lower.size(); ++i) typed[i] = static_cast<char>(static_cast<uint8_t>(~lower[i]) - 'a' + 'A');
    bool found = true;
    run_deep([&] { found = dictionary.contains(typed.data()); });
    EXPECT_FALSE(found);
    explicit_bzero(typed.data(), typed.size());
    EXPECT_EQ(vmk_test::plaintext_copies(lower), 0u);
}

TEST(RandomPool, KeysAndGuids) {
    begin_random_data_collection();
    submit_random_data(0x12345678);
    submit_random_from_screen();
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(get_random_key(a, sizeof a), VE_SUCCESS);
    ASSERT_EQ(get_random_key(b, sizeof b), VE_SUCCESS);
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    uint8_t guid[16];
    ASSERT_EQ(make_guid(guid), VE_SUCCESS);
    EXPECT_EQ(guid[7] >> 4, 4);
    EXPECT_EQ(guid[8] & 0xC0, 0x80);
    end_random_data_collection();
}

}  // namespace
