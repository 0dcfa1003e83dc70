/*
 * Follows the system's login manager over the system bus: sessions of this user coming and going,
 * shutdown and sleep, a lock that delays sleep, and the idle state of the own session. start
 * connects the signals to the receiver and then fills its list of own sessions; the receiver turns
 * signals into the callbacks of the watch. The sleep delay and the idle query do not depend on
 * start. Calls that wait for a reply block the calling thread for up to k_call_ms each.
 */
#include "platform/desktop/login_manager.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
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
    // Get takes the interface and the property name, in that order.
    get << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("User");
    const QDBusMessage reply = QDBusConnection::systemBus().call(get, QDBus::Block, k_call_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return -1;
    const QVariant value = reply.arguments().at(0).value<QDBusVariant>().variant();
    // The property comes as a variant around a structure, which Qt hands over still packed as a
    // QDBusArgument. The signature is checked before unpacking, because reading with the wrong
    // types would not give a usable uid.
    if (!value.canConvert<QDBusArgument>()) return -1;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("(uo)")) return -1;
    uint uid = 0;
    QDBusObjectPath user;
    arg.beginStructure();
    arg >> uid >> user;
    arg.endStructure();
    // The uid is widened to long long, so even the largest unsigned uid stays distinct from the -1
    // of a failure.
    return uid;
}

}  // namespace

// Records sessions that were open before the watch began, without calling on_session_new for them.
// If the list cannot be had, the function just returns: start still succeeds, but the end of such
// an earlier session then goes unreported.
void C_LOGIN_RECEIVER::seed_own_sessions() {
    QDBusMessage list = QDBusMessage::createMethodCall(k_service, k_path, k_interface, QStringLiteral("ListSessions"));
    const QDBusMessage reply = QDBusConnection::systemBus().call(list, QDBus::Block, k_call_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    // The fields are session id, uid, user name, seat and object path; the reads below must keep
    // that order.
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
    // Asks the login manager and waits for its answer. A failed query gives -1, which matches no
    // uid, so a session whose owner cannot be told is ignored.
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
    // The delay lock lasts as long as this descriptor stays open.
    int sleep_delay_fd = -1;
};

LoginManagerWatch::LoginManagerWatch() : impl_(std::make_unique<IMPL>(*this)) {}

LoginManagerWatch::~LoginManagerWatch() {
    // Comes before the connected test because a delay lock can be held without start having been
    // called or having succeeded.
    release_sleep_delay();
    if (!impl_->connected) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    // Each disconnect repeats the service, path, signal and slot given in start; a change to one
    // of them there belongs here too.
    bus.disconnect(k_service, k_path, k_interface, "SessionNew", &impl_->receiver,
                   SLOT(session_new(QString,QDBusObjectPath)));
    bus.disconnect(k_service, k_path, k_interface, "SessionRemoved", &impl_->receiver,
                   SLOT(session_removed(QString,QDBusObjectPath)));
    bus.disconnect(k_service, k_path, k_interface, "PrepareForShutdown", &impl_->receiver,
                   SLOT(prepare_for_shutdown(bool)));
    bus.disconnect(k_service, k_path, k_interface, "PrepareForSleep", &impl_->receiver,
                   SLOT(prepare_for_sleep(bool)));
}

bool LoginManagerWatch::start() {
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a system bus the watch reports false and no callback will come; the caller can go on
    // without it.
    if (!bus.isConnected()) return false;
    // The session slots take an object path: its type must be known by name before connecting.
    qRegisterMetaType<QDBusObjectPath>();
    // Naming the service makes the bus deliver only what its owner sends.
    impl_->connected = bus.connect(k_service, k_path, k_interface, "SessionNew", &impl_->receiver,
                                   SLOT(session_new(QString,QDBusObjectPath))) &&
                       bus.connect(k_service, k_path, k_interface, "SessionRemoved", &impl_->receiver,
                                   SLOT(session_removed(QString,QDBusObjectPath))) &&
                       bus.connect(k_service, k_path, k_interface, "PrepareForShutdown", &impl_->receiver,
                                   SLOT(prepare_for_shutdown(bool))) &&
                       bus.connect(k_service, k_path, k_interface, "PrepareForSleep", &impl_->receiver,
                                   SLOT(prepare_for_sleep(bool)));
    // Listening first, then listing: a session that starts in between is seen either way.
    if (impl_->connected) impl_->receiver.seed_own_sessions();
    // The connects are chained with &&, so the first that fails skips the rest, no sessions are
    // listed, and the result is false.
    return impl_->connected;
}

bool LoginManagerWatch::hold_sleep_delay(const char* who, const char* why) {
    // One lock at a time: a second call while it is held succeeds at once, and its who and why are
    // not sent.
    if (impl_->sleep_delay_fd >= 0) return true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusMessage inhibit = QDBusMessage::createMethodCall(k_service, k_path, k_interface, QStringLiteral("Inhibit"));
    // The order is what to hold, who, why and the mode. The mode "delay" puts sleep off for a
    // limited time, whereas "block" would forbid it.
    inhibit << QStringLiteral("sleep") << QString::fromUtf8(who) << QString::fromUtf8(why) << QStringLiteral("delay");
    const QDBusMessage reply = bus.call(inhibit, QDBus::Block, k_call_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return false;
    const QDBusUnixFileDescriptor fd = reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) return false;
    // The message's copy closes with it; ours keeps the lock.
    impl_->sleep_delay_fd = ::dup(fd.fileDescriptor());
    // If dup fails the value is -1, so the result is false and the lock ends with the reply's own
    // descriptor.
    return impl_->sleep_delay_fd >= 0;
}

void LoginManagerWatch::release_sleep_delay() {
    if (impl_->sleep_delay_fd < 0) return;
    ::close(impl_->sleep_delay_fd);
    // Marks the lock as gone, so a second release or the destructor does not close a number that
    // may by then belong to another open file.
    impl_->sleep_delay_fd = -1;
}

bool LoginManagerWatch::holds_sleep_delay() const { return impl_->sleep_delay_fd >= 0; }

// Finds the session of this process by its pid, then reads that session's properties. The two
// outputs are written only when the result is true. With two calls one after the other it can
// block for about 4 seconds.
bool LoginManagerWatch::session_idle(bool* idle, uint64_t* since_us) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusMessage find = QDBusMessage::createMethodCall(k_service, k_path, k_interface, QStringLiteral("GetSessionByPID"));
    find << static_cast<uint>(::getpid());
    const QDBusMessage found = bus.call(find, QDBus::Block, k_call_ms);
    // A process outside a login session, such as a system service, gets an error reply here, so
    // its idle state is unknown rather than false.
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 1) return false;
    const QDBusObjectPath session = found.arguments().at(0).value<QDBusObjectPath>();
    if (session.path().isEmpty()) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(k_service, session.path(),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("GetAll"));
    get << QStringLiteral("org.freedesktop.login1.Session");
    const QDBusMessage reply = bus.call(get, QDBus::Block, k_call_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return false;
    QVariantMap properties;
    reply.arguments().at(0).value<QDBusArgument>() >> properties;
    const QVariant hint = properties.value(QStringLiteral("IdleHint"));
    const QVariant since = properties.value(QStringLiteral("IdleSinceHint"));
    // A missing property gives an invalid variant, which toBool would quietly turn into false; the
    // type test keeps that from being reported as a session in use.
    if (hint.metaType().id() != QMetaType::Bool || !since.canConvert<qulonglong>()) return false;
    *idle = hint.toBool();
    *since_us = since.toULongLong();
    return true;
}
