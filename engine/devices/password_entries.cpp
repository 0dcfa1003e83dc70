/*
 * Keeps the password entries of a security device in one shared list and moves them between the
 * device and backup files. An export refills the list from the device and writes it out as plain
 * XML or as a protected card file. An import fills the same list from a card file, optionally
 * empties the device, then writes the entries one by one and clears the list. The device handles a
 * single entry at a time through its own fields, so these are cleared and set around each read or
 * write. Outcomes are plain numbers, shown to the user by finish_export or finish_import before
 * being returned.
 */
#include "engine/devices/password_entries.h"

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <openssl/crypto.h>

#include "engine/card/smart_file.h"
#include "engine/devices/security_device.h"
#include "engine/prompts/prompter.h"
#include "platform/files/atomic_file.h"
#include "platform/files/text_cut.h"

namespace {

constexpr char k_caption[] = "Vellumark";

// A text that is wiped when it goes.
struct C_WIPED_TEXT {
    // Only the bytes within the current length are wiped.
    std::string text;
    ~C_WIPED_TEXT() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// Collects the pieces pugixml hands over during a save into a string it does not own; that string
// must outlive the writer.
class C_TEXT_WRITER : public pugi::xml_writer {
public:
    explicit C_TEXT_WRITER(std::string* out) : out_(out) {}
    void write(const void* data, size_t size) override {
        // Grown by hand: a reallocation must not leave an unwiped copy behind.
        if (out_->size() + size > out_->capacity()) {
            std::string bigger;
            // Twice the need keeps such moves rare: 100 bytes held and 50 arriving reserve 300.
            // The old buffer has to be wiped before the swap, since afterwards out_ refers to the
            // new one.
            bigger.reserve((out_->size() + size) * 2);
            bigger = *out_;
            OPENSSL_cleanse(out_->data(), out_->size());
            out_->swap(bigger);
        }
        out_->append(static_cast<const char*>(data), size);
    }

private:
    std::string* out_;
};

// Overwrites the password texts inside the document's own memory before it is freed
// (pugixml reuses a text's buffer for a value of the same length).
void wipe_passwords(pugi::xml_document& document) {
    for (pugi::xml_node entry : document.child("Smartcard").children("Entry")) {
        pugi::xml_text text = entry.child("Password").text();
        const size_t n = std::strlen(text.get());
        if (n) text.set(std::string(n, ' ').c_str());
    }
}

// Shows the outcome and passes the code through, so callers can return it directly. A code outside
// the known ones, such as the 1 set after an exception, gets the error icon and the general text.
int finish_export(int result) {
    const bool known = result == 0 || result == 2 || result == 3 || result == 10 || result == 14;
    prompter().message(export_result_text(result), k_caption,
                       result == 0 ? PROMPT_ICON::none : known ? PROMPT_ICON::warning : PROMPT_ICON::error);
    return result;
}

// Works like finish_export with the wider range of codes that opening a card file can give.
// Cancelling (15) is the user's own choice and carries no warning icon.
int finish_import(int result) {
    const bool known = result == 0 || result == 3 || result == 4 || result == 5 || result == 7 || result == 10 ||
                       (result >= 11 && result <= 16);
    const PROMPT_ICON icon = (result == 0 || result == 15) ? PROMPT_ICON::none
                             : known                       ? PROMPT_ICON::warning
                                                           : PROMPT_ICON::error;
    prompter().message(import_result_text(result), k_caption, icon);
    return result;
}

}  // namespace

S_PASSWORD_ENTRY::~S_PASSWORD_ENTRY() { OPENSSL_cleanse(password, sizeof password); }

// A field keeps one byte for its zero: at most 32 bytes of key or serial number and 255 of the
// other texts survive.
void S_PASSWORD_ENTRY::set(const std::string& key_text, const std::string& password_text, const std::string& file,
                           const std::string& description_text, const std::string& serial) {
    copy_text_cut(key, sizeof key, key_text);
    copy_text_cut(password, sizeof password, password_text);
    copy_text_cut(volume_file, sizeof volume_file, file);
    copy_text_cut(description, sizeof description, description_text);
    copy_text_cut(serial_number, sizeof serial_number, serial);
}

// The entry is built in place because it cannot be copied. The reference stays valid while other
// entries come and go, until this one is removed.
S_PASSWORD_ENTRY& C_PASSWORD_ENTRY_LIST::push_front() { return entries_.emplace_front(); }

// Entries are matched by address, not content. A singly linked list can only erase after a node,
// so before trails one step behind, starting ahead of the first entry. The pointer is dead once
// its entry is erased.
void C_PASSWORD_ENTRY_LIST::unlink(const S_PASSWORD_ENTRY* entry) {
    auto before = entries_.before_begin();
    for (auto it = entries_.begin(); it != entries_.end(); before = it++) {
        if (&*it == entry) {
            entries_.erase_after(before);
            return;
        }
    }
}

// Leaves loaded_ as it is; only load() changes that flag.
void C_PASSWORD_ENTRY_LIST::clear() { entries_.clear(); }

// A key longer than the 32 bytes a field holds can never match. Among equal keys the one added
// last is found, as it stands nearer the front.
S_PASSWORD_ENTRY* C_PASSWORD_ENTRY_LIST::find(const std::string& key) {
    for (S_PASSWORD_ENTRY& e : entries_)
        if (key == e.key) return &e;
    return nullptr;
}

// std::forward_list keeps no count, so this walks the whole list; empty() is the cheap test.
size_t C_PASSWORD_ENTRY_LIST::size() const {
    size_t n = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) ++n;
    return n;
}

// A null device or a missing list of names leaves the list empty, so callers may test empty()
// instead of the result. Since each entry goes to the front, the order ends up the reverse of the
// device's.
bool C_PASSWORD_ENTRY_LIST::load(void* owner, C_SECURITY_DEVICE* device) {
    clear();
    loaded_ = false;
    if (!device) return false;
    char* names = nullptr;
    device->list_entries(owner, &names);
    if (!names) return false;
    loaded_ = true;
    std::string list = names;
    std::free(names);
    size_t at = 0;
    // The list "A;B" yields A, then B, then at is 4 and the loop ends. Empty names, as from a
    // trailing semicolon, are skipped.
    while (at <= list.size()) {
        size_t end = list.find(';', at);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        device->clear_entry();
        // An entry that cannot be read is left out, and the load still counts as successful.
        if (!device->read_entry(owner, name.c_str())) continue;
        push_front().set(name, device->password(), device->volume_file(), device->description(),
                         device->serial_number());
    }
    device->clear_entry();
    return true;
}

// Built on the first call. Exports reload this list and an import replaces and then clears it, so
// pointers to its entries do not survive those calls.
C_PASSWORD_ENTRY_LIST& password_entries() {
    static C_PASSWORD_ENTRY_LIST list;
    return list;
}

const char* export_result_text(int result) {
    switch (result) {
    case 0: return "Export completed successfully.";
    case 2:
    case 3: return "Error creating or writing to the export file. Export cancelled.";
    case 10: return XML_SUPPORT_TEXT;
    case 14: return "No password entries returned from smartcard. Export cancelled.";
    default: return "An unexpected error was encountered. Export cancelled.";
    }
}

// Codes without a BACKUP_RESULT name, such as 5 or 12, are handled because the result of
// C_SMART_FILE::open reaches this function unchanged.
const char* import_result_text(int result) {
    switch (result) {
    case 0: return "Import completed successfully.";
    case 3: return "Error writing entry to smartcard device. Import cancelled.";
    case 4: return "Error reading import file. Import cancelled.";
    case 5: return "Incorrect password for this import file. Import denied.";
    case 7: return "Unable to locate or open import file. Import cancelled.";
    case 10: return XML_SUPPORT_TEXT;
    case 11: return "Source import file has an incompatible file version. Import cancelled.";
    case 12: return "This file is keyed to a specific USB flash drive. Import denied.";
    case 13: return "The import file appears to be either invalid or corrupted. Import cancelled.";
    case 14: return "No password entries returned from file. Import cancelled.";
    case 15: return "Import cancelled.";
    case 16: return "This file is keyed to a specific USB flash drive. Windows XP or greater required.";
    default: return "An unexpected error was encountered. Import cancelled.";
    }
}

// The list stays filled after the export. The key of an entry is not written, only its serial
// number.
int export_xml(void* owner, C_SECURITY_DEVICE* device, const std::string& file) {
    int result = BACKUP_SUCCESS;
    try {
        pugi::xml_document document;
        if (!document.load_string("<?xml version=\"1.0\" encoding=\"utf-8\" ?><Smartcard></Smartcard>"))
            return finish_export(BACKUP_NO_XML);
        C_PASSWORD_ENTRY_LIST& list = password_entries();
        list.load(owner, device);
        if (list.empty()) return finish_export(BACKUP_NO_ENTRIES);
        pugi::xml_node root = document.child("Smartcard");
        for (const S_PASSWORD_ENTRY& e : list) {
            pugi::xml_node entry = root.append_child("Entry");
            entry.append_child("Filename").text().set(e.volume_file);
            entry.append_child("Password").text().set(e.password);
            entry.append_child("Description").text().set(e.description);
            entry.append_child("SerialNumber").text().set(e.serial_number);
        }
        // Declared inside the try block so that the clear text is wiped on leaving it, by an
        // exception too.
        C_WIPED_TEXT text;
        C_TEXT_WRITER writer(&text.text);
        document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
        // Has to follow the save, because it turns the passwords in the document into blanks.
        wipe_passwords(document);
        // The passwords are in the clear: only the owner may read the file.
        if (replace_file(file, text.text, 0600) != 0) result = BACKUP_WRITE_FAILED;
    } catch (...) {
        result = 1;
    }
    return finish_export(result);
}

int export_protected(void* owner, C_SECURITY_DEVICE* device, const std::string& file, const char* password) {
    int result = BACKUP_SUCCESS;
    try {
        C_PASSWORD_ENTRY_LIST& list = password_entries();
        list.load(owner, device);
        if (list.empty()) return finish_export(BACKUP_NO_ENTRIES);
        // The card is made holding the entries, in one write: a failure leaves no card
        // without them, and whatever file was at the path stays as it was.
        C_SMART_FILE card;
        for (const S_PASSWORD_ENTRY& e : list)
            card.write_volume_entry(e.password, e.volume_file, e.description, e.serial_number);
        // The card's own result code is returned as it stands, which is why BACKUP_RESULT shares
        // its numbering.
        result = card.create(file, password, EXPORT_CARD_LABEL, "");
    } catch (...) {
        result = 1;
    }
    return finish_export(result);
}

// Once the file has usable entries, device must not be null. A file that fails to open leaves the
// shared list untouched; later exits leave it empty.
int import_protected(void* owner, C_SECURITY_DEVICE* device, const std::string& file, const char* password,
                     bool erase_first) {
    C_PASSWORD_ENTRY_LIST& list = password_entries();
    int result = BACKUP_SUCCESS;
    try {
        C_SMART_FILE card;
        result = card.open(file, password);
        if (result != SMART_SUCCESS) return finish_import(result);
        // Only an entry that names a volume and has a key can go on the device. They are
        // read before anything is erased: a file without one must not empty the device.
        list.clear();
        const int count = card.count_volume_entries();
        for (int i = 0; i < count; ++i) {
            C_WIPED_TEXT pass;
            std::string volume, description, serial;
            if (!card.read_volume_entry(i, &pass.text, &volume, &description, &serial)) continue;
            // The key is at most the first 8 bytes of the serial text: ABCDEFGH1234 gives
            // ABCDEFGH.
            const std::string key = serial.substr(0, utf8_cut_length(serial, 8));
            if (volume.empty() || key.empty()) continue;
            list.push_front().set(key, pass.text, volume, description, serial);
        }
        if (list.empty()) return finish_import(BACKUP_NO_ENTRIES);
        if (erase_first) {
            // A separate list, since loading into the shared one would throw away the entries just
            // read from the file.
            C_PASSWORD_ENTRY_LIST on_device;
            on_device.load(owner, device);
            for (const S_PASSWORD_ENTRY& e : on_device) {
                // The entry to delete is named through the device's serial number field, which
                // here takes the key.
                device->set_serial_number(e.key);
                // A failed deletion ends the import before anything is written; entries deleted up
                // to then stay deleted.
                if (!device->delete_entry(owner)) {
                    list.clear();
                    return finish_import(BACKUP_WRITE_FAILED);
                }
            }
        }
        for (const S_PASSWORD_ENTRY& e : list) {
            device->clear_entry();
            // Reading serves as the test for an existing entry. It can fill the device's fields
            // with the old values, so they are cleared again before the new ones are set.
            if (device->read_entry(owner, e.key)) {
                // The two inserted texts are at most 255 and 32 bytes long, so the question fits
                // with room to spare.
                char question[700];
                std::snprintf(question, sizeof question,
                              "An entry for file %s with serial number %s already exists.\r\rOverwrite existing "
                              "entry?",
                              e.volume_file, e.serial_number);
                const int answer = prompter().yes_no_cancel(question, k_caption, PROMPT_ICON::question);
                // Cancel stops the import but keeps what is already written; No skips just this
                // entry.
                if (answer == ANSWER_CANCEL) {
                    result = BACKUP_CANCELLED;
                    break;
                }
                if (answer != ANSWER_YES) continue;
            }
            device->clear_entry();
            device->set_serial_number(e.serial_number);
            device->set_password(e.password);
            device->set_volume_file(e.volume_file);
            device->set_description(e.description);
            if (!device->write_entry(owner)) {
                result = BACKUP_WRITE_FAILED;
                break;
            }
        }
        device->clear_entry();
    } catch (...) {
        result = 1;
    }
    // Reached after a break or an exception as well; the entries' destructors wipe the passwords.
    list.clear();
    return finish_import(result);
}
