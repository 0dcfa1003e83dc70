// The administrator's answer to a remote reset request: a 696-byte record that carries
// the volume's recovery key encrypted under the request's shared key, and travels as
// 1,392 hexadecimal digits (last byte first). One module for the side that writes it and
// the side that checks and opens it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/le.h"

constexpr size_t RESET_RESPONSE_SIZE = 696;
constexpr size_t RESET_RESPONSE_TEXT_SIZE = 2 * RESET_RESPONSE_SIZE;
constexpr uint32_t RESET_RESPONSE_VERSION = 1;
constexpr char RESET_RESPONSE_TAG[] = "RemoteResetResponse";
constexpr size_t RESET_PAYLOAD_SIZE = 512;
// The payload key is the first (least significant) 56 bytes of the exchange key.
constexpr size_t RESET_PAYLOAD_KEY_SIZE = 56;
constexpr uint32_t RESET_GRANTED = 0;

struct S_RESET_RESPONSE {
    char tag[32];
    vmk::le32 version;
    vmk::le32 size;
    vmk::le32 status;  // 0: reset granted, payload present
    vmk::le64 created;  // FILETIME, UTC
    char request_id[64];
    char volume_serial[64];
    uint8_t payload[RESET_PAYLOAD_SIZE];  // the recovery key, Blowfish-CBC
    vmk::le32 checksum;
};
static_assert(sizeof(S_RESET_RESPONSE) == RESET_RESPONSE_SIZE);
static_assert(offsetof(S_RESET_RESPONSE, version) == 32);
static_assert(offsetof(S_RESET_RESPONSE, size) == 36);
static_assert(offsetof(S_RESET_RESPONSE, status) == 40);
static_assert(offsetof(S_RESET_RESPONSE, created) == 44);
static_assert(offsetof(S_RESET_RESPONSE, request_id) == 52);
static_assert(offsetof(S_RESET_RESPONSE, volume_serial) == 116);
static_assert(offsetof(S_RESET_RESPONSE, payload) == 180);
static_assert(offsetof(S_RESET_RESPONSE, checksum) == 692);

// First little-endian word of the SHA-1 of the record's first 692 bytes.
uint32_t reset_response_checksum(const S_RESET_RESPONSE& record);

class C_RESET_RESPONSE {
public:
    C_RESET_RESPONSE();
    ~C_RESET_RESPONSE();
    C_RESET_RESPONSE(const C_RESET_RESPONSE&) = delete;
    C_RESET_RESPONSE& operator=(const C_RESET_RESPONSE&) = delete;

    // A new record made now. Only a granted one (status 0) carries the request id, the
    // volume serial (each cut to 63 bytes) and the 512-byte key value, encrypted under
    // the exchange key. 1 when made; 0 for an exchange key shorter than 56 bytes.
    int create(const char* request_id, uint32_t status, const char* volume_serial, const uint8_t* key_value,
               const uint8_t* exchange_key, size_t exchange_key_length);
    // The record as text: 1,392 upper-case digits, byte 695 first. Empty when not loaded.
    std::string to_hex() const;
    // Reads a record from its text: 1,392 digits (or 1,393, the first then unread), any
    // case, tag, version, size and checksum checked, the payload of a granted record
    // decrypted under the exchange key. 1 when loaded; 0 keeps nothing. A wrong exchange
    // key cannot be told: the payload is then another number.
    int parse(std::string_view text, const uint8_t* exchange_key, size_t exchange_key_length);

    bool loaded() const { return loaded_ != 0; }
    uint32_t status() const { return record_.status; }
    uint64_t created() const { return record_.created; }
    const char* request_id() const { return record_.request_id; }
    const char* volume_serial() const { return record_.volume_serial; }
    const uint8_t* payload() const { return record_.payload; }
    const S_RESET_RESPONSE& record() const { return record_; }

    void clear();

private:
    uint32_t loaded_ = 0;
    S_RESET_RESPONSE record_;
};
