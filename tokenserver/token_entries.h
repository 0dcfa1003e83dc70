// The records the token server keeps on the bound token, as private data objects: volume
// entries (a volume's password, file name, description and serial number, in the clear on
// the token) and private-key entries (an administrator's key data, encrypted under the
// token's secret key "VellumarkKey", which never leaves the token). Each works through the
// server's session after its login; results are TokenResult values.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

class C_TOKEN_SERVER;

constexpr char VOLUME_ENTRY_APP[] = "Vellumark";
constexpr char VOLUME_ENTRY_PREFIX[] = "Vellumark-";
constexpr char KEY_ENTRY_APP[] = "VellumarkGroup";
constexpr char KEY_ENTRY_PREFIX[] = "VellumarkGroup-";
constexpr char TOKEN_SECRET_KEY_LABEL[] = "VellumarkKey";
// Bytes of the lists the members answer.
constexpr size_t TOKEN_LIST_BYTES = 20000;

class C_TOKEN_ENTRY {
public:
    explicit C_TOKEN_ENTRY(C_TOKEN_SERVER& server) : server_(server) {}
    ~C_TOKEN_ENTRY();  // wipes the password and the value
    C_TOKEN_ENTRY(const C_TOKEN_ENTRY&) = delete;
    C_TOKEN_ENTRY& operator=(const C_TOKEN_ENTRY&) = delete;

    // Each field when given (not null).
    void set_fields(const char* password, const char* file_name, const char* description, const char* serial);
    // 13 when there is no entry of the label (its first 32 characters).
    int read(const std::string& label);
    // Replaces the value of the entry read before, or creates one.
    int write(const std::string& label);
    int remove(const std::string& label);
    // The serial texts of every entry, joined by ";", at most size - 1 bytes.
    int list(std::string* out, size_t size);

    const std::string& password() const { return password_; }
    const std::string& file_name() const { return file_name_; }
    const std::string& description() const { return description_; }
    const std::string& serial() const { return serial_; }
    // The object of the entry read or written last; 0 none.
    CK_OBJECT_HANDLE object() const { return object_; }

private:
    CK_OBJECT_HANDLE find();

    C_TOKEN_SERVER& server_;
    std::string label_;
    CK_OBJECT_HANDLE object_ = 0;
    std::string password_;
    std::string file_name_;
    std::string description_;
    std::string serial_;
};

class C_TOKEN_KEYS {
public:
    explicit C_TOKEN_KEYS(C_TOKEN_SERVER& server) : server_(server) {}

    // The key data as hexadecimal text (padding included); 13 when there is none.
    int read(const std::string& serial, std::string* hex);
    // Encrypts the data first, then replaces the value of the serial's entry or creates it:
    // a failure on the way leaves the old entry as it was.
    int write(const std::string& serial, const std::string& hex);
    // 0 when there is no entry to remove.
    int remove(const std::string& serial);
    // The first 8 characters of each entry's serial, joined by ";".
    int list(std::string* out, size_t size);
    // Whether the token makes the secret key and encrypts and decrypts with it.
    bool supports();

private:
    void set_label(const std::string& serial);
    CK_OBJECT_HANDLE find_entry();
    // The secret key, made when the token has none; 0 when it cannot be had.
    CK_OBJECT_HANDLE ensure_key();
    CK_RV crypt(bool encrypt, CK_BYTE* data, CK_ULONG* length);

    C_TOKEN_SERVER& server_;
    std::string label_;
    CK_OBJECT_HANDLE key_ = 0;
};

// A list of the labels of every data object of one application: each label without its
// prefix, joined by ";", at most size - 1 bytes; for both kinds of entry.
int list_token_labels(C_TOKEN_SERVER& server, const char* application, const char* prefix, std::string* out,
                      size_t size);
