#include "platform/desktop/login_manager.h"

#include <QDBusConnection>

#include "platform/desktop/login_manager_qt.h"

namespace {

const QString k_service = QStringLiteral("org.freedesktop.login1");
const QString k_path = QStringLiteral("/org/freedesktop/login1");
const QString k_interface = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

struct LoginManagerWatch::IMPL {
    explicit IMPL(LoginManagerWatch& w) : receiver(w) {}
    C_LOGIN_RECEIVER receiver;
    bool connected = false;
};

LoginManagerWatch::LoginManagerWatch() : impl_(std::make_unique<IMPL>(*this)) {}

LoginManagerWatch::~LoginManagerWatch() {
    if (!impl_->connected) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.disconnect(k_service, k_path, k_interface, "SessionNew", &impl_->receiver, SLOT(session_new()));
    bus.disconnect(k_service, k_path, k_interface, "SessionRemoved", &impl_->receiver, SLOT(session_removed()));
    bus.disconnect(k_service, k_path, k_interface, "PrepareForShutdown", &impl_->receiver,
                   SLOT(prepare_for_shutdown(bool)));
}

bool LoginManagerWatch::start() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    // Naming the service makes the bus deliver only what its owner sends.
    impl_->connected =
        bus.connect(k_service, k_path, k_interface, "SessionNew", &impl_->receiver, SLOT(session_new())) &&
        bus.connect(k_service, k_path, k_interface, "SessionRemoved", &impl_->receiver, SLOT(session_removed())) &&
        bus.connect(k_service, k_path, k_interface, "PrepareForShutdown", &impl_->receiver,
                    SLOT(prepare_for_shutdown(bool)));
    return impl_->connected;
}
