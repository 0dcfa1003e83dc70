// Windows that asked the agent for its device notifications, and the message event that
// carries a posted message to a window (any QObject) through the Qt event loop.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>

class C_WINDOW_MESSAGE : public QEvent {
public:
    C_WINDOW_MESSAGE(uint32_t message, uint64_t wparam, int64_t lparam)
        : QEvent(event_type()), message(message), wparam(wparam), lparam(lparam) {}
    static QEvent::Type event_type();

    const uint32_t message;
    const uint64_t wparam;
    const int64_t lparam;
};

// Posts the message to the window; nothing for a null window.
void post_window_message(QObject* window, uint32_t message, uint64_t wparam, int64_t lparam);

inline constexpr int WINDOW_LIST_SLOTS = 50;

class C_WINDOW_LIST {
public:
    // The slot the window went into; -1 when all slots are taken (it is then not stored).
    int add(QObject* window);
    void remove(QObject* window);
    // Posts the message to every stored window, in slot order; windows gone since they
    // were added are skipped.
    void post_all(uint32_t message, uint64_t wparam, int64_t lparam) const;

private:
    std::array<QPointer<QObject>, WINDOW_LIST_SLOTS> slots_{};
};
