/*
 * Formats once into a fixed buffer, sends that to syslog, then copies it to standard error if the
 * environment asks.
 */
#include "platform/processes/debug_out.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

void debug_out(const char* format, ...) {
    char text[500];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    syslog(LOG_USER | LOG_DEBUG, "%s", text);
    // Unset, empty and "0" all keep standard error quiet.
    if (const char* on = getenv("VELLUMARK_DEBUG"); on && *on && strcmp(on, "0") != 0) {
        const size_t n = strlen(text);
        if (write(STDERR_FILENO, text, n) < 0 || (n && text[n - 1] != '\n' && write(STDERR_FILENO, "\n", 1) < 0)) {
        }
    }
}
