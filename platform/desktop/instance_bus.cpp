/*
 * Carries window-style messages between programs over the session bus. A post goes to one bus name
 * and reaches the owner's C_WINDOW_ENDPOINT; a broadcast is a signal that reaches each matching
 * C_SIGNAL_LISTENER. Senders and receivers derive the bus name and object path from the window
 * class with the same functions, so both sides meet without further agreement. Owning and
 * listening keep their Qt objects in IMPL, and these must be taken off the bus before they are
 * destroyed.
 */
#include "platform/desktop/instance_bus.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>

#include <map>
#include <mutex>
#include <vector>

#include "platform/desktop/instance_bus_qt.h"

namespace {

const char k_name_prefix[] = "org.vellumark.";
const char k_window_interface[] = "org.vellumark.Window";
const char k_broadcast_path[] = "/org/vellumark/Broadcast";
const char k_broadcast_interface[] = "org.vellumark.Broadcast";
const char k_broadcast_member[] = "Message";
constexpr size_t k_bus_name_limit = 255;

// One element of a bus name or object path: letters, digits and '_', not starting with a digit.
std::string name_element(const std::string& text) {
    // Works byte by byte: "My App" becomes "My_App", "7up" becomes "_7up", and a two-byte UTF-8
    // letter becomes "__". Different classes can therefore share an element, as "A B" and "A_B"
    // do.
    std::string out;
    for (unsigned char c : text) out += (isalnum(c) && c < 0x80) || c == '_' ? static_cast<char>(c) : '_';
    if (out.empty() || isdigit(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), '_');
    return out;
}

QDBusConnection bus() { return QDBusConnection::sessionBus(); }

}  // namespace

// A non-empty window_class is what release_window takes as owning. Without a bus it is set while
// endpoint stays null, so code here must not take the endpoint for granted.
struct InstanceBus::IMPL {
    std::string window_class;
    std::unique_ptr<C_WINDOW_ENDPOINT> endpoint;
    std::vector<std::unique_ptr<C_SIGNAL_LISTENER>> listeners;
};

InstanceBus::InstanceBus() : impl_(std::make_unique<IMPL>()) {}

InstanceBus::~InstanceBus() {
    release_window();
    // The arguments must match those given to connect in listen, or the match is not found and the
    // subscription stays.
    if (connected())
        for (auto& l : impl_->listeners)
            bus().disconnect(QString(), k_broadcast_path, k_broadcast_interface, k_broadcast_member,
                             QStringList{l->name()}, QString(), l.get(),
                             SLOT(on_message(QString, qulonglong, qlonglong)));
}

bool InstanceBus::connected() { return bus().isConnected(); }

std::string InstanceBus::bus_name(const std::string& window_class) {
    std::string name = k_name_prefix + name_element(window_class);
    // The prefix takes 14 characters, so 241 of the class survive. Longer classes that agree in
    // those 241 share one bus name, though their object paths, which are not cut, still differ.
    if (name.size() > k_bus_name_limit) name.resize(k_bus_name_limit);
    return name;
}

std::string InstanceBus::object_path(const std::string& window_class) {
    return "/org/vellumark/Window/" + name_element(window_class);
}

std::string InstanceBus::post_method() { return std::string(k_window_interface) + ".Post"; }

bool InstanceBus::find_window(const std::string& window_class) {
    if (!connected()) return false;
    QDBusConnectionInterface* iface = bus().interface();
    if (!iface) return false;
    const QDBusReply<bool> reply = iface->isServiceRegistered(QString::fromStdString(bus_name(window_class)));
    return reply.isValid() && reply.value();
}

bool InstanceBus::post(const std::string& window_class, uint32_t message, uint64_t wparam, int64_t lparam) {
    // The owner can still go away between this check and the send. True from post means the
    // message was queued for sending, not that a handler ran.
    if (!find_window(window_class)) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(bus_name(window_class)),
                                                      QString::fromStdString(object_path(window_class)),
                                                      k_window_interface, "Post");
    // Keeps the bus from launching a program to serve the name if it has no owner by then.
    call.setAutoStartService(false);
    // The casts fix the argument types on the bus, which must match the signature of
    // C_WINDOW_ENDPOINT::Post for the call to be delivered.
    call << static_cast<uint>(message) << static_cast<qulonglong>(wparam) << static_cast<qlonglong>(lparam);
    return bus().send(call);
}

bool InstanceBus::broadcast(const std::string& message_name, uint64_t wparam, int64_t lparam) {
    if (!connected()) return false;
    QDBusMessage signal = QDBusMessage::createSignal(k_broadcast_path, k_broadcast_interface, k_broadcast_member);
    // The name has to be the first argument: the filter set up in listen compares that one.
    signal << QString::fromStdString(message_name) << static_cast<qulonglong>(wparam)
           << static_cast<qlonglong>(lparam);
    return bus().send(signal);
}

uint32_t InstanceBus::register_message(const std::string& message_name) {
    static std::mutex lock;
    static std::map<std::string, uint32_t> numbers;
    std::lock_guard<std::mutex> guard(lock);
    auto it = numbers.find(message_name);
    if (it != numbers.end()) return it->second;
    // Names are not removed from the map, so its size is the next free offset: the first name gets
    // 0xC000, the second 0xC001. The lock keeps two threads from taking the same number.
    const uint32_t number = 0xC000u + static_cast<uint32_t>(numbers.size());
    numbers.emplace(message_name, number);
    return number;
}

bool InstanceBus::own_window(const std::string& window_class, PostHandler on_post, OWN_MODE mode) {
    // Whatever was owned before is given up first and does not come back if taking the new class
    // fails.
    release_window();
    if (!connected()) {
        impl_->window_class = window_class;
        return true;
    }
    QDBusConnection connection = bus();
    auto endpoint = std::make_unique<C_WINDOW_ENDPOINT>(std::move(on_post));
    const QString path = QString::fromStdString(object_path(window_class));
    // The object is registered before the name is requested, so a post that arrives the moment the
    // name is ours finds its target. Registration fails when this connection already has an object
    // at that path.
    if (!connection.registerObject(path, endpoint.get(), QDBusConnection::ExportAllSlots)) return false;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = connection.interface()->registerService(
        QString::fromStdString(bus_name(window_class)),
        mode == OWN_QUEUED ? QDBusConnectionInterface::QueueService : QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    // Waiting in the queue counts as success for OWN_QUEUED alone. For OWN_ALONE a name held
    // elsewhere means failure, and the object registered above is withdrawn before the endpoint is
    // destroyed.
    const bool taken = reply.isValid() && (reply.value() == QDBusConnectionInterface::ServiceRegistered ||
                                           (mode == OWN_QUEUED && reply.value() == QDBusConnectionInterface::ServiceQueued));
    if (!taken) {
        connection.unregisterObject(path);
        return false;
    }
    impl_->window_class = window_class;
    impl_->endpoint = std::move(endpoint);
    return true;
}

void InstanceBus::release_window() {
    if (impl_->window_class.empty()) return;
    if (impl_->endpoint && connected()) {
        QDBusConnection connection = bus();
        // The name goes before the object, so senders stop finding the class before its target
        // disappears. For a queued owner this also leaves the queue.
        connection.interface()->unregisterService(QString::fromStdString(bus_name(impl_->window_class)));
        connection.unregisterObject(QString::fromStdString(object_path(impl_->window_class)));
    }
    impl_->endpoint.reset();
    impl_->window_class.clear();
}

bool InstanceBus::listen(const std::string& message_name, SignalHandler on_signal) {
    if (!connected()) return false;
    const QString name = QString::fromStdString(message_name);
    auto listener = std::make_unique<C_SIGNAL_LISTENER>(name, std::move(on_signal));
    // The bus filters on the message name, so a listener wakes only for its own messages.
    if (!bus().connect(QString(), k_broadcast_path, k_broadcast_interface, k_broadcast_member, QStringList{name},
                       QString(), listener.get(), SLOT(on_message(QString, qulonglong, qlonglong))))
        return false;
    // Stored only once connected; on failure the listener is destroyed on return. Listening twice
    // to one name adds a second listener, and both handlers run.
    impl_->listeners.push_back(std::move(listener));
    return true;
}
