/*
 * Turns a program's arguments into the one line the keyword parser reads, and supplies the checks,
 * size parsing, exit codes and error messages that go with it. start_program_line() ties the steps
 * together: a call for help is answered first, then read_program_line() takes the line from the
 * launch block or else from join_command_line(). Hiding values in argv has to come last, since
 * joining reads that same memory. Joining and hiding both ask keyword_end() what a keyword is, so
 * they agree on where a value starts.
 */
#include "engine/common/command_line.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/prompts/prompter.h"
#include "platform/processes/launch_parameters.h"
#include "platform/processes/runtime_dir.h"

namespace {

// Double marks are used unless the value holds one itself: say "hi" is put in single marks. With
// both kinds inside, the answer is false and nothing is added to out.
bool quote_value(std::string_view value, std::string* out) {
    char mark = '"';
    if (value.find('"') != std::string_view::npos) {
        if (value.find('\'') != std::string_view::npos) return false;
        mark = '\'';
    }
    *out += mark;
    *out += value;
    *out += mark;
    return true;
}

// "/KEY=value" and "-KEY=value": a keyword is a run of letters and digits behind the mark.
size_t keyword_end(std::string_view arg) {
    // Returns the index just behind the key, or 0 for no keyword. "/map=x" and "/map" both give 4;
    // "/home/ann" gives 5, where another '/' stands, so callers see neither the end nor '=' and
    // take it for a path. "--help" gives 0, as the second dash ends the run at once.
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return 0;
    size_t i = 1;
    while (i < arg.size() && (std::isalnum(static_cast<unsigned char>(arg[i])) || arg[i] == '_')) ++i;
    return i > 1 ? i : 0;
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length: 0xC3 shifted by 5 is 6, so two bytes. A byte that cannot
        // lead, such as 0x80, gives 0 and is refused.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        // 0xC0 and 0xC1 would spell a character below 0x80 in two bytes; C0 AF would be a second
        // way to write '/'.
        if (n == 2 && c < 0xC2) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

VOLUME_ERROR join_command_line(int argc, const char* const* argv, std::string* line) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        // A null argument is treated as an empty one and ends up as a pair of quotation marks, so
        // it still takes its place in the line.
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (!out.empty()) out += ' ';
        const size_t end = keyword_end(arg);
        bool ok = true;
        if (end > 0 && end == arg.size()) {
            out += arg;
        } else if (end > 0 && arg[end] == '=') {
            // The key and its '=' stay outside the marks: "/map=a b" is cut behind index 4 and
            // becomes /map="a b".
            out += arg.substr(0, end + 1);
            ok = quote_value(arg.substr(end + 1), &out);
        } else {
            ok = quote_value(arg, &out);
        }
        if (!ok) {
            line->clear();
            return VE_BAD_PARAMETER;
        }
    }
    *line = std::move(out);
    return VE_SUCCESS;
}

// Linux passes on just the low eight bits of an exit status: 256 would reach the parent as 0 and
// look like success.
int exit_code_for_result(VOLUME_ERROR result) { return result >= 0 && result <= 255 ? result : VE_INTERNAL; }

VOLUME_ERROR check_path_value(std::string_view value) {
    if (value.empty()) return VE_FILENAME_MISSING;
    if (value.size() >= 260 || value[0] == '-' || !valid_utf8(value)) return VE_FILENAME_BAD;
    for (const char ch : value) {
        // Where char is signed, the bytes of a non-ASCII letter are negative and would fall under
        // the control character test without this cast.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return VE_FILENAME_BAD;
    }
    return VE_SUCCESS;
}

void hide_keyword_values(int argc, char** argv, const char* keyword, int min_length) {
    if (!argv || !keyword) return;
    const size_t word = std::strlen(keyword);
    const size_t minimum = min_length < 1 ? 1 : static_cast<size_t>(min_length);
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (!arg) continue;
        const size_t end = keyword_end(arg);
        if (end == 0 || arg[end] != '=') continue;
        const size_t letters = end - 1;
        // The key as typed may be shorter than the keyword but not longer. For "/pass=x" end is 5
        // and letters is 4, which fits the keyword "password" if the minimum is 4 or less.
        if (letters < minimum || letters > word) continue;
        bool same = true;
        for (size_t k = 0; k < letters && same; ++k)
            same = std::toupper(static_cast<unsigned char>(arg[1 + k])) ==
                   std::toupper(static_cast<unsigned char>(keyword[k]));
        // Written in place over the same length, so the ending zero stays where it is; the number
        // of asterisks still equals the length of the value.
        if (same) std::memset(arg + end + 1, '*', std::strlen(arg + end + 1));
    }
}

bool asks_for_help(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "-h" || arg == "--help" || arg == "/?") return true;
    }
    return false;
}

std::string failure_line(const char* program, VOLUME_ERROR result, const std::string& volume_file) {
    const char* text = error_descrip(result);
    // The programs give a missing volume file different codes; the words stay the same.
    if ((result == VE_CANNOT_OPEN_FILE || result == VE_FILE_NOT_FOUND) && !volume_file.empty()) {
        std::error_code error;
        // symlink_status() does not follow links, so a link whose target is gone counts as present
        // and keeps the text of its own code. The error argument keeps a failed look from
        // throwing.
        if (std::filesystem::symlink_status(volume_file, error).type() == std::filesystem::file_type::not_found)
            text = error_descrip(VE_FILE_NOT_FOUND);
    }
    // Refused for its runtime folder, a program says which folder and what to do about it.
    std::string said = text_on_one_line(text ? text : "");
    if (result == VE_PERMISSION_DENIED)
        if (const std::string why = runtime_dir_refusal(); !why.empty()) said = why;
    // The number is the result as it was passed in, even where other words were chosen above.
    return std::string(program) + ": " + said + " (" + std::to_string(static_cast<int>(result)) + ")";
}

int name_unknown_keywords(const char* program, const std::string& line, const std::vector<S_KNOWN_KEYWORD>& known,
                          std::initializer_list<const char*> secret_keywords) {
    const std::vector<S_UNKNOWN_WORD> words = unknown_keywords(line, known);
    for (const S_UNKNOWN_WORD& w : words) {
        const bool marked = !w.text.empty() && (w.text[0] == '/' || w.text[0] == '-');
        if (marked) {
            std::fprintf(stderr, "%s: unknown keyword '%s'; it is ignored\n", program,
                         w.text.substr(0, w.text.find('=')).c_str());
            continue;
        }
        bool secret = false;
        for (const char* keyword : secret_keywords) {
            // The key may be abbreviated here too: with "PASSWORD" in the list, a word behind "/p"
            // counts as secret. Only the typed side is turned to capitals, so the secret keywords
            // must be given in capitals.
            const size_t n = w.after.size();
            bool same = n > 0 && n <= std::strlen(keyword);
            for (size_t k = 0; same && k < n; ++k)
                same = std::toupper(static_cast<unsigned char>(w.after[k])) == keyword[k];
            secret = secret || same;
        }
        // The message names the keyword and leaves out the word itself, which may be the password.
        // Such a word still counts in the number returned.
        if (secret)
            std::fprintf(stderr, "%s: a word after /%s is ignored (a value is written /%s=value)\n", program,
                         w.after.c_str(), w.after.c_str());
        else
            std::fprintf(stderr, "%s: unexpected word '%s'; it is ignored\n", program, w.text.c_str());
    }
    return static_cast<int>(words.size());
}

// "1.5GB" gives whole 1, fraction 5, scale 10 and shift 20: 1048576 + 5242880 / 10 = 1572864 KB.
// On false, *kb is left as it was; "0" is accepted and gives 0.
bool read_size_word(const std::string& word, uint64_t* kb) {
    // Far past any volume, and small enough that a unit's shift cannot overflow.
    constexpr uint64_t k_cap = uint64_t{1} << 42;
    size_t i = 0;
    auto blanks = [&] {
        while (i < word.size() && (word[i] == ' ' || word[i] == '\t')) ++i;
    };
    auto digit = [&] { return i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])); };
    blanks();
    if (!digit()) return false;
    uint64_t whole = 0;
    // Clamping at each digit keeps the next multiplication by ten within 64 bits, however many
    // digits follow.
    for (; digit(); ++i) whole = std::min(k_cap, whole * 10 + static_cast<uint64_t>(word[i] - '0'));
    uint64_t fraction = 0, scale = 1;
    if (i < word.size() && word[i] == '.') {
        ++i;
        // Digits are needed on both sides of the point, so "5." and ".5" are both refused.
        if (!digit()) return false;
        for (; digit(); ++i)
            if (scale < 1000000000) {  // nine places are finer than a KB of a GB
                fraction = fraction * 10 + static_cast<uint64_t>(word[i] - '0');
                scale *= 10;
            }
    }
    blanks();
    unsigned shift = 0;
    if (i < word.size()) {
        // A unit is two letters, the second a B: "5MB" and "5 mb" pass, "5M" does not.
        if (i + 2 > word.size() || std::toupper(static_cast<unsigned char>(word[i + 1])) != 'B') return false;
        switch (std::toupper(static_cast<unsigned char>(word[i]))) {
        case 'K': shift = 0; break;
        case 'M': shift = 10; break;
        case 'G': shift = 20; break;
        default: return false;
        }
        i += 2;
        blanks();
        if (i != word.size()) return false;
    }
    *kb = std::min(k_cap, (whole << shift) + ((fraction << shift) / scale));
    return true;
}

void name_unknown_value(const char* program, const char* what, const std::string& value, const std::string& taken) {
    std::fprintf(stderr, "%s: unknown %s '%s'; using %s\n", program, what, value.c_str(), taken.c_str());
}

void report_failure(const char* program, VOLUME_ERROR result, const std::string& volume_file) {
    if (result == VE_SUCCESS) return;
    std::fprintf(stderr, "%s\n", failure_line(program, result, volume_file).c_str());
}

VOLUME_ERROR read_program_line(int argc, const char* const* argv, std::string* line) {
    char handed[LAUNCH_BLOCK_SIZE] = {};
    if (VMKRunCommandLineParameters(handed, sizeof handed)) {
        *line = handed;
        // The block may carry passwords. A plain memset on a buffer that is about to go out of
        // scope may be optimized away; OPENSSL_cleanse() is not.
        OPENSSL_cleanse(handed, sizeof handed);
        return VE_SUCCESS;
    }
    return join_command_line(argc, argv, line);
}

unsigned long caller_window_of(const std::string& line) {
    // Finds the first match in lower case only. The 8 added below is the length of "/window=".
    const size_t at = line.find("/window=");
    if (at == std::string::npos) return 0;
    const char* p = line.c_str() + at + 8;
    // join_command_line() puts the value in marks, as in /window="123"; strtoul() stops at the
    // closing one, and gives 0 when no digits follow.
    if (*p == '"') ++p;
    return std::strtoul(p, nullptr, 10);
}

int start_program_line(int argc, char** argv, const char* program, const char* help, std::string* line,
                       std::initializer_list<const char*> hidden_keywords) {
    if (asks_for_help(argc, argv)) {
        std::fputs(help, stdout);
        return 0;
    }
    if (const VOLUME_ERROR bad = read_program_line(argc, argv, line)) {
        std::fprintf(stderr, "%s\n", failure_line(program, bad).c_str());
        return exit_code_for_result(bad);
    }
    // The line holds the values now; the process list need not show them any longer.
    for (const char* keyword : hidden_keywords) hide_keyword_values(argc, argv, keyword, 1);
    return -1;
}
