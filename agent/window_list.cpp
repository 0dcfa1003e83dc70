/*
 * Delivers messages to QObjects through the Qt event queue, to one window or to a fixed table of
 * them held by weak pointers.
 */
#include "agent/window_list.h"

#include <QCoreApplication>

QEvent::Type C_WINDOW_MESSAGE::event_type() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void post_window_message(QObject* window, uint32_t message, uint64_t wparam, int64_t lparam) {
    // postEvent takes ownership of the event, so it must come from new.
    if (window) QCoreApplication::postEvent(window, new C_WINDOW_MESSAGE(message, wparam, lparam));
}

// No check for duplicates: a window added twice holds two slots and gets each post_all message
// twice until remove clears both.
int C_WINDOW_LIST::add(QObject* window) {
    for (int i = 0; i < WINDOW_LIST_SLOTS; ++i)
        if (slots_[i].isNull()) {
            slots_[i] = window;
            return i;
        }
    return -1;
}

void C_WINDOW_LIST::remove(QObject* window) {
    for (auto& slot : slots_)
        if (slot == window) slot.clear();
}

void C_WINDOW_LIST::post_all(uint32_t message, uint64_t wparam, int64_t lparam) const {
    for (const auto& slot : slots_)
        if (!slot.isNull()) post_window_message(slot.data(), message, wparam, lparam);
}
