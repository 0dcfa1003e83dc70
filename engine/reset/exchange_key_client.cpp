// The exchange-key client over the token server's session-bus client.
#include "engine/reset/exchange_key_client.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "platform/desktop/token_server_client.h"
#include "platform/processes/process_heap.h"

// Wraps the token server's client so that callers need not care whether a server is there: client_
// is set only after a successful attach, and while it is null the calls return 0, null or an empty
// string. A request is two linked entries, volume serial to request id and request id to key text,
// which the last three methods handle as a pair on top of put, get and remove.
C_EXCHANGE_KEY_CLIENT::C_EXCHANGE_KEY_CLIENT(int call_timeout_ms) {
    auto client = std::make_unique<TokenServerClient>();
    client->set_call_timeout(call_timeout_ms);
    if (!client->attach()) return;
    int32_t major = 0, minor = 0;
    client->get_version(&major, &minor);  // the answer is not needed, only that the server is up
    client_ = std::move(client);
}

C_EXCHANGE_KEY_CLIENT::~C_EXCHANGE_KEY_CLIENT() = default;

int C_EXCHANGE_KEY_CLIENT::put(const char* name, const char* text) {
    if (!client_ || name == nullptr || text == nullptr) return 0;
    bool kept = false;
    return client_->put_exchange_private_key(name, text, &kept) && kept ? 1 : 0;
}

char* C_EXCHANGE_KEY_CLIENT::get(const char* name) {
    if (!client_ || name == nullptr) return nullptr;
    std::string text;
    bool found = false;
    const bool ok = client_->get_exchange_private_key(name, &text, &found);
    char* copy = ok && found ? heap_text(text) : nullptr;
    // The text may be a request's key, so the local string is wiped once the heap copy is made.
    OPENSSL_cleanse(text.data(), text.size());
    return copy;
}

int C_EXCHANGE_KEY_CLIENT::remove(const char* name) {
    if (!client_ || name == nullptr) return 0;
    bool found = false;
    return client_->delete_exchange_private_key(name, &found) && found ? 1 : 0;
}

std::string C_EXCHANGE_KEY_CLIENT::kept_request_id(const char* serial) {
    char* id = get(serial);
    std::string out = id ? id : "";
    heap_free(id);
    return out;
}

void C_EXCHANGE_KEY_CLIENT::forget_request(const char* serial) {
    // Read before anything is removed, since the serial's entry is what leads to the key's name.
    const std::string id = kept_request_id(serial);
    if (id.empty()) return;
    remove(serial);
    remove(id.c_str());
}

int C_EXCHANGE_KEY_CLIENT::keep_request(const char* serial, const char* request_id, const char* key_text) {
    if (put(serial, request_id) && put(request_id, key_text)) return 1;
    // Either put may have failed, so both names are removed; this also drops an id kept earlier
    // under the serial.
    remove(serial);
    remove(request_id);
    return 0;
}
