// Texts copied into fixed-size fields and buffers are cut at a UTF-8 character boundary,
// never inside a character.
#pragma once

#include <cstddef>
#include <string_view>

// The length of the longest start of text of at most limit bytes that ends between two
// characters.
size_t utf8_cut_length(std::string_view text, size_t limit);

// Copies text into out (size bytes with the zero), cut as above. Nothing for a null out or
// a size of 0.
void copy_text_cut(char* out, size_t size, std::string_view text);
