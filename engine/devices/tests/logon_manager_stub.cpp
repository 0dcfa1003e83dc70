// A card-reader logon manager for the tests, on the session bus under the name given as
// its one argument. It keeps records by name and answers as a manager would; the test
// scripts its next results, its version, a reply record and a listing, and reads back
// what it was sent, through the Test* members.
#include <QCoreApplication>
#include <QMap>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusVirtualObject>

#include <cstdio>

using UNITS = QList<quint16>;

namespace {

UNITS units_of(const QVariant& value) {
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return {};
    return qdbus_cast<UNITS>(value.value<QDBusArgument>());
}

QList<int> ints_of(const QVariant& value) {
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return {};
    return qdbus_cast<QList<int>>(value.value<QDBusArgument>());
}

}  // namespace

// Answers every call on its path by hand, so that its arrays of UTF-16 units need no
// generated adaptor.
class C_STUB_MANAGER : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> in = message.arguments();
        const QString member = message.member();
        QList<QVariant> out;
        if (member == "Request" && in.size() == 8) {
            const QString operation = in[2].toString(), name = in[3].toString();
            const UNITS record = units_of(in[4]);
            ++requests_;
            last_record_ = record;
            int result = script_.isEmpty() ? 0 : script_.takeFirst();
            UNITS back = record;
            if (result == 0 && !reply_.isEmpty()) {
                back = reply_;
            } else if (result == 0 && operation == "6") {
                records_[name] = record;
            } else if (result == 0 && operation == "5") {
                if (records_.contains(name))
                    back = records_[name];
                else
                    result = -3;
            } else if (result == 0 && operation == "3") {
                if (!records_.remove(name)) result = -3;
            }
            out = {QVariant::fromValue(back), result};
        } else if (member == "GetVersion") {
            out = {major_, minor_, 1, 0};
        } else if (member == "List" && in.size() == 2) {
            const int result = script_.isEmpty() ? 0 : script_.takeFirst();
            out = {0, QVariant::fromValue(listing_), result};
        } else if (member == "TestScript" && in.size() == 1) {
            script_ = ints_of(in[0]);
        } else if (member == "TestVersion" && in.size() == 2) {
            major_ = in[0].toInt();
            minor_ = in[1].toInt();
        } else if (member == "TestReply" && in.size() == 1) {
            reply_ = units_of(in[0]);
        } else if (member == "TestListing" && in.size() == 1) {
            listing_ = units_of(in[0]);
        } else if (member == "TestRequests") {
            out = {requests_};
        } else if (member == "TestLastRecord") {
            out = {QVariant::fromValue(last_record_)};
        } else {
            return false;
        }
        connection.send(message.createReply(out));
        return true;
    }

private:
    QMap<QString, UNITS> records_;
    QList<int> script_;
    UNITS reply_, listing_, last_record_;
    int requests_ = 0;
    int major_ = 3, minor_ = 2;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: logon_manager_stub BUS-NAME\n", stderr);
        return 2;
    }
    qDBusRegisterMetaType<UNITS>();
    qDBusRegisterMetaType<QList<int>>();
    C_STUB_MANAGER manager;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject("/SphinxLogonManager/Spx2", &manager) ||
        !bus.registerService(QString::fromLocal8Bit(argv[1]))) {
        std::fputs("logon_manager_stub: cannot take the bus name\n", stderr);
        return 1;
    }
    return app.exec();
}
