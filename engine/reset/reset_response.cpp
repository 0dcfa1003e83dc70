// Writing, reading and checking the reset answer record.
#include "engine/reset/reset_response.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "engine/brand/record_fields.h"
#include "engine/common/hex.h"
#include "engine/keys/encryption_types.h"

namespace {

// Clears a record copy however its scope ends; it may hold a recovery key.
struct WIPED_RECORD {
    S_RESET_RESPONSE record;
    WIPED_RECORD() { std::memset(&record, 0, sizeof record); }
    ~WIPED_RECORD() { OPENSSL_cleanse(&record, sizeof record); }
};

// Works in place and in both directions: 1 encrypts, 0 decrypts. The 512-byte payload is 64 whole
// Blowfish blocks, so no padding is needed.
void crypt_payload(int encrypt, S_RESET_RESPONSE* record, const uint8_t* exchange_key) {
    exp_header_bf_crypt(encrypt, record->payload, RESET_PAYLOAD_SIZE, exchange_key, RESET_PAYLOAD_KEY_SIZE);
}

}  // namespace

// The last 4 bytes are the checksum field itself and stay out of the hash. A digest that starts 01
// 02 03 04 gives 0x04030201.
uint32_t reset_response_checksum(const S_RESET_RESPONSE& record) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(&record), RESET_RESPONSE_SIZE - 4, digest);
    return vmk::load_le32(digest);
}

C_RESET_RESPONSE::C_RESET_RESPONSE() { std::memset(&record_, 0, sizeof record_); }

C_RESET_RESPONSE::~C_RESET_RESPONSE() { clear(); }

void C_RESET_RESPONSE::clear() {
    OPENSSL_cleanse(&record_, sizeof record_);
    loaded_ = 0;
}

int C_RESET_RESPONSE::create(const char* request_id, uint32_t status, const char* volume_serial,
                             const uint8_t* key_value, const uint8_t* exchange_key, size_t exchange_key_length) {
    clear();
    // Only a granted answer needs keys; a refusal may pass null for both. key_value must point to
    // 512 readable bytes, as its length is not passed.
    if (status == RESET_GRANTED && (key_value == nullptr || exchange_key == nullptr ||
                                    exchange_key_length < RESET_PAYLOAD_KEY_SIZE))
        return 0;
    vmk::copy_record_text(record_.tag, sizeof record_.tag, RESET_RESPONSE_TAG);
    record_.version = RESET_RESPONSE_VERSION;
    record_.size = static_cast<uint32_t>(RESET_RESPONSE_SIZE);
    record_.status = status;
    record_.created = vmk::filetime_now();
    if (status == RESET_GRANTED) {
        vmk::copy_record_text(record_.request_id, sizeof record_.request_id, request_id);
        vmk::copy_record_text(record_.volume_serial, sizeof record_.volume_serial, volume_serial);
        std::memcpy(record_.payload, key_value, RESET_PAYLOAD_SIZE);
        crypt_payload(1, &record_, exchange_key);
    }
    // Taken after encryption, so the checksum covers the encrypted payload and a reader can check
    // it without the key.
    record_.checksum = reset_response_checksum(record_);
    loaded_ = 1;
    return 1;
}

std::string C_RESET_RESPONSE::to_hex() const {
    if (!loaded()) return {};
    return vmk::bytes_to_hex(&record_, sizeof record_);
}

int C_RESET_RESPONSE::parse(std::string_view text, const uint8_t* exchange_key, size_t exchange_key_length) {
    clear();
    // Integer division lets 1,392 and 1,393 characters through, both giving 696, while 1,391 gives
    // 695 and is refused.
    if (text.size() / 2 != RESET_RESPONSE_SIZE) return 0;
    WIPED_RECORD read;
    auto* bytes = reinterpret_cast<uint8_t*>(&read.record);
    // From the end backwards: the last two digits are byte 0.
    for (size_t i = 0; i < RESET_RESPONSE_SIZE; ++i) {
        // With 1,392 digits, i = 0 reads digits 1390 and 1391, and i = 695 reads 0 and 1. With
        // 1,393, the last step reads 1 and 2, so digit 0 is skipped.
        const size_t low = text.size() - 1 - 2 * i;
        bytes[i] = static_cast<uint8_t>((hex_digit_value(text[low - 1]) << 4) | hex_digit_value(text[low]));
    }
    const S_RESET_RESPONSE& r = read.record;
    // sizeof counts the terminating zero, so 20 bytes are compared and a longer tag with the same
    // beginning fails.
    if (std::memcmp(r.tag, RESET_RESPONSE_TAG, sizeof RESET_RESPONSE_TAG) != 0) return 0;
    if (r.version != RESET_RESPONSE_VERSION || r.size != RESET_RESPONSE_SIZE) return 0;
    // This must come before the payload is decrypted in place, because the checksum covers its
    // encrypted form.
    if (r.checksum != reset_response_checksum(r)) return 0;
    if (r.status == RESET_GRANTED) {
        if (exchange_key == nullptr || exchange_key_length < RESET_PAYLOAD_KEY_SIZE) return 0;
        crypt_payload(0, &read.record, exchange_key);
    }
    // The member record is filled only after all checks have passed; a refusal leaves it cleared.
    std::memcpy(&record_, &read.record, sizeof record_);
    loaded_ = 1;
    return 1;
}
