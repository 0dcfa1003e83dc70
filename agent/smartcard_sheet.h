// The Smartcard Properties sheet of the configured security device: the volume passwords
// it keeps (add, edit, delete), the token server's options, the device's test and restart,
// the backups, the PKCS #11 library, the virtual smart cards, and what is known about the
// library and the card. The pages shown follow the device's capabilities.
#pragma once

#include <cstdint>

#include "engine/devices/token_result.h"
#include "ui/property_sheet.h"

class C_COMMAND_WINDOW;
class C_SECURITY_DEVICE;
class C_TOKEN_SETTINGS;
class QWidget;

inline constexpr char SMARTCARD_SHEET_CAPTION[] = "Vellumark Smartcard Properties";
inline constexpr char MASKED_PASSWORD_TEXT[] = "********";
inline constexpr char NO_CARD_TEXT[] = "Smartcard not present.";

struct S_PIN_CACHE_TIME {
    const char* text;
    uint32_t seconds;
};
inline constexpr S_PIN_CACHE_TIME PIN_CACHE_TIMES[] = {
    {"1 Minute", 60},     {"2 Minutes", 120},  {"5 Minutes", 300},  {"15 Minutes", 900},
    {"30 Minutes", 1800}, {"60 Minutes", 3600}, {"2 Hours", 7200},   {"4 Hours", 14400},
    {"Until Smartcard Removed", 0},
};

// Shows the sheet modally for a device in session; the settings are the caller's, loaded
// before and saved after. The window (may be null) carries the device events and knows
// the open drives.
void show_smartcard_sheet(QWidget* owner, C_SECURITY_DEVICE* device, C_TOKEN_SETTINGS& settings,
                          C_COMMAND_WINDOW* window);
// The sheet showing now, or null.
C_PROPERTY_SHEET* smartcard_sheet();
