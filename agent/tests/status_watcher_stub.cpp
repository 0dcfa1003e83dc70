// A notification host for the tray test: it owns the status-notifier watcher's name on the
// session bus, as a desktop's panel does, and for every icon that registers writes one line
// "registered <service> <tool tip title>" to the log file given as its argument. With a
// second argument "activate" it then activates each icon, as a left click on it does.
#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusReply>
#include <QtDBus/QDBusVariant>

#include <csignal>

namespace {

QString g_log;
bool g_activate = false;

void log_line(const QString& line) {
    QFile f(g_log);
    if (f.open(QIODevice::Append)) f.write((line + "\n").toUtf8());
}

// The title of a status-notifier tool tip: (icon name, pixmaps a(iiay), title, text).
QString tool_tip_title(const QVariant& value) {
    const QDBusArgument arg = value.value<QDBusVariant>().variant().value<QDBusArgument>();
    QString icon_name, title, text;
    arg.beginStructure();
    arg >> icon_name;
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> w >> h >> bytes;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return title;
}

}  // namespace

class C_WATCHER : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)
public:
    QStringList items() const { return items_; }
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        // An item names its bus name, or only its path on the caller's connection.
        const QString owner = service.startsWith('/') ? message.service() : service;
        const QString path = service.startsWith('/') ? service : QStringLiteral("/StatusNotifierItem");
        items_ << owner + path;
        emit StatusNotifierItemRegistered(owner + path);
        // Asked after this call has been answered: the item's program waits for the answer.
        QTimer::singleShot(0, this, [owner, path] {
            QDBusMessage get = QDBusMessage::createMethodCall(owner, path, "org.freedesktop.DBus.Properties", "Get");
            get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
            auto* call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get));
            QObject::connect(call, &QDBusPendingCallWatcher::finished, [owner](QDBusPendingCallWatcher* w) {
                const QDBusMessage reply = w->reply();
                const QString title = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                                          ? tool_tip_title(reply.arguments().first())
                                          : QStringLiteral("<no tool tip>");
                log_line("registered " + owner + " " + title);
                w->deleteLater();
                if (g_activate) {
                    QDBusMessage activate =
                        QDBusMessage::createMethodCall(owner, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
                    activate << 0 << 0;
                    QDBusConnection::sessionBus().asyncCall(activate);
                }
            });
        });
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    g_log = argv[1];
    g_activate = argc > 2 && QString(argv[2]) == "activate";
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    C_WATCHER watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                QDBusConnection::ExportAllSignals))
        return 3;
    if (!bus.registerService("org.kde.StatusNotifierWatcher")) return 4;
    QTimer::singleShot(60000, &app, [&] { app.exit(5); });
    return app.exec();
}

#include "status_watcher_stub.moc"
