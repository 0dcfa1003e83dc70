// What the wizard's tests share: turning the event loop until something has happened.
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>

#include "platform/tests/patience.h"

namespace rollout_test {

// Turns the event loop until cond holds; false after seconds without it.
inline bool turn_until(const std::function<bool()>& cond, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + vmk_test::patient(std::chrono::seconds(seconds));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace rollout_test
