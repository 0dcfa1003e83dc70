// Asks for the volumes to be locked down, as the token server does when the logged-in
// token is pulled: argument 1 suspends access, 0 acts as the monitor's settings say.
#include <QCoreApplication>

#include <cstring>

#include "engine/driver/driver_client.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    lock_down_volumes(argc > 1 && std::strcmp(argv[1], "1") == 0 ? 1 : 0);
    return 0;
}
