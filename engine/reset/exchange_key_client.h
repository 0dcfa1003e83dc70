// C_EXCHANGE_KEY_CLIENT: where a remote reset request waits for the administrator's answer.
// The token server keeps its exchange keys in memory only: under the volume's serial text
// the request id, and under the request id the request's shared key as text. Nothing is
// written to disk, so a kept request is lost when the token server ends; without a token
// server nothing is kept at all.
#pragma once

#include <memory>
#include <string>

class TokenServerClient;

// Each call to the token server gives up after this long, so that a request worker always
// ends well inside the time its page waits for it.
constexpr int EXCHANGE_KEY_CALL_TIMEOUT_MS = 5000;

class C_EXCHANGE_KEY_CLIENT {
public:
    explicit C_EXCHANGE_KEY_CLIENT(int call_timeout_ms = EXCHANGE_KEY_CALL_TIMEOUT_MS);
    ~C_EXCHANGE_KEY_CLIENT();
    C_EXCHANGE_KEY_CLIENT(const C_EXCHANGE_KEY_CLIENT&) = delete;
    C_EXCHANGE_KEY_CLIENT& operator=(const C_EXCHANGE_KEY_CLIENT&) = delete;

    bool available() const { return client_ != nullptr; }
    // 1 when the server kept the text under the name, else 0.
    int put(const char* name, const char* text);
    // A heap copy of the text kept under the name (the caller frees it with heap_free),
    // or null.
    char* get(const char* name);
    // 1 when the server held the name and forgot it, else 0.
    int remove(const char* name);

    // The request kept for the volume: its id, and the key text kept under that id. Empty
    // when none. The key text is the caller's to wipe.
    std::string kept_request_id(const char* serial);
    // Forgets the request kept for the volume (both of its names).
    void forget_request(const char* serial);
    // Keeps a new request for the volume; 1 when both names were kept, else 0 and
    // nothing stays.
    int keep_request(const char* serial, const char* request_id, const char* key_text);

private:
    std::unique_ptr<TokenServerClient> client_;
};
