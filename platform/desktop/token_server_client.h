// A client of the token server (org.vellumark.VmkCardSrv on the session bus) for code that
// must not see Qt. attach() starts the server when it is not running and holds it for this
// client, and hands it the display this program works on (where the PIN dialog of its logins
// shows); the destructor lets it go. Every member call answers false when the call did not
// get through (no bus, no server, the server gone); the outputs are then as the server
// would set them on failure (empty texts, false, 0) and *result is TOKEN_GENERAL_ERROR.
// Calls that may show the PIN dialog wait for the person without a time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TokenServerClient {
public:
    TokenServerClient();
    ~TokenServerClient();  // detaches
    TokenServerClient(const TokenServerClient&) = delete;
    TokenServerClient& operator=(const TokenServerClient&) = delete;

    // Whether the session bus can start the server (its service is known to the bus).
    static bool activatable();

    bool attach();
    void detach();
    // Calls that never show the PIN dialog give up after this many milliseconds (the bus's
    // own default until set), so a caller that must finish in time is not held longer.
    void set_call_timeout(int milliseconds);
    bool attached() const;

    bool about(std::string* text);
    bool token_library_cryptoki_version(std::string* text);
    bool token_library_manufacturer(std::string* text);
    bool token_library_description(std::string* text);
    bool token_library_version(std::string* text);
    // The server's refusal of a vendor identifier without a library arrives as result 7.
    bool set_device(const std::string& identifier, const std::string& library, const std::string& logo_path,
                    int logo_id, int32_t* result);
    bool allow_termination(bool* allow);
    bool put_allow_termination(bool allow);
    bool pin_cache_delay(int32_t* seconds);
    bool put_pin_cache_delay(int32_t seconds);
    bool lockdown_volumes();
    bool login(const std::string& pin, int32_t* result);
    bool logout();
    bool lockdown_on_remove(bool* lockdown);
    bool put_lockdown_on_remove(bool lockdown);
    bool token_label(std::string* label);
    bool is_token_present(bool* present);
    bool delete_token_entry(const std::string& label, int32_t* result);
    bool read_token_entry(const std::string& label, std::string* password, std::string* file_name,
                          std::string* description, std::string* serial_number, int32_t* result);
    bool perform_soft_token_login(const std::string& pin, int32_t* result);
    bool write_token_entry(const std::string& label, const std::string& password, const std::string& file_name,
                           const std::string& description, const std::string& serial_number, int32_t* result);
    bool get_version(int32_t* major, int32_t* minor);
    bool terminate();
    bool list_token_volume_entries(std::string* list, int32_t* result);
    bool token_library_filename(std::string* text);
    bool smartcard_label(std::string* text);
    bool smartcard_reader(std::string* text);
    bool smartcard_memory(std::string* text);
    bool smartcard_manufacturer(std::string* text);
    bool smartcard_model(std::string* text);
    bool change_memory_stick_password(const std::string& path, const std::string& old_password,
                                      const std::string& new_password, int32_t* result);
    bool virtual_smartcard_filepath(std::string* path);
    bool delete_private_key(const std::string& serial_number, int32_t* result);
    bool list_private_key_entries(std::string* list, int32_t* result);
    bool read_private_key(const std::string& serial_number, std::string* data, int32_t* result);
    bool write_private_key(const std::string& serial_number, const std::string& data, int32_t* result);
    bool supports_private_key_required_mechanisms(bool* supported);
    bool put_exchange_private_key(const std::string& request_id, const std::string& key, bool* kept);
    bool get_exchange_private_key(const std::string& request_id, std::string* key, bool* found);
    bool delete_exchange_private_key(const std::string& request_id, bool* found);

private:
    void hand_over_display();

    struct IMPL;
    std::unique_ptr<IMPL> impl_;
};
