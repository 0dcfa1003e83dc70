// The "Smartcards" document: one element per administrator recovery key found on a
// security device, with the names, serials, time and account of each.
#pragma once

#include <pugixml.hpp>
#include <string>

class C_SECURITY_DEVICE;

class C_SMARTCARD_LIST {
public:
    C_SMARTCARD_LIST();
    // Reads every key the device lists; a key that cannot be read is left out. 1 unless
    // it throws.
    int fill(void* owner, C_SECURITY_DEVICE* device);
    std::string xml() const;

private:
    pugi::xml_document document_;
};
