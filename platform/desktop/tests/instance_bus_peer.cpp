// The other program in the instance-bus tests.
//   own CLASS         owns CLASS; answers each post with the broadcast "PeerGot" (wparam,
//                     lparam + message) and ends on message 6966; 3 when already owned
//   queue-own CLASS   as own, but queued behind a program that owns CLASS already
//   try-own CLASS     0 when it could own CLASS, 3 when not
//   broadcast NAME W L
//   post CLASS MSG W L   0 when posted, 1 when not
//   probe CLASS       bits: 1 connected, 2 found, 4 posted, 8 owned, 16 broadcast, 32 listened
#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <string>

#include "platform/desktop/instance_bus.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return 100;
    const std::string mode = argv[1], name = argv[2];
    InstanceBus bus;
    if (mode == "own" || mode == "queue-own") {
        const bool owned = bus.own_window(
            name,
            [&](uint32_t message, uint64_t w, int64_t l) {
                InstanceBus::broadcast("PeerGot", w, l + message);
                if (message == 6966) app.exit(0);
            },
            mode == "own" ? InstanceBus::OWN_ALONE : InstanceBus::OWN_QUEUED);
        if (!owned) return 3;
        QTimer::singleShot(30000, &app, [&] { app.exit(4); });
        return app.exec();
    }
    if (mode == "try-own") return bus.own_window(name, {}) ? 0 : 3;
    if (mode == "broadcast" && argc >= 5) {
        InstanceBus::broadcast(name, std::strtoull(argv[3], nullptr, 0), std::strtoll(argv[4], nullptr, 0));
        InstanceBus::find_window("sync");  // a round trip: the signal has left before we end
        return 0;
    }
    if (mode == "post" && argc >= 6) {
        const bool ok = InstanceBus::post(name, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)),
                                          std::strtoull(argv[4], nullptr, 0), std::strtoll(argv[5], nullptr, 0));
        InstanceBus::find_window("sync");
        return ok ? 0 : 1;
    }
    if (mode == "probe") {
        int bits = 0;
        if (InstanceBus::connected()) bits |= 1;
        if (InstanceBus::find_window(name)) bits |= 2;
        if (InstanceBus::post(name, 1, 2, 3)) bits |= 4;
        if (bus.own_window(name, {})) bits |= 8;
        if (InstanceBus::broadcast(name, 1, 2)) bits |= 16;
        if (bus.listen(name, {})) bits |= 32;
        return bits;
    }
    return 100;
}
