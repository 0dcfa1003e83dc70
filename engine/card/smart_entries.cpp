// The entries of a card's store: adding, deleting, finding and searching them, their IDs
// (the object handles the provider hands out), and the volume entries the agent reads and
// writes.
#include <openssl/crypto.h>

#include <set>

#include "engine/card/smart_file.h"
#include "engine/common/hex.h"
#include "platform/files/text_cut.h"

namespace {

// Byte limits for password, file name, description and serial, in that order. The arrays in
// read_volume_entry and write_volume_entry are indexed alongside this one, so all three must keep
// the same order.
constexpr size_t k_volume_text_limits[4] = {255, 255, 255, 32};
constexpr size_t k_volume_label_serial = 8;

// A missing child reads as an empty text, so the searches below cannot tell it from an empty one.
std::string text_of(const pugi::xml_node& entry, const char* child) { return entry.child(child).child_value(); }

void append_text(pugi::xml_node& entry, const char* name, const std::string& text) {
    entry.append_child(name).text().set(text.c_str());
}

}  // namespace

std::string entry_value_bytes(const std::string& hex) {
    // The value was written last byte first: read from the end, two characters a byte.
    std::string bytes;
    // "A4142" gives 0x42, then 0x41, and last 0x0A from the single digit left at the front when
    // the length is odd.
    for (size_t i = hex.size(); i > 0;) {
        if (i >= 2) {
            bytes += static_cast<char>(hex_digit_value(hex[i - 2]) << 4 | hex_digit_value(hex[i - 1]));
            i -= 2;
        } else {
            bytes += static_cast<char>(hex_digit_value(hex[0]));
            i = 0;
        }
    }
    return bytes;
}

// 0 is no object handle, and an ID in use would name two entries: after the counter wraps
// (or when it is damaged) both are passed over.
uint32_t C_SMART_FILE::take_object_id() {
    // Without the counter the result is 0, which both callers take as a failure.
    pugi::xml_node next = document_.child("Smartcard").child("Head").child("NextObjectID");
    if (!next) return 0;
    std::set<uint32_t> used;
    for (pugi::xml_node e : entries().children("Entry")) used.insert(e.attribute("ID").as_uint());
    uint32_t id = next.text().as_uint();
    while (id == 0 || used.count(id)) ++id;
    // With the counter at 5 and entries 5 and 6 in use, 7 is returned and 8 stored. After
    // 4294967295 the sum wraps to 0, and 1 is stored instead.
    const uint32_t after = id + 1;
    next.text().set(after == 0 ? 1u : after);
    return id;
}

// Compares the attribute as text, so an ID written with leading zeros is not found. No match gives
// a null node, which tests false.
pugi::xml_node C_SMART_FILE::find_entry_by_id(uint32_t id) const {
    const std::string wanted = std::to_string(id);
    for (pugi::xml_node e : entries().children("Entry"))
        if (wanted == e.attribute("ID").value()) return e;
    return {};
}

// The first match in document order wins; add_entry relies on the null result to know that a label
// is free.
pugi::xml_node C_SMART_FILE::find_entry_by_label(const std::string& label) const {
    for (pugi::xml_node e : entries().children("Entry"))
        if (label == text_of(e, "Label")) return e;
    return {};
}

// Class -1, a null application and a null label each switch their test off. The nodes come in
// document order and point into document_, so they must not be used after the card has been read
// again, which replaces the document.
std::vector<pugi::xml_node> C_SMART_FILE::search_entries(int object_class, const char* application,
                                                         const char* label) const {
    std::vector<pugi::xml_node> found;
    const std::string wanted_class = std::to_string(object_class);
    for (pugi::xml_node e : entries().children("Entry")) {
        if (object_class != -1 && wanted_class != text_of(e, "Class")) continue;
        if (application && text_of(e, "Application") != application) continue;
        if (label && text_of(e, "Label") != label) continue;
        found.push_back(e);
    }
    return found;
}

int C_SMART_FILE::add_entry(int object_class, const std::string& application, const std::string& label,
                            bool modifiable, bool sensitive, bool extractable, const char* value) {
    if (!has_document_) return SMART_NO_XML;
    return change([&] {
        // Runs after change has read the card again, so a label added by another process counts
        // too. A failure from here on also undoes the advanced ID counter, because change goes
        // back to the card as last read.
        if (find_entry_by_label(label)) return SMART_FAILED;
        pugi::xml_node list = entries();
        const uint32_t id = take_object_id();
        if (!list || id == 0) return SMART_FAILED;
        pugi::xml_node entry = list.append_child("Entry");
        entry.append_attribute("ID").set_value(id);
        append_text(entry, "Application", application);
        append_text(entry, "Label", label);
        append_text(entry, "Class", std::to_string(object_class));
        append_text(entry, "Private", "True");
        append_text(entry, "Modifiable", modifiable ? "True" : "False");
        // A null value leaves the element out altogether, while an empty one still adds it.
        if (value) append_text(entry, "Value", value);
        append_text(entry, "Sensitive", sensitive ? "True" : "False");
        append_text(entry, "Extractable", extractable ? "True" : "False");
        return SMART_SUCCESS;
    });
}

int C_SMART_FILE::delete_entry(uint32_t id) {
    return change([&] {
        // The entry is looked up inside the edit, because change may reload the document first and
        // a node found earlier would then be dangling.
        pugi::xml_node entry = find_entry_by_id(id);
        if (!entry) return SMART_NO_ENTRY;
        entries().remove_child(entry);
        return SMART_SUCCESS;
    });
}

// Uses the same search as read_volume_entry, so valid indexes there run from 0 to this count less
// one.
int C_SMART_FILE::count_volume_entries() const {
    return static_cast<int>(search_entries(0, VOLUME_ENTRY_APPLICATION, nullptr).size());
}

bool C_SMART_FILE::read_volume_entry(int index, std::string* password, std::string* file_name,
                                     std::string* description, std::string* serial) const {
    const std::vector<pugi::xml_node> list = search_entries(0, VOLUME_ENTRY_APPLICATION, nullptr);
    std::string* texts[4] = {password, file_name, description, serial};
    // Cleared before the index is checked: a false result leaves all four texts empty, and so does
    // a field the value is too short to hold.
    for (std::string* t : texts) t->clear();
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
    std::string bytes = entry_value_bytes(text_of(list[static_cast<size_t>(index)], "Value"));
    size_t at = 0;
    // Each field ends at a zero byte. For the 11 bytes "pw", 0, "vol", 0, 0, "AB", 0 the fields
    // start at 0, 3, 7 and 8: the third is empty, and the last leaves at equal to the size. A last
    // field without its zero runs to the end.
    for (size_t t = 0; t < 4 && at < bytes.size(); ++t) {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        const std::string_view part(bytes.data() + at, end - at);
        texts[t]->assign(part.substr(0, utf8_cut_length(part, k_volume_text_limits[t])));
        at = end + 1;
    }
    // Has to stay after the loop, whose part views point into these bytes.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

// Changes only the document in memory, unlike add_entry, which goes through change. The entry
// reaches the drive when write_card next runs, and reading a changed card before that drops it.
// Without an entry list or a free ID nothing is added, and the caller is not told.
void C_SMART_FILE::write_volume_entry(const std::string& password, const std::string& file_name,
                                      const std::string& description, const std::string& serial) {
    pugi::xml_node list = entries();
    if (!list) return;
    const uint32_t id = take_object_id();
    if (id == 0) return;
    std::string bytes;
    const std::string* texts[4] = {&password, &file_name, &description, &serial};
    for (size_t t = 0; t < 4; ++t) {
        bytes.append(*texts[t], 0, utf8_cut_length(*texts[t], k_volume_text_limits[t]));
        // The zero is added even after an empty text, so that the later fields keep their places
        // when read_volume_entry splits the value.
        bytes += '\0';
    }
    std::string value = vmk::bytes_to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    pugi::xml_node entry = list.append_child("Entry");
    entry.append_attribute("ID").set_value(id);
    append_text(entry, "Application", VOLUME_ENTRY_APPLICATION);
    // The label carries only the start of the serial, under the limit of 8, while the value keeps
    // it under the limit of 32. Unlike in add_entry, the label is not checked for a duplicate.
    append_text(entry, "Label",
                VOLUME_ENTRY_LABEL_PREFIX + serial.substr(0, utf8_cut_length(serial, k_volume_label_serial)));
    append_text(entry, "Class", "0");
    append_text(entry, "Private", "True");
    append_text(entry, "Modifiable", "True");
    append_text(entry, "Value", value);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    OPENSSL_cleanse(value.data(), value.size());
}
