/*
 * Judges a password in three separate ways: a length check, a score from 0 to 4 and the four
 * minimum counts of a profile. The score and the profile check both rest on count_classes, so they
 * agree on what a digit or a symbol is. The profile comes from a replaceable function that runs
 * anew for each check; the default one reads CONFIG.INI each time. Two thin wrappers give the MD5
 * digest and the PBKDF2 key of a password.
 */
#include "engine/keys/password_quality.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "engine/keys/dictionary.h"
#include "engine/keys/digest.h"
#include "engine/common/settings.h"
#include "platform/settings/profile_ini.h"

int password_valid(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    return std::strlen(text) <= PASSWORD_MAX_LENGTH ? 1 : 0;
}

void crunch_password_200(uint8_t out[16], const char* password) { hash_buffer(out, 16, password, std::strlen(password)); }

int PBKDF2(uint8_t* out, size_t out_length, const char* password, const uint8_t* salt, size_t salt_length,
           uint32_t iterations) {
    // OpenSSL takes both lengths as int, so a larger size_t would turn negative in the casts
    // below.
    if (iterations == 0 || out_length > 0x7FFFFFFF || salt_length > 0x7FFFFFFF) {
        std::memset(out, 0, out_length);
        return 0;
    }
    const int ok = PKCS5_PBKDF2_HMAC_SHA1(password, static_cast<int>(std::strlen(password)), salt,
                                          static_cast<int>(salt_length), static_cast<int>(iterations),
                                          static_cast<int>(out_length), out);
    if (ok != 1) {
        OPENSSL_cleanse(out, out_length);
        return 0;
    }
    return 1;
}

namespace {

struct CLASS_COUNTS {
    int digits = 0, lower = 0, upper = 0, punctuation = 0;
};

// Each byte counts in the first class it belongs to; bytes above 127 count in none.
CLASS_COUNTS count_classes(const char* password) {
    CLASS_COUNTS n;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(password); *p; ++p) {
        const unsigned c = *p;
        // Symbols are what remains of 33 to 126 once digits and letters are taken, so a blank or
        // control character counts nowhere: "Ab 1!" gives one in each class.
        if (c >= '0' && c <= '9')
            ++n.digits;
        else if (c >= 'a' && c <= 'z')
            ++n.lower;
        else if (c >= 'A' && c <= 'Z')
            ++n.upper;
        else if (c > ' ' && c < 127)
            ++n.punctuation;
    }
    return n;
}

// The organisation's rules: CONFIG.INI beside the running program, section Global. A
// missing file or key means no rule.
S_PASSWORD_PROFILE config_ini_profile() {
    const std::string path = config_ini_path();
    S_PASSWORD_PROFILE p;
    p.help = get_profile_string(path, "Global", "PasswordHelp", "");
    if (p.help.size() > 999) p.help.resize(999);
    p.min_digits = get_profile_int(path, "Global", "PasswordMinDigits", 0);
    p.min_symbols = get_profile_int(path, "Global", "PasswordMinSymbols", 0);
    p.min_uppercase = get_profile_int(path, "Global", "PasswordMinUppercase", 0);
    p.min_lowercase = get_profile_int(path, "Global", "PasswordMinLowercase", 0);
    return p;
}
// Starts with the default and is never set to null, which is why current_password_profile can call
// it unchecked; atomic, so that one thread may replace it while another reads it.
std::atomic<PASSWORD_PROFILE_SOURCE> g_profile_source{config_ini_profile};

}  // namespace

int PasswordStrengthChecker(const char* password, int penalty) {
    if (password == nullptr) return 0;
    const int length = static_cast<int>(std::strlen(password));
    int value = length >= 14 ? 60 : length >= 10 ? 50 : length >= 8 ? 30 : length == 7 ? 15 : 0;
    if (penalty) value -= 25;
    // Carries on from the 60 points of 14 bytes: 15 bytes add 4, 16 add 8.
    if (length >= 15) value += 4 * length - 56;

    const CLASS_COUNTS n = count_classes(password);
    const int third = length / 3;
    // Digits and symbols earn points up to a third of the length, but a letter case above its
    // third earns nothing. "Ab1!Ab1!Ab" has third 3 and gets 50 + 14 + 8 + 9 + 9 = 90.
    value += 7 * std::min(n.digits, third) + 4 * std::min(n.punctuation, third);
    if (n.upper <= third) value += 3 * n.upper;
    if (n.lower <= third) value += 3 * n.lower;

    int r = 0;
    for (int i = 1; i < length; ++i) {
        const int a = static_cast<int8_t>(password[i - 1]);
        const int b = static_cast<int8_t>(password[i]);
        if (a == b || b == a + 1) ++r;
    }
    // Two such pairs are free; with a third, the first two cost as well, so "abcd" loses 21.
    if (r > 2) value -= 7 * r;

    // Clamped at both ends: 39 gives 1, 120 gives 4 and a negative sum 0. The dictionary is asked
    // last, when a hit can still lower the score, and not for six bytes or fewer.
    const int score = std::min(std::max(value, 0) / 20, 4);
    if (score > 0 && length > 6 && IsCommonPhrase(password)) return 0;
    return score;
}

void set_password_profile_source(PASSWORD_PROFILE_SOURCE source) {
    g_profile_source = source ? source : config_ini_profile;
}

S_PASSWORD_PROFILE current_password_profile() { return g_profile_source.load()(); }

std::string password_profile_help(const S_PASSWORD_PROFILE& profile) {
    if (!profile.help.empty()) return profile.help;
    char text[200];
    std::snprintf(text, sizeof text,
                  "Passwords must include at least %d digits, %d symbols, %d uppercase and %d lowercase characters.",
                  profile.min_digits, profile.min_symbols, profile.min_uppercase, profile.min_lowercase);
    return text;
}

std::string GetPasswordProfileHelpString() { return password_profile_help(current_password_profile()); }

int password_meets_profile(const char* password, const S_PASSWORD_PROFILE& profile) {
    // A null password counts as empty and so passes when no minimum is above zero.
    const CLASS_COUNTS n = count_classes(password ? password : "");
    return (n.digits >= profile.min_digits && n.punctuation >= profile.min_symbols &&
            n.upper >= profile.min_uppercase && n.lower >= profile.min_lowercase)
               ? 1
               : 0;
}

int ValidateAgainstPasswordProfile(const char* password) {
    return password_meets_profile(password, current_password_profile());
}
