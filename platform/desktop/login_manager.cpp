#include "platform/desktop/login_manager.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "platform/desktop/login_manager_qt.h"

namespace {

const QString k_service = QStringLiteral("org.freedesktop.login1");
const QString k_path = QStringLiteral("/org/freedesktop/login1");
const QString k_interface = QStringLiteral("org.freedesktop.login1.Manager");
// The login manager answers at once; a hung one must not stall the daemon for long.
const int k_call_ms = 2000;

// The user a session belongs to, from its User property ((uo): uid and user path); -1 when
// the login manager cannot say.
long long session_uid(const QDBusObjectPath& path) {
    QDBusMessage get = QDBusMessage::createMethodCall(k_service, path.path(),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("User");
    const QDBusMessage reply = QDBusConnection::systemBus().call(get, QDBus::Block, k_call_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return -1;
    const QVariant value = reply.arguments().at(0).value<QDBusVariant>().variant();
    if (!value.canConvert<QDBusArgument>()) return -1;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("(uo)")) return -1;
    uint uid = 0;
    QDBusObjectPath user;
    arg.beginStructure();
    arg >> uid >> user;
    arg.endStructure();
    return uid;
}

}  // namespace

void C_LOGIN_RECEIVER::seed_own_sessions() {
    QDBusMessage list = QDBusMessage::createMethodCall(k_service, k_path, k_interface, QStringLiteral("ListSessions"));
    const QDBusMessage reply = QDBusConnection::systemBus().call(list, QDBus::Block, k_call_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(susso)")) return;
    arg.beginArray();
    while (!arg.atEnd()) {
        QString id, user_name, seat;
        uint uid = 0;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> id >> uid >> user_name >> seat >> path;
        arg.endStructure();
        if (uid == ::getuid()) own_sessions_.insert(id);
    }
    arg.endArray();
}

void C_LOGIN_RECEIVER::session_new(const QString& id, const QDBusObjectPath& path) {
    if (session_uid(path) != static_cast<long long>(::getuid())) return;
    own_sessions_.insert(id);
    if (watch_.on_session_new) watch_.on_session_new();
}

void C_LOGIN_RECEIVER::session_removed(const QString& id, const QDBusObjectPath&) {
    // The session is gone and cannot be asked whose it was: only one seen as ours counts.
    if (!own_sessions_.remove(id)) return;
    if (watch_.on_session_removed) watch_.on_session_removed();
}

struct LoginManagerWatch::IMPL {
    explicit IMPL(LoginManagerWatch& w) : receiver(w) {}
    C_LOGIN_RECEIVER receiver;
    bool connected = false;
};

LoginManagerWatch::LoginManagerWatch() : impl_(std::make_unique<IMPL>(*this)) {}

LoginManagerWatch::~LoginManagerWatch() {
    if (!impl_->connected) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.disconnect(k_service, k_path, k_interface, "SessionNew", &impl_->receiver,
                   SLOT(session_new(QString,QDBusObjectPath)));
    bus.disconnect(k_service, k_path, k_interface, "SessionRemoved", &impl_->receiver,
                   SLOT(session_removed(QString,QDBusObjectPath)));
    bus.disconnect(k_service, k_path, k_interface, "PrepareForShutdown", &impl_->receiver,
                   SLOT(prepare_for_shutdown(bool)));
}

bool LoginManagerWatch::start() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    // The session slots take an object path: its type must be known by name before connecting.
    qRegisterMetaType<QDBusObjectPath>();
    // Naming the service makes the bus deliver only what its owner sends.
    impl_->connected = bus.connect(k_service, k_path, k_interface, "SessionNew", &impl_->receiver,
                                   SLOT(session_new(QString,QDBusObjectPath))) &&
                       bus.connect(k_service, k_path, k_interface, "SessionRemoved", &impl_->receiver,
                                   SLOT(session_removed(QString,QDBusObjectPath))) &&
                       bus.connect(k_service, k_path, k_interface, "PrepareForShutdown", &impl_->receiver,
                                   SLOT(prepare_for_shutdown(bool)));
    // Listening first, then listing: a session that starts in between is seen either way.
    if (impl_->connected) impl_->receiver.seed_own_sessions();
    return impl_->connected;
}
