// Small text routines shared by every program: case-blind search, trimming, and the
// form and XML encodings of the online requests and documents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files/text_cut.h"  // copy_text_cut: into fixed buffers, cut between characters

// The byte at the position, 0 past the end.
int char_at(std::string_view text, size_t position);

// Offset of the first occurrence of part in text compared without case (ASCII); -1 when
// absent.
int find_text_nocase(std::string_view text, std::string_view part);

// Leading and trailing blanks (' ' only) / white space (blank, tab, LF, CR, VT, FF) removed.
void trim_blanks(std::string& text);
void trim_white_space(std::string& text);

// A name (of a file, say) as it can be shown on one line of a message or a terminal: every
// control character, a line break among them, written out as \xHH, so that the name can
// neither fake a line nor move the cursor.
std::string name_shown(const std::string& name);

// Each backslash followed by "n" becomes CR LF.
std::string& unescape_newlines(std::string& text);

// Form encoding: blank becomes "+"; letters, digits and "*-._" stay; every other byte
// becomes "%" and two lower-case hexadecimal digits.
std::string url_encode(std::string_view text);

// The value that follows lead ("name=") in a query, found without case, up to the next
// "&" (at most 511 characters), decoded ("+" a blank, "%hh" that byte; a "%" with fewer
// than two characters behind it ends the value). 0 when the name is missing or its value
// is empty.
int get_query_value(std::string_view query, std::string_view lead, std::string* out);

// Copies text into out (size bytes with the zero) with the five XML special characters
// replaced by their entities; cut at a character boundary. Throws the text
// "Memory overflow" (const char*) when the escaped text grows beyond 1990 characters.
void xml_escape(const char* text, char* out, size_t size);

