// The device kinds whose entries live on a PKCS #11 token behind the token server: a
// vendor's token (eToken 3, ActivIdentity 6, Deepnet 7), a library the person chose (4)
// and the virtual smart card on a USB drive (5). Each kind says how it is found and which
// module the server binds; everything else goes through the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/devices/security_device.h"

class TokenServerClient;

class C_TOKEN_DEVICE : public C_SECURITY_DEVICE {
public:
    C_TOKEN_DEVICE();
    ~C_TOKEN_DEVICE() override;

    int read_entry(void* owner, const char* serial) override;
    int write_entry(void* owner) override;
    int delete_entry(void* owner) override;
    int list_entries(void* owner, char** out) override;
    int has_options() const override { return 1; }
    void show_options(void*) override {}
    int begin_session(void* owner) override;
    void end_session() override { owner_ = nullptr; }
    const char* library_manufacturer() const override { return texts_[0].c_str(); }
    const char* library_file() const override { return texts_[1].c_str(); }
    const char* cryptoki_version() const override { return texts_[2].c_str(); }
    const char* card_label() const override { return texts_[3].c_str(); }
    const char* card_reader() const override { return texts_[4].c_str(); }
    const char* card_memory() const override { return texts_[5].c_str(); }
    const char* card_manufacturer() const override { return texts_[6].c_str(); }
    const char* card_model() const override { return texts_[7].c_str(); }
    void set_pin_cache_delay(int seconds) override;
    void set_lockdown_on_remove(int flag) override;
    int self_test(void* owner) override;
    int token_present() override;
    int load_card_info() override;
    int restart() override;
    int read_private_key(void* owner, const char* name, char** out) override;
    int write_private_key(void* owner, const char* name, const wchar_t* key) override;
    int delete_private_key(void* owner, const char* name) override;
    int list_private_keys(void* owner, char** out) override;
    int supports_private_keys(void* owner) override;

    // SetDevice with this kind's identifier and module; the server's result (0 bound).
    virtual int bind_device(TokenServerClient& server);
    // 0 connected; 2 (or the bind's result) when no server could be had.
    virtual int connect(void* owner);
    // The virtual smart cards: the server changes a card file's password (it owns cards in
    // use): its result, or 1 without a server. The path of the card in use (empty when not
    // connected), and the logout that makes the server let go of it.
    int change_card_password(const std::string& card_file, const char* old_password, const char* new_password);
    std::string card_file_path() const;
    void logout();

    // A token-server result as this device's last result, with its message.
    void report_result(int token_result);

    // Tests replace the millisecond clock of the message throttle; null restores it.
    static void set_clock(std::function<uint64_t()> clock);

protected:
    // This kind's SetDevice arguments.
    virtual void device_arguments(std::string* identifier, std::string* library, int* logo_id) const = 0;
    void release_server();
    // Runs an operation on a connected server: last result 1 first; false when there is
    // no server to run it on.
    bool start(void* owner);
    int answer() const { return last_result() == DEVRESULT_SUCCESS ? 1 : 0; }
    // The answer of an operation whose member call was delivered or not.
    int finish(bool delivered, int32_t result);

    std::unique_ptr<TokenServerClient> server_;
    void* owner_ = nullptr;

private:
    void load_failure_message(const char* text);

    std::string texts_[8];
    uint64_t last_load_failure_ = 0;
    bool load_failure_shown_ = false;
};

// A PKCS #11 library chosen by the person; its path is the PKCS11Library setting.
class C_PKCS11_LIBRARY_DEVICE : public C_TOKEN_DEVICE {
public:
    C_PKCS11_LIBRARY_DEVICE();
    int detect(int argument) override;
    int is_selectable() const override { return 1; }
    int connect(void* owner) override;
    int begin_session(void* owner) override;
    int self_test(void* owner) override;
    // Takes a library file when the token server binds it (test only: only tries it).
    // 1 taken; 0 with the reason shown, the library in use unchanged.
    int set_library(void* owner, const std::string& path, int test_only);
    const std::string& library() const { return library_; }

protected:
    void device_arguments(std::string* identifier, std::string* library, int* logo_id) const override;

private:
    std::string library_;
};

// Makes the token device of a kind (3 to 7), without a reference; null for another kind.
C_SECURITY_DEVICE* make_token_device(int type);
