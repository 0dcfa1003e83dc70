// Debugging text for developers: syslog at debug priority, and standard error as well when
// VELLUMARK_DEBUG is set. Never pass secrets (passwords, PINs, keys) to it.
#pragma once

// Formats into 500 bytes (at most 499 characters are kept).
void debug_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
