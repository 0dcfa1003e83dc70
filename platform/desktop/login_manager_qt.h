// The Qt receiver behind LoginManagerWatch (private to the platform layer).
#pragma once

#include <QObject>
#include <QString>

#include "platform/desktop/login_manager.h"

class C_LOGIN_RECEIVER : public QObject {
    Q_OBJECT
public:
    explicit C_LOGIN_RECEIVER(LoginManagerWatch& watch) : watch_(watch) {}
public Q_SLOTS:
    // The session's name and path are not needed: the slots take none of the arguments.
    void session_new() {
        if (watch_.on_session_new) watch_.on_session_new();
    }
    void session_removed() {
        if (watch_.on_session_removed) watch_.on_session_removed();
    }
    void prepare_for_shutdown(bool starting) {
        if (watch_.on_prepare_for_shutdown) watch_.on_prepare_for_shutdown(starting);
    }

private:
    LoginManagerWatch& watch_;
};
