/*
 * Loads and saves the smartcard settings that live under one key of the user's settings store.
 * load() copies stored values over the object's fields, while save() writes either the dialog
 * position or the remaining fields, as chosen by the constructor's flag. Because save() writes its
 * whole group, a caller that changes one field should call load() first.
 */
#include "engine/devices/token_settings.h"

#include <utility>

#include "platform/settings/settings_store.h"

C_TOKEN_SETTINGS::C_TOKEN_SETTINGS(int dialog_position) : dialog_position_(dialog_position) {}

int C_TOKEN_SETTINGS::load() {
    SettingsStore store(SettingsHive::user);
    SettingsTree tree;
    if (store.load(&tree) != 0 || !tree.key_exists(TOKEN_SETTINGS_KEY)) return 1;
    // A value of another type (the wrong size) keeps the field as it is.
    auto read = [&](const char* name, uint32_t* field) {
        const SettingValue* v = tree.find(TOKEN_SETTINGS_KEY, name);
        if (v && v->type == SettingType::u32) *field = v->number;
    };
    read("DialogScreenX", &DialogScreenX);
    read("DialogScreenY", &DialogScreenY);
    read("PINCacheDelay", &PINCacheDelay);
    read("LockdownOnRemove", &LockdownOnRemove);
    read("RevealPasswords", &RevealPasswords);
    read("VirtualSmartcardTabFirst", &VirtualSmartcardTabFirst);
    const SettingValue* library = tree.find(TOKEN_SETTINGS_KEY, "PKCS11Library");
    // Unlike the numbers, the path does not keep its earlier value: once the key exists, a
    // missing, empty or non-text entry leaves it empty.
    PKCS11Library.clear();
    if (library && library->type == SettingType::text && !library->text.empty()) {
        std::string text = library->text;
        if (text.size() > TOKEN_LIBRARY_MAX) {
            // Cuts at 259 bytes without splitting a UTF-8 character. If a two-byte character
            // occupies bytes 258 and 259, byte 259 is a continuation byte, so n steps back to 258
            // and the whole character is dropped.
            size_t n = TOKEN_LIBRARY_MAX;
            while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
            text.resize(n);
        }
        PKCS11Library = std::move(text);
    }
    return 1;
}

int C_TOKEN_SETTINGS::save() {
    SettingsStore store(SettingsHive::user);
    // One update, so the values of the other writer are read and kept under the same lock.
    const int rc = store.update([&](SettingsTree& tree) {
        auto put = [&](const char* name, uint32_t number) {
            SettingValue v;
            v.name = name;
            v.type = SettingType::u32;
            v.number = number;
            return tree.set(TOKEN_SETTINGS_KEY, v, true);
        };
        // Holds the first error; later writes are then skipped and the error is returned to
        // update().
        int e = 0;
        if (dialog_position_) {
            if (!e) e = put("DialogScreenX", DialogScreenX);
            if (!e) e = put("DialogScreenY", DialogScreenY);
            return e;
        }
        if (!e) e = put("PINCacheDelay", PINCacheDelay);
        if (!e) e = put("LockdownOnRemove", LockdownOnRemove);
        if (!e) e = put("RevealPasswords", RevealPasswords);
        if (!e) e = put("VirtualSmartcardTabFirst", VirtualSmartcardTabFirst);
        if (!e) {
            SettingValue v;
            v.name = "PKCS11Library";
            v.type = SettingType::text;
            v.text = PKCS11Library.substr(0, TOKEN_LIBRARY_MAX);
            e = tree.set(TOKEN_SETTINGS_KEY, v, true);
        }
        return e;
    });
    return rc == 0 ? 1 : 0;
}
