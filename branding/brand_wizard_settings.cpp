#include "branding/brand_wizard_settings.h"

#include <openssl/crypto.h>

namespace {

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

C_BRAND_WIZARD_SETTINGS::~C_BRAND_WIZARD_SETTINGS() { wipe_secrets(); }

void C_BRAND_WIZARD_SETTINGS::wipe_secrets() {
    wipe(admin_password);
    wipe(online_password);
}
