// The Qt receiver behind LoginManagerWatch (private to the platform layer).
#pragma once

#include <QDBusObjectPath>
#include <QObject>
#include <QSet>
#include <QString>

#include "platform/desktop/login_manager.h"

class C_LOGIN_RECEIVER : public QObject {
    Q_OBJECT
public:
    explicit C_LOGIN_RECEIVER(LoginManagerWatch& watch) : watch_(watch) {}

    // The sessions of this process's user that exist now.
    void seed_own_sessions();

public Q_SLOTS:
    void session_new(const QString& id, const QDBusObjectPath& path);
    void session_removed(const QString& id, const QDBusObjectPath& path);
    void prepare_for_shutdown(bool starting) {
        if (watch_.on_prepare_for_shutdown) watch_.on_prepare_for_shutdown(starting);
    }
    void prepare_for_sleep(bool sleeping) {
        if (watch_.on_prepare_for_sleep) watch_.on_prepare_for_sleep(sleeping);
    }

private:
    LoginManagerWatch& watch_;
    // Other users' sessions come and go on a shared machine; only ours count.
    QSet<QString> own_sessions_;
};
