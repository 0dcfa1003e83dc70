/*
 * Small text helpers for searching, trimming, encoding and escaping, which keep no state between
 * calls. Letter and digit tests are written out for ASCII, so results do not depend on the locale
 * and bytes above 127 are handled as plain bytes. Some functions edit the caller's string, others
 * return a new one, and xml_escape fills a fixed buffer and can throw.
 */
#include "engine/common/text.h"

#include <cstdio>
#include <cstring>

#include "engine/common/hex.h"

namespace {

char text_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The end is cut first and then bounds the search from the front, so text made up wholly of
// dropped characters ends as an empty string.
void trim_if(std::string& text, bool (*drop)(char)) {
    size_t end = text.size();
    while (end > 0 && drop(text[end - 1])) --end;
    size_t start = 0;
    while (start < end && drop(text[start])) ++start;
    text = text.substr(start, end - start);
}

}  // namespace

// The cast keeps bytes above 127 positive. Past the end the result is 0, which a NUL inside the
// text gives too.
int char_at(std::string_view text, size_t position) {
    return position < text.size() ? static_cast<unsigned char>(text[position]) : 0;
}

// Returns the first match, or -1. An empty part matches at 0.
int find_text_nocase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return -1;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < part.size() && text_upper(text[i + k]) == text_upper(part[k])) ++k;
        if (k == part.size()) return static_cast<int>(i);
    }
    return -1;
}

void trim_blanks(std::string& text) {
    trim_if(text, [](char c) { return c == ' '; });
}

void trim_white_space(std::string& text) {
    trim_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

std::string& unescape_newlines(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += "\r\n";
            // Skips the n, which has been consumed together with the backslash.
            ++i;
        } else {
            out += text[i];
        }
    }
    text.swap(out);
    return text;
}

std::string url_encode(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Three output characters per byte is the worst case, so the string need not grow.
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '+';
        } else if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// lead is the name with its equals sign, as in "requestid=". out is cleared first, so it is empty
// whenever the result is 0; it may be null if only presence matters.
int get_query_value(std::string_view query, std::string_view lead, std::string* out) {
    if (out) out->clear();
    const int at = lead.empty() ? -1 : find_text_nocase(query, lead);
    if (at < 0) return 0;
    std::string_view raw = query.substr(static_cast<size_t>(at) + lead.size());
    raw = raw.substr(0, raw.find('&'));
    // The limit applies before decoding, so 200 times %2F is cut to 511 characters and yields 170
    // slashes.
    if (raw.size() > 511) raw = raw.substr(0, 511);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            value += ' ';
        } else if (raw[i] == '%') {
            // An escape needs two characters after the percent sign; in "ab%4" there is one, so
            // the value ends as "ab".
            if (i + 2 >= raw.size()) break;
            value += static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2]));
            i += 2;
        } else {
            value += raw[i];
        }
    }
    if (value.empty()) return 0;
    if (out) *out = std::move(value);
    return 1;
}

// Null text is treated as empty. The result is built in work first, so a throw leaves out
// unwritten.
void xml_escape(const char* text, char* out, size_t size) {
    std::string work;
    for (const char* p = text ? text : ""; *p; ++p) {
        switch (*p) {
            case '"': work += "&quot;"; break;
            case '&': work += "&amp;"; break;
            case '\'': work += "&apos;"; break;
            case '<': work += "&lt;"; break;
            case '>': work += "&gt;"; break;
            default: work += *p;
        }
        // Checked after each addition, so work passes the limit by at most one entity. Callers
        // must catch const char*, as this is no std::exception.
        if (work.size() > 1990) throw "Memory overflow";
    }
    copy_text_cut(out, size, work);
}

// Makes control characters visible, so a name with a line feed shows \x0A and stays on one line.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
std::string name_shown(const std::string& name) {
    std::string out;
    for (const unsigned char c : name) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}
