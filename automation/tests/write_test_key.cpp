// write_test_key BRAND_RECORD_FILE ENTRY_NAME ACCOUNT: writes the brand's administrator key,
// as a password-reset card entry, to the configured security device, for the automation
// tests. The administrator password is the first line of standard input.
#include <openssl/crypto.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "engine/brand/private_key.h"
#include "engine/devices/security_device.h"

// Derives a brand's secret from the administrator password, builds a key entry from it and writes
// that to the device. The steps depend on each other in that order: the brand record must load
// before the secret can be derived, and the entry must exist before it is written. The password
// and the secret are wiped as soon as the step that needs them is over.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: write_test_key BRAND_RECORD_FILE ENTRY_NAME ACCOUNT (password on standard input)\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    C_BRAND_FILE brand;
    if (bytes.size() != BRAND_RECORD_SIZE ||
        brand.read_record(reinterpret_cast<const uint8_t*>(bytes.data()), BRAND_RECORD_SIZE) != BRAND_SUCCESS) {
        std::fprintf(stderr, "write_test_key: %s holds no brand\n", argv[1]);
        return 1;
    }
    std::string password;
    std::getline(std::cin, password);
    uint8_t secret[BRAND_SECRET_SIZE] = {};
    const bool derived = brand.derive_secret(password.c_str(), secret);
    // Wiped before the result is looked at, so a failed derivation leaves no password in this
    // buffer either. OPENSSL_cleanse is used because a compiler may drop a plain memset of memory
    // that is not read again.
    OPENSSL_cleanse(password.data(), password.size());
    if (!derived) {
        std::fprintf(stderr, "write_test_key: the brand's secret cannot be derived\n");
        return 1;
    }
    CSmartcardPrivateKey key(brand);
    int result = key.create(argv[2], secret, argv[3]);
    OPENSSL_cleanse(secret, sizeof secret);
    C_DEVICE_HOLDER holder;
    C_SECURITY_DEVICE* device = holder.device();
    // A failure of create() is kept and nothing is written; a missing device becomes an error code
    // of its own, so the one test below covers all three cases.
    if (result == PRIVATE_KEY_SUCCESS) result = device ? key.write_to_card(nullptr, device) : PRIVATE_KEY_DEVICE_ERROR;
    if (device) device->release();
    if (result != PRIVATE_KEY_SUCCESS) {
        std::fprintf(stderr, "write_test_key: %s (%d)\n", private_key_error_text(result), result);
        return 1;
    }
    return 0;
}
