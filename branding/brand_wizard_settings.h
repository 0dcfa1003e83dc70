// C_BRAND_WIZARD_SETTINGS: the branding wizard's answers and state for one run, over the
// installation record. The branding job reads them on its worker thread while the wizard
// waits on the progress page.
#pragma once

#include <cstdint>
#include <string>

#include "branding/installation.h"
#include "engine/brand/brand_file.h"

class C_SECURITY_DEVICE;

enum : int {
    BRAND_TASK_NEW_GROUP = 1,
    BRAND_TASK_EXISTING_GROUP = 2,
    BRAND_TASK_CARD_PASSWORD = 3,
    BRAND_TASK_RESET_CARD = 4,
};

class C_BRAND_WIZARD_SETTINGS : public C_INSTALLATION {
public:
    C_BRAND_WIZARD_SETTINGS() = default;
    // The secrets are wiped.
    ~C_BRAND_WIZARD_SETTINGS() override;

    // Wipes the administrator and online passwords.
    void wipe_secrets();

    std::string admin_password;  // never saved
    std::string notice, contact, group_name;
    std::string source_brand_file, output_brand_file;
    std::string entry_name;  // never saved
    std::string online_account;
    std::string online_password;  // never saved
    std::string navigator_path;
    bool navigator_found = false;
    uint32_t mechanism = BRAND_DEFAULT_GROUP;
    int task = 0;
    int card_option = 0;
    // The device found at start-up; the job takes its own reference when it needs one.
    C_SECURITY_DEVICE* device = nullptr;
    C_BRAND_FILE brand;
    bool brand_from_dll = false;
    bool edit = true;
    bool programs_stopped = false;
};
