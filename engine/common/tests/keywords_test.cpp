/*
 * Checks the command-line code with tables of typed lines and expected results. The parser tests
 * follow the path of a real run: arguments are joined into one line with quoted values,
 * prep_for_parse upper-cases what lies outside the quotes, and parse_token then looks for one
 * keyword at a time. The searched keywords are in upper case, so a typed line has to be prepared
 * first. Further tests cover the value parsers, exit codes, path checks, the masking of values in
 * argv, unknown words and failure lines.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/common/command_line.h"
#include "engine/common/keywords.h"

namespace {

// Takes the line by value because prep_for_parse changes its argument in place, and the tables
// must keep the text as typed.
std::string prepared(std::string line) {
    prep_for_parse(line);
    return line;
}

// A value of nullopt means the keyword stood without "=", while an empty string means "=" was
// there with nothing behind it. For a keyword that is not found, value is not compared.
struct TokenCase {
    const char* line;  // as typed; prepared before the search
    const char* keyword;
    int min_length;
    bool found;
    std::optional<std::string> value;
};

// The minimum length works both ways: with 3, "/unm" is UNMAP and "/un" is not, but a longer word
// such as "/UNMAPX" fails as well, since each typed letter has to match the keyword. An unquoted
// path gives an empty value because its first "/" already ends it.
TEST(ParseToken, AbbreviationsQuotesPathsAndCase) {
    const TokenCase cases[] = {
        // abbreviations down to the minimum, and no further
        {"/unm", "UNMAP", 3, true, std::nullopt},
        {"/UNMA", "UNMAP", 3, true, std::nullopt},
        {"-unmap", "UNMAP", 3, true, std::nullopt},
        {"/un", "UNMAP", 3, false, std::nullopt},
        {"/UNMAPX", "UNMAP", 3, false, std::nullopt},
        {"/UNMX", "UNMAP", 3, false, std::nullopt},
        {"/UNMAP=ALL", "UNMAP", 3, true, "ALL"},
        {"/unmap=all", "UNMAP", 3, true, "ALL"},
        {"/UNMAP = 'a b'", "UNMAP", 3, true, "a b"},
        {"/silent/go", "GO", 2, true, std::nullopt},
        {"/silent\t/go", "SILENT", 3, true, std::nullopt},
        // a keyword that only starts another one is not found, the real one later is
        {"/MAPX /MAP=\"x\"", "MAP", 3, true, "x"},
        // paths survive whole only when quoted; unquoted values end at "/"
        {"/map=\"/home/ann/x y.vmkv\" /go", "MAP", 3, true, "/home/ann/x y.vmkv"},
        {"/map='/home/Ann/My Volumes/x.vmkv'", "MAP", 3, true, "/home/Ann/My Volumes/x.vmkv"},
        {"/map=/home/ann/x.vmkv", "MAP", 3, true, ""},  // what quoting is for
        // quoted text never passes for a keyword
        {"/map=\"/home/ann/GO/x\"", "GO", 2, false, std::nullopt},
        {"/map=\"/tmp/-silent\" /sound=0", "SILENT", 3, false, std::nullopt},
        {"/description=\"a /go b\" /go", "GO", 2, true, std::nullopt},
        // an apostrophe inside a word hides nothing
        {"/description=Ann's /go", "GO", 2, true, std::nullopt},
        // empty and unterminated values
        {"/password=", "PASSWORD", 4, true, ""},
        {"/password=\"", "PASSWORD", 4, true, ""},
        {"/password=\"open end", "PASSWORD", 4, true, "open end"},
        {"", "MAP", 3, false, std::nullopt},
        // "/" is looked for before "-"
        {"-SOUND /SOUND=0", "SOUND", 5, true, "0"},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = prepared(c.line);
        // A marker that no case expects, so a search that fails but still clears or sets the value
        // is noticed.
        std::optional<std::string> value = "untouched";
        const char* at = parse_token(line.c_str(), c.keyword, c.min_length, &value, nullptr);
        EXPECT_EQ(at != nullptr, c.found);
        // Nothing was found, so there is no position to read from and the checks below must be
        // skipped.
        if (!c.found) {
            EXPECT_EQ(value, "untouched");
            continue;
        }
        EXPECT_EQ(value, c.value);
        // The returned position is the keyword's first letter, behind the "/" or "-". Two letters
        // are compared because an abbreviation may be shorter than the keyword.
        EXPECT_EQ(std::string(at, 2), std::string(c.keyword, 2));
    }
}

// A keyword without a value counts as yes. A value that is neither a yes nor a no word leaves the
// flag alone, so a caller can preset its default and keep it.
TEST(ParseToken, FlagFromValue) {
    struct Case {
        const char* line;
        int flag;  // -1: left as it was
    } const cases[] = {
        {"/SOUND", 1},     {"/SOUND=yes", 1}, {"/SOUND=On", 1},  {"/SOUND=1", 1},   {"/SOUND=0", 0},
        {"/SOUND=off", 0}, {"/SOUND=n", 0},   {"/SOUND=maybe", -1}, {"/SOUND=\"\"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = prepared(c.line);
        int flag = -1;
        // The keyword counts as found even when its value says nothing about the flag, as with
        // "maybe".
        ASSERT_NE(parse_token(line.c_str(), "SOUND", 5, nullptr, &flag), nullptr);
        EXPECT_EQ(flag, c.flag);
    }
    // 7 is neither yes nor no, so any write to the flag by a failed search would show.
    int flag = 7;
    EXPECT_EQ(parse_token("/GO", "SOUND", 5, nullptr, &flag), nullptr);
    EXPECT_EQ(flag, 7);
}

// A quotation mark protects text only where a value begins. The apostrophe in "Ann's" is inside a
// word, so the rest of that line is still upper-cased and "/go" stays a keyword. Only ASCII
// letters change; bytes of a UTF-8 sequence pass through.
TEST(PrepForParse, UpperCasesOutsideQuotesOnly) {
    EXPECT_EQ(prepared("/map=x.vmkv /go"), "/MAP=X.VMKV /GO");
    EXPECT_EQ(prepared("/desc='Mixed Case' /go"), "/DESC='Mixed Case' /GO");
    EXPECT_EQ(prepared("/map=\"/home/Ann\" /d=e:"), "/MAP=\"/home/Ann\" /D=E:");
    EXPECT_EQ(prepared("/desc = 'Kept'"), "/DESC = 'Kept'");
    EXPECT_EQ(prepared("/desc=Ann's /go"), "/DESC=ANN'S /GO");
    EXPECT_EQ(prepared("/name=\xC3\xA9t\xC3\xA9"), "/NAME=\xC3\xA9T\xC3\xA9");  // UTF-8 bytes untouched
}

// A bare value ends at a blank or "/". A quoted one ends only at the same kind of mark that opened
// it, so a double quote can stand inside single quotes.
TEST(ParseString, QuotedAndBareValues) {
    EXPECT_EQ(parse_string("  abc def"), "abc");
    EXPECT_EQ(parse_string("abc/def"), "abc");
    EXPECT_EQ(parse_string("\"a/b c\" d"), "a/b c");
    EXPECT_EQ(parse_string("'it\"s'"), "it\"s");
    EXPECT_EQ(parse_string(""), "");
    EXPECT_EQ(parse_string(nullptr), "");
}

// Leading blanks and tabs are skipped and reading stops at the first character that is no digit.
// Text without a number and null both give 0, and a number too large for an int stops at the
// highest int.
TEST(ParseInt, AtoiRules) {
    EXPECT_EQ(parse_int("  42xyz"), 42);
    EXPECT_EQ(parse_int("\t-7"), -7);
    EXPECT_EQ(parse_int(""), 0);
    EXPECT_EQ(parse_int("abc"), 0);
    EXPECT_EQ(parse_int("99999999999"), 2147483647);
    EXPECT_EQ(parse_int(nullptr), 0);
}

// The digits are read in pairs and stored from the last pair to the first: "ef" ends up in key[0]
// and "01" in key[7]. Blanks between the digits are ignored.
TEST(ParseKey, SixteenDigitsLastPairFirst) {
    uint8_t key[8];
    ASSERT_EQ(parse_key("0123 4567 89ab cdef", key), 1);
    const uint8_t want[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(0, memcmp(key, want, 8));
    // One digit too few, one too many, a character that is no hex digit, and no text at all.
    for (const char* bad : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", ""}) {
        SCOPED_TRACE(bad);
        // A nonzero start value shows that a refused text clears the key's first byte and does not
        // leave the old one.
        key[0] = 0x55;
        EXPECT_EQ(parse_key(bad, key), 0);
        EXPECT_EQ(key[0], 0);
    }
    // Only 20 characters are looked at: digits behind them do not count.
    EXPECT_EQ(parse_key("0123 4567 89ab cdef 0", key), 1);
}

// Words match whole and in any case, so "yess" and "o" are neither yes nor no. Both functions
// return false for such words and for null, which is why callers cannot take "not yes" to mean no.
TEST(YesNo, Words) {
    for (const char* yes : {"1", "y", "Yes", "TRUE", "on"}) EXPECT_TRUE(is_yes(yes) && !is_no(yes)) << yes;
    for (const char* no : {"0", "N", "no", "False", "OFF"}) EXPECT_TRUE(is_no(no) && !is_yes(no)) << no;
    for (const char* neither : {"", "2", "yess", "o"}) EXPECT_FALSE(is_yes(neither) || is_no(neither)) << neither;
    EXPECT_FALSE(is_yes(nullptr));
    EXPECT_FALSE(is_no(nullptr));
}

TEST(Lfindni, BoundedCaseBlindSearch) {
    // The array has a zero in the middle and none at the end, so the search must go by the given
    // length and not by string rules.
    const char buffer[] = {'x', 'V', 'm', 'K', 'v', 0, 'A', 'B'};
    EXPECT_EQ(lfindni(buffer, "vmk", sizeof buffer), buffer + 1);
    EXPECT_EQ(lfindni(buffer, "ab", sizeof buffer), buffer + 6);  // past a zero byte
    // The match would start at index 6 and need index 7, but a length of 7 ends at index 6.
    EXPECT_EQ(lfindni(buffer, "ab", 7), nullptr);                 // not within n
    EXPECT_EQ(lfindni(buffer, "", sizeof buffer), nullptr);
    // Nine characters are sought in eight bytes, so there is no place where they could fit.
    EXPECT_EQ(lfindni(buffer, "xvmkv_ab_", sizeof buffer), nullptr);
    EXPECT_EQ(lfindni(nullptr, "a", 3), nullptr);
}

// Double quotes are used unless the value contains one, in which case single quotes are. A bare
// path is quoted as a whole, as its slashes would otherwise start keywords. An empty value gets an
// empty pair of quotes.
TEST(JoinCommandLine, EveryValueQuotedSoPathsSurvive) {
    struct Case {
        std::vector<const char*> args;
        const char* line;
    } const cases[] = {
        {{"/map=/home/ann/x y.vmkv", "/go"}, "/map=\"/home/ann/x y.vmkv\" /go"},
        {{"-silent", "/SOUND=0"}, "-silent /SOUND=\"0\""},
        {{"/home/ann/x.vmkv"}, "\"/home/ann/x.vmkv\""},
        {{"/description=say \"hi\""}, "/description='say \"hi\"'"},
        {{"/password="}, "/password=\"\""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The first argument is the program's name; it is needed in argv but does not appear in
        // the joined line.
        std::vector<const char*> argv = {"vmkopen"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        ASSERT_EQ(join_command_line(static_cast<int>(argv.size()), argv.data(), &line), VE_SUCCESS);
        EXPECT_EQ(line, c.line);
    }
    // Through the parser: the path arrives whole, with its case.
    const char* argv[] = {"vmkopen", "/Map=/home/Ann/x y.vmkv", "/password=Secret Words", "/go"};
    std::string line;
    ASSERT_EQ(join_command_line(4, argv, &line), VE_SUCCESS);
    prep_for_parse(line);
    std::optional<std::string> map, password;
    ASSERT_NE(parse_token(line.c_str(), "MAP", 3, &map, nullptr), nullptr);
    ASSERT_NE(parse_token(line.c_str(), "PASSWORD", 4, &password, nullptr), nullptr);
    EXPECT_EQ(map, "/home/Ann/x y.vmkv");
    EXPECT_EQ(password, "Secret Words");
    EXPECT_NE(parse_token(line.c_str(), "GO", 2, nullptr, nullptr), nullptr);

    // With both kinds of marks inside, no quoting could hold the value, so joining fails. The line
    // still held the previous result, which shows that failure empties it.
    const char* both[] = {"x", "/desc=it's \"both\""};
    EXPECT_EQ(join_command_line(2, both, &line), VE_BAD_PARAMETER);
    EXPECT_EQ(line, "");
}

// A process exit status keeps only the low eight bits on POSIX systems, so 256 would reach the
// shell as 0 and look like success. Values outside 0-255 therefore become 5.
TEST(ExitCode, ResultCodesOutsideAByteBecomeFive) {
    EXPECT_EQ(exit_code_for_result(0), 0);
    EXPECT_EQ(exit_code_for_result(2), 2);
    EXPECT_EQ(exit_code_for_result(142), 142);
    EXPECT_EQ(exit_code_for_result(255), 255);
    EXPECT_EQ(exit_code_for_result(256), 5);
    EXPECT_EQ(exit_code_for_result(1010), 5);
    EXPECT_EQ(exit_code_for_result(-1), 5);
}

TEST(CheckPathValue, FileNamesFromCommandLines) {
    EXPECT_EQ(check_path_value("/home/ann/x y.vmkv"), VE_SUCCESS);
    EXPECT_EQ(check_path_value("relative/\xC3\xA9.vmkv"), VE_SUCCESS);
    EXPECT_EQ(check_path_value(""), VE_FILENAME_MISSING);
    // In order: a leading dash that looks like an option, a line break, a delete character, 260
    // characters, a UTF-8 sequence cut short, and a zero byte. The last one needs its length
    // given, or the string would end at the zero.
    for (const std::string& bad : {std::string("-rf"), std::string("a\nb"), std::string("a\x7f"), std::string(260, 'a'),
                                  std::string("bad\xC3"), std::string("a\0b", 3)})
        EXPECT_EQ(check_path_value(bad), VE_FILENAME_BAD) << bad;
}

}  // namespace

// Only the value of the named keyword goes, however it is abbreviated; a longer keyword
// that merely starts like it keeps its value.
TEST(CommandLine, HiddenValuesLeaveOtherArgumentsAlone) {
    // The mask has one star for each character, so "Secret" becomes six stars and the argument
    // keeps its length. With a minimum of 1 even "/p=" is covered, while a word without "/" or "-"
    // is no keyword and stays as it is.
    const struct {
        const char* arg;
        const char* after;
    } cases[] = {
        {"/password=Secret", "/password=******"}, {"-PASSWORD=ab", "-PASSWORD=**"},
        {"/pass=xyz", "/pass=***"},               {"/p=xyz", "/p=***"},
        {"/passwordx=keep", "/passwordx=keep"},   {"/usepassworddll", "/usepassworddll"},
        {"/map=/home/ann/p.vmkv", "/map=/home/ann/p.vmkv"}, {"/password", "/password"},
        {"password=plain", "password=plain"},
    };
    for (const auto& c : cases) {
        std::string text = c.arg;
        // The masking happens in place, so the argument has to be a writable string, and the
        // result is read back from that same string.
        char* argv[] = {const_cast<char*>("vmkopen"), text.data()};
        hide_keyword_values(2, argv, "PASSWORD", 1);
        EXPECT_STREQ(text.c_str(), c.after) << c.arg;
    }
}

TEST(CommandLine, FailureLineIsOneLineWithTheCode) {
    EXPECT_EQ(failure_line("vmkopen", VE_WRONG_PASSWORD), "vmkopen: Incorrect Vellumark volume password. (142)");
    const std::string files_open = failure_line("vmkopen", VE_FILES_OPEN);
    EXPECT_EQ(files_open.find_first_of("\r\n"), std::string::npos) << files_open;
    EXPECT_NE(files_open.find("(134)"), std::string::npos);
    const char* help[] = {"vmkmake", "/silent", "--help"};
    EXPECT_TRUE(asks_for_help(3, help));
    // "-h" as part of a value is no request for help, and neither is "/?" with more letters behind
    // it.
    const char* no_help[] = {"vmkmake", "/password=-h", "/?x"};
    EXPECT_FALSE(asks_for_help(3, no_help));
}

namespace {

// Writes each unknown word as "[word]", or as "[word@KEYWORD]" when it follows a keyword that got
// no value, so a whole result can be compared as one text. SILENT and READONLY have a minimum
// equal to their full length and accept no abbreviation.
std::string named(const std::string& line) {
    static const std::vector<S_KNOWN_KEYWORD> known = {
        {"MAP", 1}, {"UNMAP", 1}, {"SILENT", 6}, {"PASSWORD", 1}, {"DRIVE", 1}, {"READONLY", 8}};
    std::string out;
    for (const S_UNKNOWN_WORD& w : unknown_keywords(line, known)) out += "[" + w.text + (w.after.empty() ? "" : "@" + w.after) + "]";
    return out;
}

}  // namespace

// The lines are not upper-cased first, so the matching has to ignore case itself and unknown words
// come back as typed. "/password" without "=" leaves "secret" as a word of its own, reported
// together with that keyword; "/password="kept"" already has its value, so the stray word is
// reported alone.
TEST(CommandLine, UnknownKeywordsAreTheWordsNoKeywordAccountsFor) {
    const struct {
        const char* line;  // as the program joins its arguments
        const char* unknown;
    } cases[] = {
        {R"(/map="/home/ann/a b.vmkv" /drive="Q" /silent)", ""},
        // Shortenings down to the minimum, any case, and keywords run together.
        {R"(/m="x" /u /SILENT/d="E" -unmap /READONLY="yes")", ""},
        {R"(/sil /silently /readonl="yes")", "[/sil][/silently][/readonl]"},
        {R"(/close="E" /silent)", "[/close]"},
        // A value is never a keyword, even when it looks like one.
        {R"(/map="/close/x.vmkv" /password="/silent --go")", ""},
        // Double-dash words stay whole (the program quotes them as it finds them).
        {R"("--unmap=E" "--silent")", "[--unmap=E][--silent]"},
        {R"(--unmap=E)", "[--unmap]"},
        {R"(/read-only)", "[/read-only]"},
        // Words without a mark, and the keyword they follow when it has no value.
        {R"("x.vmkv" /map)", "[x.vmkv]"},
        {R"(/password "secret" /silent)", "[secret@password]"},
        {R"(/password="kept" "stray")", "[stray]"},
    };
    for (const auto& c : cases) EXPECT_EQ(named(c.line), c.unknown) << c.line;
}

TEST(CommandLine, FailureLinesKeepWordsApartAndNameAMissingFileAlike) {
    // Line breaks of a text become one blank: no two words run together.
    const std::string cannot_open = failure_line("vmkopen", VE_CANNOT_OPEN_FILE);
    EXPECT_NE(cannot_open.find("location. This operation"), std::string::npos) << cannot_open;
    EXPECT_NE(cannot_open.find("already open, please"), std::string::npos) << cannot_open;
    EXPECT_EQ(cannot_open.find_first_of("\r\n"), std::string::npos);

    // A volume file that is not there reads the same whichever code the program gives.
    const std::string missing = "/nonexistent-folder-for-this-test/v.vmkv";
    // The two codes share one text for a missing file, but each keeps its own number at the end of
    // the line.
    EXPECT_EQ(failure_line("vmkopen", VE_CANNOT_OPEN_FILE, missing), "vmkopen: Volume file not found. (114)");
    EXPECT_EQ(failure_line("vmkrekey", VE_FILE_NOT_FOUND, missing), "vmkrekey: Volume file not found. (113)");
    // A file that is there but cannot be opened keeps its own text.
    EXPECT_EQ(failure_line("vmkopen", VE_CANNOT_OPEN_FILE, "/"), cannot_open);
}
