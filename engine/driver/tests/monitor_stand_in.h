// A mount starts the activity monitor unless one runs. Tests of the driver client hold its
// class themselves, for the whole test program, so that no monitor of the build folder
// starts (and starts a driver daemon of its own) behind their back.
#pragma once

#include <QCoreApplication>

#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"

namespace vmk_test {

// True when the class is held (or there is no session bus, so no monitor can be found
// or started through it either).
inline bool stand_in_for_activity_monitor() {
    static int argc = 1;
    static char name[] = "driver_client_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    if (!InstanceBus::connected()) return true;
    static InstanceBus* monitor = nullptr;
    if (!monitor) {
        monitor = new InstanceBus;
        if (!monitor->own_window(ACTIVITY_MONITOR_CLASS, [](uint32_t, uint64_t, int64_t) {})) {
            delete monitor;
            monitor = nullptr;
            return false;
        }
    }
    return true;
}

}  // namespace vmk_test
