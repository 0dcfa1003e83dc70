/*
 * Reads keywords and values out of command-line text. A line first goes through prep_for_parse,
 * because parse_token compares the upper-cased keyword with it exactly; unknown_keywords takes the
 * raw line and folds case itself. All three step over quoted stretches with the same two helpers,
 * so they agree on what is quoted. The value behind "=" is cut out by parse_string, and the yes
 * and no word lists turn it into a flag.
 */
#include "engine/common/keywords.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_quote(char c) { return c == '"' || c == '\''; }

// A quotation mark opens a quoted stretch only where a value or a word may start: at the
// start of the line, after a blank or tab, or after "=" (blanks between allowed). An
// apostrophe inside a word ("Ann's") is text, so it cannot hide the keywords behind it.
bool opens_quote(const char* line, size_t i) {
    if (!is_quote(line[i])) return false;
    size_t j = i;
    while (j > 0 && is_blank(line[j - 1])) --j;
    // In order: start of line, blanks before the mark, or "=" directly before it. In "Ann's" the
    // character before the mark is "n", so it stays text.
    return j == 0 || j < i || line[j - 1] == '=';
}

// Index just past the quoted stretch that opens at i (or of the end of the line).
size_t skip_quoted(const char* line, size_t i) {
    const char mark = line[i];
    const char* close = std::strchr(line + i + 1, mark);
    // A mark without a partner quotes the rest of the line; the result then points at the
    // terminating zero, which ends the callers' loops.
    return close ? static_cast<size_t>(close - line) + 1 : std::strlen(line);
}

bool equal_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (upper(*a) != upper(*b)) return false;
    // Equal only if both texts ended together, so "YE" does not pass for "YES".
    return *a == *b;
}

bool is_one_of(const char* text, const char* const* words) {
    if (!text) return false;
    for (; *words; ++words)
        if (equal_nocase(text, *words)) return true;
    return false;
}

// Where the keyword ends when it stands at p (just behind the "/" or "-"); null otherwise.
const char* match_keyword(const char* p, const char* keyword, size_t min_length) {
    // min_length must not exceed the keyword's length. A match then proves that the line holds
    // that many characters, so reading p[min_length] next stays inside it.
    if (std::strncmp(p, keyword, min_length) != 0) return nullptr;
    // With PASSWORD and a minimum of 4, "PASSW=x" stops at "=" and matches, while "PASSX" stops at
    // "X" and is refused.
    size_t n = min_length;
    while (p[n] && keyword[n] && p[n] == keyword[n]) ++n;
    const char next = p[n];
    if (next == '\0' || is_blank(next) || next == '/' || next == '=') return p + n;
    return nullptr;
}

}  // namespace

void prep_for_parse(char* line) {
    if (!line) return;
    for (size_t i = 0; line[i];) {
        if (opens_quote(line, i)) {
            i = skip_quoted(line, i);
            continue;
        }
        line[i] = upper(line[i]);
        ++i;
    }
}

void prep_for_parse(std::string& line) { prep_for_parse(line.data()); }

const char* parse_token(const char* line, const char* keyword, int min_length,
                        std::optional<std::string>* value, int* flag) {
    if (!line || !keyword || !*keyword) return nullptr;
    std::string word(keyword);
    for (char& c : word) c = upper(c);
    // The minimum is brought into 1 to the word's length, as match_keyword requires; 0 becomes 1,
    // and 40 for "MAP" becomes 3.
    size_t minimum = min_length < 1 ? 1 : static_cast<size_t>(min_length);
    if (minimum > 30) minimum = 30;
    if (minimum > word.size()) minimum = word.size();

    // The whole line is searched for "/" before "-" is tried, so in "-GO=no /GO" the later "/GO"
    // wins.
    for (const char prefix : {'/', '-'}) {
        for (size_t i = 0; line[i];) {
            if (opens_quote(line, i)) {
                i = skip_quoted(line, i);
                continue;
            }
            if (line[i] == prefix) {
                if (const char* end = match_keyword(line + i + 1, word.c_str(), minimum)) {
                    while (is_blank(*end)) ++end;
                    std::optional<std::string> found;
                    // "/GO=" gives an empty text rather than nullopt, so it counts neither as a
                    // bare keyword nor as yes or no, and the flag stays.
                    if (*end == '=') found = parse_string(end + 1);
                    if (flag) {
                        if (!found || is_yes(found->c_str()))
                            *flag = 1;
                        else if (is_no(found->c_str()))
                            *flag = 0;
                    }
                    // Must come after the flag is settled, because the move empties found.
                    if (value) *value = std::move(found);
                    return line + i + 1;
                }
            }
            ++i;
        }
    }
    return nullptr;
}

namespace {

bool known_keyword(const std::string& word, const std::vector<S_KNOWN_KEYWORD>& known) {
    for (const S_KNOWN_KEYWORD& k : known) {
        const size_t length = std::strlen(k.keyword);
        // A minimum longer than the keyword is lowered to its full length, so the keyword written
        // out is still accepted.
        const size_t minimum = k.min_length < 1 ? 1 : std::min(static_cast<size_t>(k.min_length), length);
        if (word.size() < minimum || word.size() > length) continue;
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i) same = upper(word[i]) == upper(k.keyword[i]);
        if (same) return true;
    }
    return false;
}

bool keyword_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::vector<S_UNKNOWN_WORD> unknown_keywords(const std::string& text, const std::vector<S_KNOWN_KEYWORD>& known) {
    std::vector<S_UNKNOWN_WORD> unknown;
    const char* line = text.c_str();
    std::string bare;  // the last keyword, while it stands without a value
    size_t i = 0;
    while (line[i]) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        if (opens_quote(line, i)) {
            // A word of its own in quotation marks: what the command line made of an
            // argument that is no keyword ("--silent", a bare path).
            const size_t end = skip_quoted(line, i);
            // close is where the text ends, without the closing mark if there is one. The test end
            // - 1 > i keeps a lone mark at the end of the line from being taken as its own
            // partner.
            const size_t close = line[end - 1] == line[i] && end - 1 > i ? end - 1 : end;
            if (close > i + 1) unknown.push_back({std::string(line + i + 1, close - i - 1), bare});
            bare.clear();
            i = end;
            continue;
        }
        if (line[i] == '/' || line[i] == '-') {
            size_t end = i + 1;
            // "/" ends a word but "-" does not: "/MAP/GO" is two keywords, while "--silent" yields
            // the word "-silent", which the letter test below refuses.
            while (line[end] && !is_blank(line[end]) && line[end] != '=' && line[end] != '/' && !is_quote(line[end]))
                ++end;
            const std::string word(line + i + 1, end - i - 1);
            bool letters = !word.empty();
            for (const char c : word) letters = letters && keyword_letter(c);
            if (!letters || !known_keyword(word, known)) unknown.push_back({std::string(line + i, end - i), {}});
            // Kept for unknown keywords too, so a following lone word can still be reported
            // together with the word before it.
            bare = word;
            i = end;
            if (line[i] == '=') {
                bare.clear();
                // The value, as parse_string reads it.
                ++i;
                while (is_blank(line[i])) ++i;
                if (is_quote(line[i]))
                    i = skip_quoted(line, i);
                else
                    while (line[i] && !is_blank(line[i]) && line[i] != '/') ++i;
            }
            continue;
        }
        size_t end = i;
        while (line[end] && !is_blank(line[end])) ++end;
        // Only a blank ends such a word, so "dir/file" is reported whole.
        unknown.push_back({std::string(line + i, end - i), bare});
        bare.clear();
        i = end;
    }
    return unknown;
}

std::string parse_string(const char* text) {
    if (!text) return {};
    while (is_blank(*text)) ++text;
    if (is_quote(*text)) {
        const char* close = std::strchr(text + 1, *text);
        return close ? std::string(text + 1, close) : std::string(text + 1);
    }
    const char* end = text;
    while (*end && !is_blank(*end) && *end != '/') ++end;
    return std::string(text, end);
}

int parse_int(const char* text) {
    if (!text) return 0;
    while (is_blank(*text)) ++text;
    // strtoll saturates at the long long limits, so even an endless row of digits reaches the
    // clamping below with the right sign.
    const long long n = std::strtoll(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

int parse_key(const char* text, uint8_t out[8]) {
    if (!out) return 0;
    // On failure only this first byte is changed; the other seven are written solely when the
    // whole key was read.
    out[0] = 0;
    if (!text) return 0;
    uint8_t key[8] = {};
    int digits = 0;
    // Blanks count towards the 20 characters: four groups of four digits with single blanks take
    // 19 and fit.
    for (int i = 0; i < 20 && text[i]; ++i) {
        const char c = text[i];
        if (is_blank(c)) continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (upper(c) >= 'A' && upper(c) <= 'F')
            v = upper(c) - 'A' + 10;
        else
            return 0;
        if (digits == 16) return 0;
        // Digits 0 and 1 go to byte 7, digits 14 and 15 to byte 0. The even digit fills the high
        // half and the odd one is added below it, so a leading "1F" makes key[7] 0x1F.
        uint8_t& b = key[7 - digits / 2];
        b = static_cast<uint8_t>(digits % 2 == 0 ? v << 4 : b | v);
        ++digits;
    }
    if (digits != 16) return 0;
    std::memcpy(out, key, 8);
    return 1;
}

int is_yes(const char* text) {
    static const char* const words[] = {"1", "Y", "YES", "TRUE", "ON", nullptr};
    return is_one_of(text, words) ? 1 : 0;
}

int is_no(const char* text) {
    static const char* const words[] = {"0", "N", "NO", "FALSE", "OFF", nullptr};
    return is_one_of(text, words) ? 1 : 0;
}

const char* lfindni(const char* buffer, const char* text, size_t n) {
    if (!buffer || !text) return nullptr;
    const size_t length = std::strlen(text);
    if (length == 0 || length > n) return nullptr;
    // Comparing i + length with n keeps every read within the n bytes, since the buffer may lack a
    // zero.
    for (size_t i = 0; i + length <= n; ++i) {
        size_t k = 0;
        while (k < length && upper(buffer[i + k]) == upper(text[k])) ++k;
        if (k == length) return buffer + i;
    }
    return nullptr;
}
