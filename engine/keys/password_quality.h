// Password rules shared by every password path: the basic validity rule, digests of
// passwords, the strength score and the organisation's password profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t PASSWORD_MAX_LENGTH = 255;

// 1 when the text is present, not empty and at most 255 bytes long.
int password_valid(const char* text);

// MD5 of the password's bytes into 16 bytes (the key derivation of 0x200 headers).
void crunch_password_200(uint8_t out[16], const char* password);

// PKCS #5 PBKDF2 with HMAC-SHA1 over the password's and the salt's bytes. Returns 1 on
// success, 0 when the derivation failed (out is then zeroed).
int PBKDF2(uint8_t* out, size_t out_length, const char* password, const uint8_t* salt, size_t salt_length,
           uint32_t iterations);

// Strength score 0..4 shown while a new password is typed.
int PasswordStrengthChecker(const char* password, int penalty);

// The organisation's password rules (CONFIG.INI, section Global).
struct S_PASSWORD_PROFILE {
    std::string help;  // PasswordHelp, at most 999 characters
    int min_digits = 0;
    int min_symbols = 0;
    int min_uppercase = 0;
    int min_lowercase = 0;
};

// The profile in force: by default read from the CONFIG.INI in force (section Global; a
// missing file or key means no rule); a caller may install another source (null restores
// the default).
using PASSWORD_PROFILE_SOURCE = S_PASSWORD_PROFILE (*)();
void set_password_profile_source(PASSWORD_PROFILE_SOURCE source);
S_PASSWORD_PROFILE current_password_profile();

// The profile's help text: PasswordHelp, or the four minimums in a sentence. The caller
// owns the returned copy.
std::string GetPasswordProfileHelpString();
std::string password_profile_help(const S_PASSWORD_PROFILE& profile);

// 1 when the password meets the profile's four minimum counts.
int ValidateAgainstPasswordProfile(const char* password);
int password_meets_profile(const char* password, const S_PASSWORD_PROFILE& profile);
