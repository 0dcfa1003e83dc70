/*
 * Tries both protections even when the first fails, and reports success only for both.
 */
#include "platform/processes/process_privacy.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool keep_secrets_private() {
    const rlimit no_core{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &no_core) == 0;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}
