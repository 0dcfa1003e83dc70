// Hooks to the optional password-provider library beside the programs, which may hand
// out volume passwords on its own. Results pass through unchanged: above 0 the buffer
// holds the password, 0 means "ask the ordinary way", below 0 the person cancelled.
#pragma once

#include <string>

// The provider's file in the installation folder.
constexpr char PASSWORD_PROVIDER_FILE[] = "libvmkpwd32.so";

extern "C" {
int PasswordProviderGetNewVolumePassword(char* buffer, int size);
int PasswordProviderGetVolumePassword(const char* volume_path, const char* serial_text, const char* description,
                                      char* buffer, int size);
}

// The same calls on a provider at a given absolute path.
int password_provider_new_volume_password(const std::string& library, char* buffer, int size);
int password_provider_volume_password(const std::string& library, const char* volume_path,
                                      const char* serial_text, const char* description, char* buffer, int size);
