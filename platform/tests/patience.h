// How long a test waits for what should happen, in proportion to the machine it runs on.
// A wait ends as soon as its condition holds, so a long limit costs a passing test
// nothing; a short one fails a good build on a busy or slow machine.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vmk_test {

// How many times longer than on an idle machine: a sanitizer build runs several times
// slower, and more runnable work than processors gives each process a share of one.
// VMK_TEST_PATIENCE (a number, at least 1) sets it outright. Settled once per process.
inline double patience() {
    static const double factor = [] {
        if (const char* set = std::getenv("VMK_TEST_PATIENCE")) {
            const double value = std::atof(set);
            if (value >= 1) return value;
        }
        double f = 1;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        f *= 3;
#endif
        // The load is the machine's, so it is shared by all of the machine's processors, or
        // by those this run may use when it is held to fewer (taskset, a container's cpuset):
        // there the same load leaves each process a smaller share.
        long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
            processors = std::min<long>(processors, CPU_COUNT(&allowed));
        double load = 0;
        if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
            // The minute's average, or the work runnable right now when that is more (the
            // average lags behind a load that has just begun).
            double minute = 0;
            int running = 0, total = 0;
            if (std::fscanf(file, "%lf %*f %*f %d/%d", &minute, &running, &total) == 3)
                load = std::max(minute, static_cast<double>(running - 1));
            std::fclose(file);
        }
        if (processors > 0) f *= std::max(1.0, load / static_cast<double>(processors));
        // Bounded: the waits for what must not happen grow too, and with them the run.
        return std::min(f, 8.0);
    }();
    return factor;
}

inline int patient_ms(int ms) { return static_cast<int>(ms * patience()); }
inline std::chrono::milliseconds patient(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * patience()));
}

}  // namespace vmk_test
