// Checks on values and element names before they reach an administration document.
#include "engine/reset/xml_values.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "platform/processes/process_heap.h"

namespace {

constexpr size_t k_xpath_max = 1000;

}  // namespace

// Decodes one UTF-8 sequence at a time and adds what that character takes once escaped, so the
// result counts characters and not bytes: a, < and é together give 1 + 4 + 1 = 6. An empty value
// gives 0 and is accepted; only -1 means refusal.
long xml_escaped_length(std::string_view value) {
    long length = 0;
    for (size_t i = 0; i < value.size();) {
        const auto lead = static_cast<unsigned char>(value[i]);
        uint32_t c;
        size_t n;
        if (lead < 0x80) {
            c = lead, n = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F, n = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F, n = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07, n = 4;
        } else {
            return -1;
        }
        // A sequence cut off by the end of the value is refused here, before the loop below would
        // read its continuation bytes.
        if (i + n > value.size()) return -1;
        for (size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(value[i + k]);
            if ((next & 0xC0) != 0x80) return -1;
            c = (c << 6) | (next & 0x3F);
        }
        // Indexed by sequence length: the smallest character that needs that many bytes. C0 80
        // decodes to 0 with n = 2, below 0x80, so this overlong form is refused, as are surrogates
        // and values past 0x10FFFF.
        static const uint32_t k_shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < k_shortest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) return -1;
        switch (c) {
            case '"': length += 6; break;
            case '&': length += 5; break;
            case '\'': length += 6; break;
            case '<': length += 4; break;
            case '>': length += 4; break;
            default: length += 1;
        }
        i += n;
    }
    return length;
}

bool xml_plain_name(const char* name) {
    if (name == nullptr || *name == 0) return false;
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!letter && !(other && p != name)) return false;
    }
    return true;
}

pugi::xml_node xml_find_element(const pugi::xml_document* document, const char* root, const char* name) {
    if (document == nullptr) throw "Null document.";
    if (!xml_plain_name(name)) throw "Null element.";
    char path[k_xpath_max + 1];
    const int n = std::snprintf(path, sizeof path, "//%s/%s", root, name);
    // snprintf returns the length the whole path would have had, so a path cut short shows up as n
    // above 1000 and never reaches the lookup.
    if (n < 0 || static_cast<size_t>(n) > k_xpath_max) throw "Null element.";
    pugi::xml_node node;
    // A lookup that pugixml rejects reaches the caller as the same text exception as a missing
    // element.
    try {
        node = document->select_node(path).node();
    } catch (const pugi::xpath_exception&) {
        throw "Null element.";
    }
    if (!node) throw "Null element.";
    return node;
}

char* xml_document_text(const pugi::xml_document* document) {
    if (document == nullptr) throw "Null document.";
    std::ostringstream out;
    document->save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return heap_text(out.str());
}
