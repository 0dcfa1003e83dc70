// C_BRAND_WIZARD_SETTINGS: the branding wizard's answers and state for one run, over the
// installation record. The branding job reads them on its worker thread while the wizard
// waits on the progress page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "branding/installation.h"
#include "engine/brand/brand_file.h"

class C_SECURITY_DEVICE;

enum : int {
    BRAND_TASK_NEW_GROUP = 1,
    BRAND_TASK_EXISTING_GROUP = 2,
    BRAND_TASK_CARD_PASSWORD = 3,
    BRAND_TASK_RESET_CARD = 4,
};

// The saved answers: user settings under this key. Passwords and the card entry's name
// are never saved.
inline constexpr char k_brand_wizard_key[] = "Software\\Morvane\\Vellumark16\\BrandWizard";

class C_BRAND_WIZARD_SETTINGS : public C_INSTALLATION {
public:
    C_BRAND_WIZARD_SETTINGS() = default;
    // Saves the answers when answers_saved is set; the secrets are wiped.
    ~C_BRAND_WIZARD_SETTINGS() override;

    // The answers saved by an earlier run, each within its field's size; Mechanism 2, 5,
    // 14 or 16 (any other number read becomes 16).
    void load_answers();
    // Writes the answers back (the key is created when missing; Mechanism is not written).
    // 0 or the settings store's errno value.
    int save_answers() const;
    // Wipes the administrator and online passwords.
    void wipe_secrets();

    // The pages the person went through; every Next pushes the page it goes to.
    int page_history_push(int page_id);
    // Drops the last page and returns the one before it; -1 when fewer than two remain.
    int page_history_pop();
    void page_history_clear() { page_history.clear(); }

    // The brand file offered for a group: ~/Vellumark/<group>.brand, the group made safe as
    // one file name so that it cannot lead out of that folder.
    static std::string proposed_output_file(const std::string& group);

    bool answers_saved = false;  // set when a final page is reached
    std::vector<int> page_history;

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
