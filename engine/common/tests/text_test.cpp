/*
 * Checks the text helpers on short literal inputs chosen for their edges: bytes above 127, empty
 * text, escapes cut short and buffers that are too small. The helpers share no state, so the tests
 * can run in any order. Sizes and limits are tested on both sides where exact values matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/common/text.h"

namespace {

TEST(TextSearch, CharAtAndFindWithoutCase) {
    EXPECT_EQ(char_at("abc", 1), 'b');
    // The byte must come back as 233, not as the negative number a signed char would give.
    EXPECT_EQ(char_at("\xE9", 0), 0xE9);
    EXPECT_EQ(char_at("abc", 3), 0);
    EXPECT_EQ(find_text_nocase("C:\\WINDOWS\\%SystemRoot%\\x", "%SYSTEMROOT%"), 11);
    EXPECT_EQ(find_text_nocase("abc", "abcd"), -1);
    EXPECT_EQ(find_text_nocase("abc", "B"), 1);
    EXPECT_EQ(find_text_nocase("abc", "x"), -1);
}

TEST(TextTrim, BlanksAndWhiteSpace) {
    // Each input has two expected results, as trim_blanks drops spaces alone and trim_white_space
    // also drops tabs, line ends, \v and \f.
    struct Case {
        const char* in;
        const char* blanks;
        const char* white;
    } const cases[] = {
        {"  a b  ", "a b", "a b"},
        {"\t a \r\n", "\t a \r\n", "a"},
        {" \v\f ", "\v\f", ""},
        {"", "", ""},
        {"   ", "", ""},
    };
    for (const Case& c : cases) {
        std::string b = c.in, w = c.in;
        trim_blanks(b);
        trim_white_space(w);
        EXPECT_EQ(b, c.blanks) << c.in;
        EXPECT_EQ(w, c.white) << c.in;
    }
}

TEST(TextNewlines, BackslashNBecomesCrLf) {
    // Only a backslash followed by n is replaced; \x and the final lone backslash stay.
    std::string t = "one\\ntwo\\n\\x\\";
    EXPECT_EQ(unescape_newlines(t), "one\r\ntwo\r\n\\x\\");
}

TEST(UrlEncode, FormEncoding) {
    EXPECT_EQ(url_encode("a b/c"), "a+b%2fc");
    EXPECT_EQ(url_encode("\xE9"), "%e9");
    EXPECT_EQ(url_encode("Az09*-._~&="), "Az09*-._%7e%26%3d");
    EXPECT_EQ(url_encode(""), "");
}

TEST(GetQueryValue, FoundWithoutCaseAndDecoded) {
    std::string v;
    EXPECT_EQ(get_query_value("a=1&RequestId=x+y%2Fz&b=2", "requestid=", &v), 1);
    EXPECT_EQ(v, "x y/z");
    // A name that is present with an empty value gives 0, the same as a missing one.
    EXPECT_EQ(get_query_value("a=1&b=", "b=", &v), 0);
    EXPECT_EQ(get_query_value("a=1", "c=", &v), 0);
    EXPECT_EQ(get_query_value("a=ab%4", "a=", &v), 1);  // a cut escape ends the value
    EXPECT_EQ(v, "ab");
    EXPECT_EQ(get_query_value("a=" + std::string(600, 'q'), "a=", &v), 1);
    EXPECT_EQ(v.size(), 511u);
}

TEST(XmlEscape, FiveEntitiesAndTheLimit) {
    char out[64];
    xml_escape("<a & \"b\" 'c'>", out, sizeof out);
    EXPECT_STREQ(out, "&lt;a &amp; &quot;b&quot; &apos;c&apos;&gt;");
    // Ten bytes hold nine characters and the terminator: one whole &amp; and four characters of
    // the next.
    xml_escape("&&&&", out, 10);  // cut to the buffer
    EXPECT_STREQ(out, "&amp;&amp");
    // Four bytes would fit, but the fourth is the first half of the two-byte last character, so it
    // is dropped.
    xml_escape("caf\xC3\xA9", out, 5);  // never half a character
    EXPECT_STREQ(out, "caf");

    const std::string fits(1536, '&');  // 256 characters of the worst kind, and more
    char big[2000];
    // Each & grows to five characters, so 331 of them make 1655.
    EXPECT_NO_THROW(xml_escape(std::string(331, '&').c_str(), big, sizeof big));
    EXPECT_THROW(xml_escape(fits.c_str(), big, sizeof big), const char*);
    // The limit is on the escaped text: 1990 characters pass, one more does not.
    EXPECT_NO_THROW(xml_escape((std::string(1985, 'a') + "&").c_str(), big, sizeof big));
    EXPECT_THROW(xml_escape((std::string(1986, 'a') + "&").c_str(), big, sizeof big), const char*);
    // 398 times 5 is exactly 1990; one more & makes 1995 and throws.
    EXPECT_NO_THROW(xml_escape(std::string(398, '&').c_str(), big, sizeof big));
    EXPECT_THROW(xml_escape(std::string(399, '&').c_str(), big, sizeof big), const char*);
}

}  // namespace
