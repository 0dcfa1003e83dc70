// C_VOLUME_PROPERTIES: a volume described for scripts, as an XML document (root
// VolumeProperties, twenty-two elements in a fixed order): where it is, who asks, its
// cipher, size, resize and password settings, and what its administrator can do for it.
//
// Element operations raise text exceptions (const char*) as the reset request does:
// "Null element." for an element the document does not have, "Invalid character." for a
// value XML cannot carry. Callers catch them.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <memory>

class C_HEADER;

constexpr size_t VOLUME_SERIAL_TEXT_MAX = 49;
constexpr size_t VOLUME_DESCRIPTION_MAX = 256;

extern const char k_volume_properties_template[];

class C_VOLUME_PROPERTIES {
public:
    C_VOLUME_PROPERTIES();
    C_VOLUME_PROPERTIES(const C_VOLUME_PROPERTIES&) = delete;
    C_VOLUME_PROPERTIES& operator=(const C_VOLUME_PROPERTIES&) = delete;

    void set_element(const char* name, const char* value);
    // The document text for the caller, who frees it with heap_free.
    char* xml() const;

    // Every element from an open header; path is the volume as the caller named it.
    void fill(const char* path, C_HEADER& header);

private:
    pugi::xml_node find(const char* name) const;

    std::unique_ptr<pugi::xml_document> document_;
};
