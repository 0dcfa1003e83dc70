// A virtual smart card file: creating, opening, saving and re-keying a card, and editing
// the entries of its store (an XML document under the root Smartcard). The token server's
// provider and the notification-area agent share it.
//
// A card lies at <drive>/Vellumark/Vellumark.smart on a removable drive. A save writes the
// new card beside the old one, syncs it and renames it over the old, so a pulled stick
// leaves the old card or the new one, never none.
//
// Several processes may have one card open (the token server, pkcs11 programs, the agent).
// Every change is made under the lock of the card's folder on the card as it is on the
// drive at that moment, read again when another process saved it since: a save never
// writes an older copy over a newer card. A card whose password another process changed
// is not written with the old key again: its changes answer the wrong-password result.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/card/smart_header.h"

class FolderLock;

enum SMART_RESULT : int {
    SMART_SUCCESS = 0,
    SMART_FAILED = 1,           // also: the label exists already (add)
    SMART_CANNOT_CREATE = 2,
    SMART_CANNOT_WRITE = 3,     // also: the card's folder cannot be made
    SMART_CANNOT_READ = 4,
    SMART_WRONG_PASSWORD = 5,
    SMART_BAD_MAGIC = 6,
    SMART_MISSING = 7,
    SMART_STORE_TOO_LARGE = 8,
    SMART_NO_ROOM = 9,
    SMART_NO_XML = 10,
    SMART_BAD_VERSION = 11,
    SMART_WRONG_USB = 12,
    SMART_CORRUPTED = 13,
    SMART_NO_ENTRY = 14,
    SMART_NEEDS_SERIALS = 16,
};

constexpr char SMART_FOLDER[] = "Vellumark";
constexpr char SMART_FILE_NAME[] = "Vellumark.smart";
constexpr char SMART_PIN_FILE_NAME[] = "PIN.TXT";
// Free bytes a drive needs before a card is made on it.
constexpr uint64_t SMART_ROOM_BYTES = 204801;
constexpr char SMART_NEW_STORE[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Smartcard><Head><Version>1</Version><NextObjectID>1</NextObjectID>"
    "</Head><Entries></Entries></Smartcard>";

constexpr char VOLUME_ENTRY_APPLICATION[] = "Vellumark";
constexpr char VOLUME_ENTRY_LABEL_PREFIX[] = "Vellumark-";

// The card of a drive: <drive>/Vellumark/Vellumark.smart.
std::string smart_file_path(const std::string& drive_root);
// The automatic-login PIN of a card's folder (PIN.TXT beside the card): at most 512 bytes
// read, cut to 256 characters, white space removed at both ends; usable only when every
// character left is printable. False when there is none to use.
bool read_pin_file(const std::string& card_folder, std::string* pin);
// The bytes of an entry's Value text.
std::string entry_value_bytes(const std::string& hex);

class C_SMART_FILE {
public:
    C_SMART_FILE();
    ~C_SMART_FILE();  // wipes the keys and the image
    C_SMART_FILE(const C_SMART_FILE&) = delete;
    C_SMART_FILE& operator=(const C_SMART_FILE&) = delete;

    // An empty serial text makes a card that is not bound to a USB drive.
    int create(const std::string& path, const char* password, const std::string& label, const std::string& usb_serial);
    // Makes <drive>/Vellumark when missing and creates the card in it.
    int create_on_drive(const std::string& drive_root, const char* password, const std::string& label,
                        const std::string& usb_serial);
    int open(const std::string& path, const char* password);
    // Reads the open card again when another process saved it since it was read or
    // written here. SMART_WRONG_PASSWORD: its password changed; SMART_MISSING: the file is
    // gone or another card is in its place. A failure leaves the object as it was.
    int refresh();
    // One change of the open card: under the folder lock the card is refreshed, edit
    // changes the document (any result but SMART_SUCCESS stops there) and the card is
    // written. When the change is not written, the object holds the card as it is on the
    // drive. Every entry change and re-key goes through here.
    int change(const std::function<int()>& edit);
    int change_password(const std::string& path, const char* old_password, const char* new_password);
    int rekey(const char* new_password);
    // True when the password gives the open card's key.
    bool password_matches(const char* password);
    void reset();

    // value: null for an entry without a value.
    int add_entry(int object_class, const std::string& application, const std::string& label, bool modifiable,
                  bool sensitive, bool extractable, const char* value);
    int delete_entry(uint32_t id);
    pugi::xml_node find_entry_by_id(uint32_t id) const;
    pugi::xml_node find_entry_by_label(const std::string& label) const;
    // object_class -1, or a null application or label, match every entry.
    std::vector<pugi::xml_node> search_entries(int object_class, const char* application, const char* label) const;

    int count_volume_entries() const;
    // The index-th volume entry's four texts; false when there is no such entry.
    bool read_volume_entry(int index, std::string* password, std::string* file_name, std::string* description,
                           std::string* serial) const;
    // Appends a volume entry without saving (to a document create writes, or inside a
    // change).
    void write_volume_entry(const std::string& password, const std::string& file_name, const std::string& description,
                            const std::string& serial);

    // Checks that need no password. peek_header: 1 when the first 512 bytes can be read and
    // carry the magic text and version 1 (the record then filled). peek_label: 1 with the
    // card's label, else 0 with the reason in the text.
    static int peek_header(const std::string& path, S_SMART_HDR* out);
    static int peek_label(const std::string& path, std::string* text);
    // True when the drive has room for a card (a failed query counts as no room).
    static bool has_room(const std::string& drive_root);

    bool is_open() const { return !image_.empty(); }
    const std::string& path() const { return path_; }
    // The store's text as a save would write it.
    std::string store_text() const;

private:
    int derive_password_key(const char* password);
    // Decrypts a card file read from the drive with the kept password key and takes its
    // store; nothing changes on failure.
    int unseal(const std::vector<uint8_t>& file);
    // Writes the document into the card; held: the folder lock already taken.
    int write_card(const FolderLock* held);
    void free_image();
    void load_new_store();
    pugi::xml_node entries() const;
    // The ID the next entry gets, the counter raised past it; 0 when the store has none.
    uint32_t take_object_id();

    uint8_t password_key_[SMART_KEY_BYTES] = {};
    uint8_t data_key_[SMART_KEY_BYTES] = {};
    // The head of the card in plain text while it is open.
    std::vector<uint8_t> image_;
    // The card file's bytes as this object last read or wrote them.
    std::vector<uint8_t> sealed_;
    pugi::xml_document document_;
    bool has_document_ = false;
    std::string path_;
};
