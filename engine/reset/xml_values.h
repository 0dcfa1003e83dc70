// What the administration documents (the reset request, the volume properties) check
// before a value or an element name goes into their XML: every value must be text an XML
// document can carry, and every element name a plain name, so nothing a caller passes can
// change the lookup expression.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string_view>

// Characters of the value once escaped, or -1 when the value is not UTF-8 made of
// characters an XML 1.0 document can hold.
long xml_escaped_length(std::string_view value);

// True for a non-empty plain XML name (letters, digits, '_', '-', '.', not starting with
// a digit, '-' or '.').
bool xml_plain_name(const char* name);

// The element of that name under the document's root element (named root), found by the
// lookup "//<root>/<name>". Raises "Null document." without a document and "Null element."
// for a name that is not plain or not there.
pugi::xml_node xml_find_element(const pugi::xml_document* document, const char* root, const char* name);

// The document as UTF-8 text without added white space, as a heap text for the caller
// (heap_free). Raises "Null document." without one.
char* xml_document_text(const pugi::xml_document* document);
