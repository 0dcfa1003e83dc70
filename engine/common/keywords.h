// Command-line keywords: "/KEYWORD=value" and "-KEYWORD", matched without case and
// accepted abbreviated down to a minimum length. The same routines read keyword defaults
// from CONFIG.INI, so a value there behaves like one typed on a command line.
//
// A value in double or single quotation marks keeps its case and its blanks; every other
// character of a prepared line is upper case. Quoted text is never taken for a keyword, so
// a path such as "/home/ann/go/x.vmkv" cannot pass for /GO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Upper-cases the line in place except what stands between quotation marks. Only ASCII
// letters change: UTF-8 sequences pass through untouched.
void prep_for_parse(char* line);
void prep_for_parse(std::string& line);

// Looks for "/" (else "-") followed by the keyword on a prepared line. The first
// min_length letters must be there; further letters must match the keyword as far as the
// line goes, and the keyword must end at the end of the line, a blank, a tab, "/" or "=".
// value gets the text behind "=" (nullopt without one); flag becomes 1 without a value or
// for a yes word, 0 for a no word, and stays as it was otherwise. Returns the keyword's
// first letter in the line, or null (value and flag untouched) when it is not there.
const char* parse_token(const char* line, const char* keyword, int min_length,
                        std::optional<std::string>* value, int* flag);

// A keyword a program knows, and the letters it may be shortened to.
struct S_KNOWN_KEYWORD {
    const char* keyword;
    int min_length;
};

// The words of a raw command line that no keyword of the list accounts for, as written:
// "/WORD" and "-WORD" whose word is none of the keywords (or a shortening of one not
// shorter than its minimum), every "--word", and words that stand alone outside any
// keyword's value.
struct S_UNKNOWN_WORD {
    std::string text;
    // For a word without a mark: the keyword written just before it without "=", if any
    // ("/password secret" gives "secret" after "password").
    std::string after;
};
std::vector<S_UNKNOWN_WORD> unknown_keywords(const std::string& line, const std::vector<S_KNOWN_KEYWORD>& known);

// One value: quoted up to the same mark (or the end), else up to a blank, tab or "/".
std::string parse_string(const char* text);

// The decimal number at the start of the text after blanks and tabs; 0 when there is none.
// Numbers beyond the int range are clamped.
int parse_int(const char* text);

// A key of exactly 16 hexadecimal digits, blanks and tabs ignored, at most 20 characters
// looked at; the first digit pair becomes the last byte. 1 when all 8 bytes were read.
int parse_key(const char* text, uint8_t out[8]);

// "1", Y, YES, TRUE, ON / "0", N, NO, FALSE, OFF in any case; null is neither.
int is_yes(const char* text);
int is_no(const char* text);

// The first place within the first n bytes of the buffer (which need not end with a zero)
// where the text stands, compared without case; null when either is null, the text is
// empty or longer than n.
const char* lfindni(const char* buffer, const char* text, size_t n);
