// The per-user settings of the token server and the smart-card devices, in one settings
// key the token server reads too. Two writers share the key: the PIN dialog saves only its
// position, every other writer only the rest, so neither overwrites the other's values.
#pragma once

#include <cstdint>
#include <string>

constexpr char TOKEN_SETTINGS_KEY[] = "Software\\Morvane\\Vellumark16\\VmkCardSrv";
constexpr size_t TOKEN_LIBRARY_MAX = 259;

class C_TOKEN_SETTINGS {
public:
    explicit C_TOKEN_SETTINGS(int dialog_position);

    // Reads what the key holds over the current values; a missing key or value keeps them.
    // Always 1.
    int load();
    // Writes the dialog position (dialog-position writer) or everything else. 1 written,
    // 0 when the key could not be written.
    int save();

    uint32_t DialogScreenX = 200;
    uint32_t DialogScreenY = 200;
    uint32_t PINCacheDelay = 300;
    uint32_t LockdownOnRemove = 1;
    uint32_t RevealPasswords = 0;
    uint32_t VirtualSmartcardTabFirst = 1;
    std::string PKCS11Library;

private:
    int dialog_position_;
};
