/*
 * Keeps the wizard's answers between runs as text values under one user settings key, tracks the
 * pages visited and wipes the passwords. Loading and saving walk the same table of value names and
 * string members, so a row added there works in both directions. On destruction the answers are
 * saved first, if answers_saved is set, and the passwords are wiped after that.
 */
#include "branding/brand_wizard_settings.h"

#include <openssl/crypto.h>

#include "branding/working_person.h"
#include "platform/desktop/shortcuts.h"
#include "platform/processes/person.h"
#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"

namespace {

// clear() alone would leave the characters in the string's buffer, so they are overwritten first.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The saved texts: value name, field, field size with its zero.
struct SAVED_TEXT {
    const char* name;
    std::string C_BRAND_WIZARD_SETTINGS::*field;
    // Bounds loading only: 64 leaves room for 63 characters and the zero, while saving writes the
    // field whole.
    size_t size;
};

const SAVED_TEXT k_saved_texts[] = {
    {"CreateNotice", &C_BRAND_WIZARD_SETTINGS::notice, 256},
    {"ContactInfo", &C_BRAND_WIZARD_SETTINGS::contact, 256},
    {"GroupName", &C_BRAND_WIZARD_SETTINGS::group_name, 64},
    {"SourceBrandFilename", &C_BRAND_WIZARD_SETTINGS::source_brand_file, 261},
    {"OutputBrandFilename", &C_BRAND_WIZARD_SETTINGS::output_brand_file, 261},
    {"ServiceAccount", &C_BRAND_WIZARD_SETTINGS::online_account, 64},
};

}  // namespace

C_BRAND_WIZARD_SETTINGS::~C_BRAND_WIZARD_SETTINGS() {
    if (answers_saved) save_answers();
    wipe_secrets();
}

void C_BRAND_WIZARD_SETTINGS::load_answers() {
    for (const SAVED_TEXT& saved : k_saved_texts) {
        std::vector<char> buffer(saved.size, '\0');
        // A value that cannot be read leaves its field as it was.
        if (read_registry_text(SettingsHive::user, k_brand_wizard_key, saved.name, buffer.data(), buffer.size()))
            this->*saved.field = buffer.data();
    }
    uint32_t number = 0;
    // A stored 5 is kept and a stored 7 becomes 16; with no stored number, mechanism keeps its
    // present value.
    if (read_registry_dword(SettingsHive::user, k_brand_wizard_key, "Mechanism", &number))
        mechanism = number == 2 || number == 5 || number == 14 || number == 16 ? number : 16;
}

int C_BRAND_WIZARD_SETTINGS::save_answers() const {
    // Through sudo, into the person's own settings, written as them.
    return as_working_person([this] {
        return SettingsStore(SettingsHive::user).update([&](SettingsTree& tree) {
            for (const SAVED_TEXT& saved : k_saved_texts) {
                SettingValue value;
                value.name = saved.name;
                value.text = this->*saved.field;
                // The first failing value ends the walk, and its code is handed back to update.
                if (const int e = tree.set(k_brand_wizard_key, value, true)) return e;
            }
            return 0;
        });
    });
}

int C_BRAND_WIZARD_SETTINGS::page_history_push(int page_id) {
    page_history.push_back(page_id);
    return page_id;
}

int C_BRAND_WIZARD_SETTINGS::page_history_pop() {
    // The last entry is the current page: with 3 and 7 stacked, 7 is dropped and 3 returned; with
    // 3 alone, it stays and the answer is -1.
    if (page_history.size() < 2) return -1;
    page_history.pop_back();
    return page_history.back();
}

void C_BRAND_WIZARD_SETTINGS::wipe_secrets() {
    wipe(admin_password);
    wipe(online_password);
}

std::string C_BRAND_WIZARD_SETTINGS::proposed_output_file(const std::string& group) {
    const std::string home = working_home();
    // A home of "/" is dropped so that the path starts with one slash, not two.
    return (home == "/" ? "" : home) + "/Vellumark/" + safe_file_name(group, ".brand") + ".brand";
}
