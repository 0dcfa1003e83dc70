// Feeds arbitrary bytes to every reader of outside brand data: a brand record (as a file or
// a header copy holds it), a card's entry text, a challenge the administrator is given and
// a response a user types. None may read outside its input or its buffers, and whatever
// a reader accepts must have passed its checks.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/brand/brand_file.h"
#include "engine/brand/coded_unlock.h"
#include "engine/brand/private_key.h"
#include "engine/devices/security_device.h"
#include "platform/processes/process_heap.h"

namespace {

class C_FUZZ_DEVICE : public C_SECURITY_DEVICE {
public:
    std::string text;
    int read_entry(void*, const char*) override { return 0; }
    int write_entry(void*) override { return 0; }
    int delete_entry(void*) override { return 0; }
    int read_private_key(void*, const char*, char** out) override {
        *out = heap_text(text);
        return 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    C_BRAND_FILE brand;
    if (brand.read_record(data, size) == BRAND_SUCCESS) {
        if (size < BRAND_RECORD_SIZE || brand_checksum(brand.record()) != brand.record().checksum) __builtin_trap();
        if (std::strlen(brand.group_name()) > 63 || std::strlen(brand.notice()) > 255) __builtin_trap();
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    C_FUZZ_DEVICE device;
    device.text = text.c_str();  // as a device hands it over: up to the first zero
    CSmartcardPrivateKey key(brand);
    if (key.read(nullptr, &device, nullptr) == PRIVATE_KEY_SUCCESS && key.admin_secret() == nullptr) __builtin_trap();
    key.read(nullptr, &device, "another entry");

    S_BRAND_DH area{};
    area.branded = 1;
    get_base_and_prime(nullptr, area.prime);
    area.generator = CODED_GENERATOR;
    uint8_t secret[CODED_VALUE_SIZE];
    hash_passphrase_to_admin_secret(secret, area.prime, "fuzz");
    compute_public_from_secret(area.admin_public, secret, CODED_GENERATOR, area.prime);
    char response[CODED_RESPONSE_TEXT_SIZE];
    if (coded_unlock_response_for(area, response, sizeof response, device.text.c_str(), "fuzz") == VE_SUCCESS &&
        std::strlen(response) != CODED_RESPONSE_TEXT_SIZE - 1)
        __builtin_trap();

    S_CODED_CHALLENGE challenge{};
    uint8_t session[CODED_VALUE_SIZE];
    read_coded_response(challenge, device.text.c_str(), session);
    return 0;
}
