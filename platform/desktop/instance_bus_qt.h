// Qt objects behind InstanceBus (private to the platform layer).
#pragma once

#include <QObject>
#include <QString>
#include <QtDBus/qtdbusglobal.h>

#include "platform/desktop/instance_bus.h"

// The interface in the class info must equal k_window_interface in instance_bus.cpp, since posts
// are addressed to it. Post is reachable because own_window exports the slots.
class C_WINDOW_ENDPOINT : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.vellumark.Window")
public:
    explicit C_WINDOW_ENDPOINT(InstanceBus::PostHandler handler) : handler_(std::move(handler)) {}
public Q_SLOTS:
    Q_NOREPLY void Post(uint message, qulonglong wparam, qlonglong lparam) {
        if (handler_) handler_(message, wparam, lparam);
    }

private:
    InstanceBus::PostHandler handler_;
};

class C_SIGNAL_LISTENER : public QObject {
    Q_OBJECT
public:
    C_SIGNAL_LISTENER(QString name, InstanceBus::SignalHandler handler)
        : name_(std::move(name)), handler_(std::move(handler)) {}
    const QString& name() const { return name_; }
public Q_SLOTS:
    // InstanceBus connects and disconnects this slot by its written signature, so a change of
    // parameters must be made in those strings too; the compiler does not check them.
    void on_message(const QString& name, qulonglong wparam, qlonglong lparam) {
        if (name == name_ && handler_) handler_(wparam, lparam);
    }

private:
    QString name_;
    InstanceBus::SignalHandler handler_;
};
