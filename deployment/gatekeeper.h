// The installer password as a setup package carries it (resource GATEKEEPER): 128 bytes,
// the password or the no-password sentinel with its zero and zero fill, each byte XORed
// with the scramble byte. The customiser writes it, the setup package and the deployment
// settings read it, so the sentinel and the scramble byte are defined here once.
//
// Both are machine settings (Software\Morvane\Vellumark16\Deployment: GatekeeperSentinel,
// GatekeeperScramble) whose defaults are the values below; a site that changes them must
// change them on every machine that builds or runs its packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char k_deployment_key[] = "Software\\Morvane\\Vellumark16\\Deployment";
inline constexpr char k_default_gatekeeper_sentinel[] = "VMK-NO-INSTALLER-PASSWORD-1";
inline constexpr uint8_t k_default_gatekeeper_scramble = 0xA7;

constexpr size_t k_gatekeeper_size = 128;
constexpr size_t k_gatekeeper_text_limit = 127;

struct S_GATEKEEPER_VALUES {
    std::string sentinel = k_default_gatekeeper_sentinel;
    uint8_t scramble = k_default_gatekeeper_scramble;
};

// The machine's values; a missing, empty or over-long sentinel and a scramble setting
// outside 1..255 keep the defaults.
S_GATEKEEPER_VALUES gatekeeper_values();

// The 128 bytes for a password (or, with no_password, the sentinel); the text is cut to
// 127 bytes between two characters.
void make_gatekeeper(const S_GATEKEEPER_VALUES& values, bool no_password, const std::string& password,
                     uint8_t out[k_gatekeeper_size]);

// Reads the first 128 bytes back. False for fewer than 128 bytes. *no_password is set and
// the password left empty when the text is the sentinel.
bool read_gatekeeper(const S_GATEKEEPER_VALUES& values, const uint8_t* data, size_t size,
                     std::string* password, bool* no_password);
