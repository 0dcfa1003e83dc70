// The volume passwords a security device keeps, as one list for the smart-card pages, and
// the user's backups of that list: a plain XML file to read, or a password-protected
// card file that can be imported back onto a device.
#pragma once

#include <cstddef>
#include <forward_list>
#include <string>

class C_SECURITY_DEVICE;

constexpr size_t ENTRY_KEY_BYTES = 33;
constexpr size_t ENTRY_TEXT_BYTES = 256;

struct S_PASSWORD_ENTRY {
    char key[ENTRY_KEY_BYTES] = {};  // the entry's name on the device: the volume's serial key
    char password[ENTRY_TEXT_BYTES] = {};
    char volume_file[ENTRY_TEXT_BYTES] = {};
    char description[ENTRY_TEXT_BYTES] = {};
    char serial_number[ENTRY_KEY_BYTES] = {};

    S_PASSWORD_ENTRY() = default;
    S_PASSWORD_ENTRY(const S_PASSWORD_ENTRY&) = delete;
    S_PASSWORD_ENTRY& operator=(const S_PASSWORD_ENTRY&) = delete;
    ~S_PASSWORD_ENTRY();  // wipes the password

    // Each text cut to its field (at a character boundary).
    void set(const std::string& key_text, const std::string& password_text, const std::string& file,
             const std::string& description_text, const std::string& serial);
};

class C_PASSWORD_ENTRY_LIST {
public:
    // A new entry at the front.
    S_PASSWORD_ENTRY& push_front();
    // Deletes the entry (one of this list's); its password is wiped.
    void unlink(const S_PASSWORD_ENTRY* entry);
    void clear();
    // The entry whose key is exactly this one, or null.
    S_PASSWORD_ENTRY* find(const std::string& key);
    // Empties the list and reads every entry the device lists, each put at the front.
    // False (and the flag cleared) when the device gave no list.
    bool load(void* owner, C_SECURITY_DEVICE* device);
    bool loaded() const { return loaded_; }
    bool empty() const { return entries_.empty(); }
    size_t size() const;

    using iterator = std::forward_list<S_PASSWORD_ENTRY>::iterator;
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }

private:
    std::forward_list<S_PASSWORD_ENTRY> entries_;
    bool loaded_ = false;
};

// The one list of the agent, shared by the smart-card pages and the backups.
C_PASSWORD_ENTRY_LIST& password_entries();

// Outcomes of the backups, as the card file's result codes.
enum BACKUP_RESULT : int {
    BACKUP_SUCCESS = 0,
    BACKUP_CANNOT_CREATE = 2,
    BACKUP_WRITE_FAILED = 3,
    BACKUP_CANNOT_READ = 4,
    BACKUP_NO_XML = 10,
    BACKUP_NO_ENTRIES = 14,
    BACKUP_CANCELLED = 15,
};

constexpr char EXPORT_CARD_LABEL[] = "Untitled Export File";
// What a person is told when the XML support a card file needs is missing (result 10).
constexpr char XML_SUPPORT_TEXT[] =
    "Your PC does not have the minimum required level of XML support.\rXML support is included with Internet "
    "Explorer 6 and later. If you \rupdate your version of IE, you will then have the needed XML files.";

// Writes the device's entries to an XML file readable only by its owner. The outcome
// (shown in a message before the call returns).
int export_xml(void* owner, C_SECURITY_DEVICE* device, const std::string& file);
// Writes them to a new card file opened by the password.
int export_protected(void* owner, C_SECURITY_DEVICE* device, const std::string& file, const char* password);
// Puts the entries of a card file on the device, asking before an existing entry is
// overwritten; with erase_first the device's entries are deleted first, but only once
// the file has opened and holds entries.
int import_protected(void* owner, C_SECURITY_DEVICE* device, const std::string& file, const char* password,
                     bool erase_first);

// The outcome texts.
const char* export_result_text(int result);
const char* import_result_text(int result);
