// Where the password dialog gets a password kept on the configured security device for a
// volume (by its serial text). The device family installs its source; without one the
// dialog fills nothing.
#pragma once

#include <string>

class C_DEVICE_PASSWORD_SOURCE {
public:
    virtual ~C_DEVICE_PASSWORD_SOURCE() = default;
    // The password kept for the serial text, or false when the device keeps none. The
    // caller wipes what it is given.
    virtual bool fill_password_item(const std::string& serial_text, std::string& password) = 0;
};

// The source in force, or null. Not owned.
C_DEVICE_PASSWORD_SOURCE* device_password_source();
void set_device_password_source(C_DEVICE_PASSWORD_SOURCE* source);

// The serial text under which the administrator passphrase is kept on the device.
constexpr char ADMIN_PASSPHRASE_SERIAL[] = "MHIVJHQG";
// Serial texts shorter than this never reach the device.
constexpr size_t DEVICE_FILL_MIN_SERIAL = 8;
