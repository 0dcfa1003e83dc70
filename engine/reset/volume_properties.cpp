// The volume properties document over pugixml.
#include "engine/reset/volume_properties.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "engine/brand/brand_file.h"
#include "engine/common/hex.h"
#include "engine/header/header.h"
#include "engine/keys/encryption_types.h"
#include "engine/reset/xml_values.h"
#include "platform/files/text_cut.h"
#include "platform/processes/process_heap.h"
#include "platform/processes/session_names.h"

// Describes a volume as an XML document, filled from its header. The constructor parses this
// template, fill looks up its elements by name and sets them one after another, and xml turns the
// current state into text. No element is added later, so a name that is set must stand here, and
// one that fill passes over stays empty. Bad values are reported by throwing a text, and a throw
// halfway through fill leaves the elements before it set.
const char k_volume_properties_template[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
    "<VolumeProperties>"
    "\t<Version></Version>"
    "\t<VolumeFilepath></VolumeFilepath>"
    "\t<ClientComputerName></ClientComputerName>"
    "\t<ClientUserAccount></ClientUserAccount>"
    "\t<Description></Description>"
    "\t<Encryption></Encryption>"
    "\t<SerialNumber></SerialNumber>"
    "\t<BackupHeader></BackupHeader>"
    "\t<CurrentSizeKB></CurrentSizeKB>"
    "\t<AutoExpand></AutoExpand>"
    "\t<AutoShrink></AutoShrink>"
    "\t<ResizePrompt></ResizePrompt>"
    "\t<MinPassLength></MinPassLength>"
    "\t<MaxPassLength></MaxPassLength>"
    "\t<Expires></Expires>"
    "\t<AdminFeatures></AdminFeatures>"
    "\t<LocalReset></LocalReset>"
    "\t<RemoteReset></RemoteReset>"
    "\t<RemoteAccount></RemoteAccount>"
    "\t<Contact></Contact>"
    "\t<Group></Group>"
    "\t<GroupSerialNumber></GroupSerialNumber>"
    "\t</VolumeProperties>";

namespace {


// The length comes from a UTF-8 helper because the limit itself could fall inside a multi-byte
// character.
std::string cut(const std::string& text, size_t limit) { return text.substr(0, utf8_cut_length(text, limit)); }

std::string number(long value) { return std::to_string(value); }

// The number goes out without a percent sign: 0 gives "Disabled", 20 gives "20".
std::string percent_or_disabled(int percent) { return percent == 0 ? "Disabled" : number(percent); }

}  // namespace

C_VOLUME_PROPERTIES::C_VOLUME_PROPERTIES() {
    auto document = std::unique_ptr<pugi::xml_document>(new (std::nothrow) pugi::xml_document);
    // pugixml's default flags drop the declaration and text made only of white space. The two
    // extra flags keep the first line and the tabs between elements. document_ is set only after a
    // successful parse; if allocation or parsing fails it stays null.
    if (document && document->load_string(k_volume_properties_template,
                                          pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata))
        document_ = std::move(document);
}

pugi::xml_node C_VOLUME_PROPERTIES::find(const char* name) const { return xml_find_element(document_.get(), "VolumeProperties", name); }

void C_VOLUME_PROPERTIES::set_element(const char* name, const char* value) {
    // A null value is stored as empty text.
    const std::string text = value ? value : "";
    // Checked before the node is touched, so a refused value leaves the old one. Only a negative
    // result counts; the length itself is not limited here.
    if (xml_escaped_length(text) < 0) throw "Invalid character.";
    // The value goes in unescaped, because pugixml escapes it on saving.
    if (!find(name).text().set(text.c_str())) throw "Memory overflow";
}

char* C_VOLUME_PROPERTIES::xml() const { return xml_document_text(document_.get()); }

void C_VOLUME_PROPERTIES::fill(const char* path, C_HEADER& header) {
    set_element("Version", "1.00");
    set_element("VolumeFilepath", path);
    // The temporary string lives until the call ends, long enough for set_element to copy it.
    set_element("ClientComputerName", cut(computer_name(), 15).c_str());
    set_element("ClientUserAccount", cut(user_name(), 256).c_str());
    set_element("Description", cut(header.description(), VOLUME_DESCRIPTION_MAX).c_str());
    set_element("Encryption", encryption_descrip(header.encryption_type()));
    char serial[VOLUME_SERIAL_TEXT_MAX + 1];
    header.GetSerialNumberString(serial, sizeof serial);
    set_element("SerialNumber", serial);
    set_element("BackupHeader", header.IsKnownGoodHeaderBackupAvailable() ? "True" : "False");
    uint64_t size = 0;
    // Zero from size means success. Kilobytes are rounded down, so 66,047 bytes give 64; if the
    // size cannot be read the element is left empty.
    set_element("CurrentSizeKB", header.file().size(&size) == 0 ? std::to_string(size / 1024).c_str() : "");

    const int expand = header.auto_expand_percent();
    const int shrink = header.auto_shrink_percent();
    set_element("AutoExpand", percent_or_disabled(expand).c_str());
    set_element("AutoShrink", percent_or_disabled(shrink).c_str());
    // With both percentages 0 there is no automatic resize to ask about. One of them is enough for
    // the notify setting to count, as with expand 0 and shrink 20.
    const char* prompt = "n/a";
    if (expand != 0 || shrink != 0) prompt = header.auto_size_notify() ? "Enabled" : "Disabled";
    set_element("ResizePrompt", prompt);
    set_element("MinPassLength", number(header.min_password_length()).c_str());
    set_element("MaxPassLength", number(header.max_password_length()).c_str());
    const int days = header.password_change_days();
    set_element("Expires", days == 0 ? "Never" : number(days).c_str());

    // Without a backdoor the contact, group and remote account elements stay empty.
    if (!header.has_backdoor()) {
        for (const char* name : {"AdminFeatures", "LocalReset", "RemoteReset"}) set_element(name, "Disabled");
        return;
    }
    set_element("LocalReset", "Enabled");
    set_element("Contact", header.backdoor_contact().c_str());
    // Contact is already set for these older headers, but the group name and brand data are not
    // read.
    if (header.header_version() < HEADER_VERSION_300) {
        set_element("AdminFeatures", "Limited");
        set_element("RemoteReset", "Unsupported");
        return;
    }
    set_element("AdminFeatures", "Enabled");
    set_element("Group", header.backdoor_groupname().c_str());
    C_BRAND_FILE brand;
    const uint8_t* brand_data = header.backdoor_branddata();
    // The order of the tests matters: null brand data never reaches read_record, and the account
    // is looked at only after a record has been read successfully.
    const bool branded = brand_data && brand.read_record(brand_data, BRAND_RECORD_SIZE) == BRAND_SUCCESS;
    const bool online = branded && brand.online_account()[0] != '\0';
    set_element("RemoteReset", online ? "Enabled" : "Disabled");
    if (online) set_element("RemoteAccount", brand.online_account());
    // Depends on the brand alone, so a brand without an online account shows RemoteReset as
    // "Disabled" and still gives its serial number.
    if (branded)
        set_element("GroupSerialNumber", vmk::bytes_to_hex(brand.group_serial(), C_BRAND_FILE::group_serial_size()).c_str());
}
