// Building the "Smartcards" document from the device's list of private-key entries. An
// entry named in the list is read as stored: its secret stays encrypted.
#include "automation/smartcard_list.h"

#include <sstream>
#include <stdexcept>

#include "engine/brand/brand_file.h"
#include "engine/brand/private_key.h"
#include "engine/common/hex.h"
#include "engine/common/le.h"
#include "engine/devices/security_device.h"
#include "platform/processes/process_heap.h"

namespace {
// Collects a device's key entries into an XML document held by the object. The constructor loads
// the empty root element, fill() appends one Smartcard element under it for each entry it can
// read, and xml() writes the whole document as text. Nothing empties the document between calls,
// so a second fill() adds to what the first one left. An unreadable entry is skipped, but an
// element that cannot be added throws.
constexpr char k_empty_document[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Smartcards></Smartcards>";

// N is deduced from the array itself and passed on as the length limit; a plain pointer does not
// match this parameter, so the size cannot get lost.
template <size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, vmk::fixed_text_length(text, N));
}

// A failed append gives an empty node, and setting text on that fails too, so one test covers both
// steps.
void add_child(pugi::xml_node parent, const char* name, const std::string& value) {
    if (!parent.append_child(name).text().set(value.c_str())) throw std::runtime_error("element");
}
}  // namespace

C_SMARTCARD_LIST::C_SMARTCARD_LIST() {
    // pugixml drops the XML declaration by default; parse_declaration keeps it in the document, so
    // that xml() writes it out with its encoding.
    if (!document_.load_string(k_empty_document, pugi::parse_default | pugi::parse_declaration))
        throw std::runtime_error("document");
}

int C_SMARTCARD_LIST::fill(void* owner, C_SECURITY_DEVICE* device) {
    char* list = nullptr;
    device->list_private_keys(owner, &list);
    // The list is copied so that its buffer can be freed at once; a null list becomes an empty
    // string and the loop below does not run.
    const std::string names = list ? list : "";
    heap_free(list);
    // The key's brand is only needed to decrypt, which a named read never does.
    C_BRAND_FILE no_brand;
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find(';', start);
        // The last name needs no separator: "A;;B" gives "A", an empty name that is skipped, and
        // "B", after which start lies past the end.
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        CSmartcardPrivateKey key(no_brand);
        if (key.read(owner, device, name.c_str()) != PRIVATE_KEY_SUCCESS) continue;
        const S_PRIVATE_KEY_ENTRY& entry = key.entry();
        pugi::xml_node card = document_.select_node("//Smartcards").node().append_child("Smartcard");
        if (!card) throw std::runtime_error("element");
        uint8_t time[8];
        const uint64_t created = entry.time_created;
        // Lowest byte first, whatever the host's byte order: 0x0102 is stored as 02 01 followed by
        // six zero bytes.
        for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(created >> (8 * i));
        add_child(card, "KeyName", field(entry.entry_name));
        add_child(card, "KeySerialNumber", vmk::bytes_to_hex(entry.card_serial, sizeof entry.card_serial));
        add_child(card, "GroupName", field(entry.group_name));
        add_child(card, "GroupSerialNumber", vmk::bytes_to_hex(entry.group_serial, sizeof entry.group_serial));
        add_child(card, "TimeCreated", vmk::bytes_to_hex(time, sizeof time));
        add_child(card, "ServiceAccount", field(entry.online_account));
        // entry refers to data inside key, so the key is cleared only after the last child is
        // written.
        key.clear();
    }
    return 1;
}

std::string C_SMARTCARD_LIST::xml() const {
    std::ostringstream out;
    document_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}
