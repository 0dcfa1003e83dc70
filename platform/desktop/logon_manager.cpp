/*
 * Talks to a logon manager over the session bus with blocking calls. connect_logon_manager checks
 * that the bus name is running or can be started, then wraps it in a C_BUS_LOGON_MANAGER. Its
 * request, version and list build a message with method(), hand it to send() with the number of
 * outputs they expect, and unpack the answer by position. An answer of another kind, count or type
 * makes the call return false.
 */
#include "platform/desktop/logon_manager.h"

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusReply>

#include <QList>

namespace {

constexpr char k_path[] = "/SphinxLogonManager/Spx2";
constexpr char k_interface[] = "SphinxLogonManager.Spx2";
// A manager may wait for the person at its reader.
constexpr int k_call_timeout_ms = 120000;

using UNITS = QList<quint16>;

// The local static runs the registration once per process, however many managers are constructed.
void register_types() {
    static const bool registered = [] {
        qDBusRegisterMetaType<UNITS>();
        return true;
    }();
    (void)registered;
}

// Sends each UTF-16 code unit as one 16-bit number, so unpaired surrogates and embedded zeros pass
// unchanged, which a D-Bus string would not allow.
QVariant units_argument(const std::u16string& text) {
    UNITS units;
    units.reserve(static_cast<qsizetype>(text.size()));
    for (char16_t c : text) units.push_back(static_cast<quint16>(c));
    return QVariant::fromValue(units);
}

bool units_of(const QVariant& value, std::u16string* out) {
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return false;
    const QDBusArgument argument = value.value<QDBusArgument>();
    // The signature is tested before anything is extracted, so an array of another element type is
    // refused and *out keeps its old contents.
    if (argument.currentSignature() != QLatin1String("aq")) return false;
    UNITS units;
    argument >> units;
    out->clear();
    for (quint16 u : units) out->push_back(static_cast<char16_t>(u));
    return true;
}

bool int_of(const QVariant& value, int32_t* out) {
    // The type must match exactly: toInt() gives 0 for a value it cannot convert, and the caller
    // would take that for a result code.
    if (value.userType() != QMetaType::Int) return false;
    *out = value.toInt();
    return true;
}

class C_BUS_LOGON_MANAGER : public C_LOGON_MANAGER {
public:
    explicit C_BUS_LOGON_MANAGER(std::string bus_name) : bus_name_(std::move(bus_name)) { register_types(); }

    bool request(const std::string& application, const std::string& access, const std::string& operation,
                 const std::string& record_name, std::u16string* record, const std::string& option,
                 int32_t* result) override {
        QDBusMessage call = method("Request");
        call << QString::fromStdString(application) << QString::fromStdString(access)
             << QString::fromStdString(operation) << QString::fromStdString(record_name) << units_argument(*record)
             << QString::fromStdString(option) << QString("0") << QString("0");
        const QList<QVariant> out = send(call, 2);
        // Both outputs are unpacked into locals first, because *record is also the input: a
        // malformed answer leaves the caller's record and result as they were.
        std::u16string back;
        int32_t code = 0;
        if (out.size() != 2 || !units_of(out[0], &back) || !int_of(out[1], &code)) return false;
        *record = std::move(back);
        *result = code;
        return true;
    }

    bool version(int32_t* major, int32_t* minor) override {
        const QList<QVariant> out = send(method("GetVersion"), 4);
        return out.size() == 4 && int_of(out[0], major) && int_of(out[1], minor);
    }

    bool list(const std::string& pattern, std::u16string* listing, int32_t* result) override {
        QDBusMessage call = method("List");
        call << 1 << QString::fromStdString(pattern);
        const QList<QVariant> out = send(call, 3);
        // The first of the three outputs is counted but not read.
        return out.size() == 3 && units_of(out[1], listing) && int_of(out[2], result);
    }

private:
    QDBusMessage method(const char* name) const {
        return QDBusMessage::createMethodCall(QString::fromStdString(bus_name_), k_path, k_interface, name);
    }
    QList<QVariant> send(const QDBusMessage& call, int outputs) const {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, k_call_timeout_ms);
        // Error replies, timeouts and a wrong number of outputs all become an empty list. Callers
        // expect 2, 3 or 4 outputs, so their size test catches it.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != outputs) return {};
        return reply.arguments();
    }

    std::string bus_name_;
};

}  // namespace

bool logon_manager_available(const std::string& bus_name) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus_name.empty() || !bus.isConnected() || !bus.interface()) return false;
    const QString name = QString::fromStdString(bus_name);
    if (bus.interface()->isServiceRegistered(name).value()) return true;
    // Finding the name among the activatable ones starts nothing; the bus starts the service when
    // the first method call is sent to it.
    const QDBusReply<QStringList> names = bus.interface()->activatableServiceNames();
    return names.isValid() && names.value().contains(name);
}

std::unique_ptr<C_LOGON_MANAGER> connect_logon_manager(const std::string& bus_name) {
    if (!logon_manager_available(bus_name)) return nullptr;
    return std::make_unique<C_BUS_LOGON_MANAGER>(bus_name);
}
