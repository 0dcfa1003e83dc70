// Command lines and CONFIG.INI values come from outside: preparing and searching them
// must stay inside the text, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/common/keywords.h"
#include "engine/common/text.h"

// Feeds one arbitrary input through the keyword and text routines, so that a sanitizer or the
// abort below exposes a read outside the text. Most calls get the prepared line, while lfindni
// gets the raw bytes and their size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    // Cutting at the first zero makes size() equal the C string's length, which the range check
    // below relies on.
    line.resize(std::char_traits<char>::length(line.c_str()));
    prep_for_parse(line);
    static const char* const keywords[] = {"MAP", "UNMAP", "PASSWORD", "GO", "SOUND", "X"};
    for (const char* keyword : keywords) {
        for (int minimum : {0, 1, 3, 40}) {
            std::optional<std::string> value;
            int flag = -1;
            const char* at = parse_token(line.c_str(), keyword, minimum, &value, &flag);
            // A match lies behind its prefix character, so never at the line's start.
            if (at && (at <= line.c_str() || at >= line.c_str() + line.size() + 1)) std::abort();
        }
    }
    (void)parse_string(line.c_str());
    (void)parse_int(line.c_str());
    uint8_t key[8];
    (void)parse_key(line.c_str(), key);
    (void)lfindni(reinterpret_cast<const char*>(data), "map", size);
    std::string value;
    (void)get_query_value(line, "a=", &value);
    char out[64];
    try {
        xml_escape(line.c_str(), out, sizeof out);
    } catch (const char*) {
    }
    return 0;
}
