// Command lines between the system's programs. Linux hands a program a list of arguments;
// the keyword parser wants the one line the system has always used. Rebuilding the line
// quotes every value, so "/map=/home/ann/x y.vmkv" reaches the parser whole.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <vector>

#include "engine/common/keywords.h"
#include "engine/common/result_codes.h"

// One line from argv[1..argc-1]: "/KEY=value" becomes /KEY="value", an argument that is
// not a keyword (a path) is quoted whole, a bare keyword stays as it is. A value holding
// a double quotation mark is put in single ones. Returns VE_BAD_PARAMETER (line empty)
// for a value that holds both kinds of mark, which no quoting can carry.
VOLUME_ERROR join_command_line(int argc, const char* const* argv, std::string* line);

// The line a program works from: the parameter hand-over block when the program that
// started it left one (the block is wiped), else the arguments joined as above.
VOLUME_ERROR read_program_line(int argc, const char* const* argv, std::string* line);

// The number behind "/window=" (as written, the value perhaps quoted), or 0: the window
// of the program that started this one.
unsigned long caller_window_of(const std::string& line);

// The exit code of a program for a result code: the code itself when it fits 0..255,
// else VE_INTERNAL.
int exit_code_for_result(VOLUME_ERROR result);

// Checks a value that names a file before it is used: not empty, no control characters,
// valid UTF-8, shorter than the 260 bytes of the system's path fields, and not starting
// with "-" (so no program it is handed to can take it for an option).
// VE_FILENAME_MISSING for an empty value, VE_FILENAME_BAD for any other fault.
VOLUME_ERROR check_path_value(std::string_view value);

// Overwrites with '*' the value of every "/KEY=value" or "-KEY=value" argument whose key is
// the keyword, abbreviated down to min_length, in the process's own argument memory: what
// other users read of the process list then no longer holds it. The line already joined
// keeps its own copy.
void hide_keyword_values(int argc, char** argv, const char* keyword, int min_length);

// True when an argument asks for the keyword list: "-h", "--help" or "/?".
bool asks_for_help(int argc, const char* const* argv);

// What a failing run tells standard error: "<program>: <the result's text> (<code>)",
// line breaks of the text turned into blanks. With the volume file the run worked on, a
// file that is not there reads "Volume file not found." whichever code the step gave.
std::string failure_line(const char* program, VOLUME_ERROR result, const std::string& volume_file = {});

// Names on standard error each word of the line that no keyword of the list accounts for
// ("vmkopen: unknown keyword '/close'; it is ignored"). What follows "=" in such a word is
// never shown, nor a word that stands after one of the secret keywords (a password
// written without "="). Returns how many words were named.
int name_unknown_keywords(const char* program, const std::string& line, const std::vector<S_KNOWN_KEYWORD>& known,
                          std::initializer_list<const char*> secret_keywords = {});

// A size as a command line writes it, in KB: a number with KB, MB or GB behind it in any
// case (KB when none), blanks allowed around it, a fraction allowed ("1.5GB"; whatever is
// left below one KB is dropped). False for anything else. Sizes far beyond any volume stay
// far beyond it: they never wrap round to a small one.
bool read_size_word(const std::string& word, uint64_t* kb);
// What a person is told a size word is, after "unknown size '<word>'; ".
inline constexpr const char* SIZE_WORD_HINT =
    "a size is a number of kilobytes, or of megabytes or gigabytes with MB or GB behind it (50MB, 1.5GB)";

// "<program>: unknown <what> '<value>'; using <taken>" on standard error.
void name_unknown_value(const char* program, const char* what, const std::string& value, const std::string& taken);

// Prints the failure line of a result other than success to standard error.
void report_failure(const char* program, VOLUME_ERROR result, const std::string& volume_file = {});

// The start the volume utilities share: "--help" is answered with the help text; else the
// program's line is read (as read_program_line) and the values of the given keywords (the
// passwords) are hidden from the process list. Returns -1 to go on with *line filled;
// otherwise the exit code to end with at once, the reason already on standard error.
int start_program_line(int argc, char** argv, const char* program, const char* help, std::string* line,
                       std::initializer_list<const char*> hidden_keywords);
