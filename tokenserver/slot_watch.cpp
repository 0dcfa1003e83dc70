// The slot watch: while a module is bound, one thread asks it for slot events without
// blocking, tells every program of them on the session bus, wakes an open PIN dialog, and
// ends the login when the logged-in slot loses its token (locking the volumes down when the
// LockdownOnRemove setting says so).
#include <QMetaObject>

#include "engine/devices/token_result.h"
#include "engine/driver/driver_client.h"
#include "platform/desktop/instance_bus.h"
#include "tokenserver/token_server.h"
#include "tokenserver/module_call.h"

namespace {

constexpr unsigned k_poll_ms = 500;
// A module that cannot report events is asked again after this pause.
constexpr unsigned k_failure_pause_ms = 1000;

}  // namespace

void C_TOKEN_SERVER::set_slot_event_listener(std::function<void()> listener) {
    slot_event_listener_ = std::move(listener);
}

void C_TOKEN_SERVER::start_slot_watch() {
    stop_slot_watch();
    {
        std::lock_guard<std::mutex> hold(stop_lock_);
        stop_requested_ = false;
    }
    slot_watch_ = std::thread([this] { slot_watch(); });
}

void C_TOKEN_SERVER::stop_slot_watch() {
    {
        std::lock_guard<std::mutex> hold(stop_lock_);
        stop_requested_ = true;
    }
    stop_event_.notify_all();
    // Joined, never killed: a killed thread could leave the module's own lock held. Every
    // path of the thread looks at the stop request within a second.
    if (slot_watch_.joinable()) slot_watch_.join();
}

bool C_TOKEN_SERVER::wait_for_stop(unsigned milliseconds) {
    std::unique_lock<std::mutex> hold(stop_lock_);
    return stop_event_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return stop_requested_; });
}

void C_TOKEN_SERVER::slot_watch() {
    CK_FUNCTION_LIST* list = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        list = functions_;
    }
    if (!list) return;
    for (;;) {
        CK_SLOT_ID slot = 0;
        CK_RV rv = CKR_GENERAL_ERROR;
        try {
            rv = module_call(list->C_WaitForSlotEvent, CKF_DONT_BLOCK, &slot, nullptr);
        } catch (...) {
            rv = CKR_GENERAL_ERROR;
        }
        if (rv == CKR_NO_EVENT) {
            if (wait_for_stop(k_poll_ms)) return;
            continue;
        }
        if (rv != CKR_OK) {
            if (wait_for_stop(k_failure_pause_ms)) return;
            continue;
        }
        try {
            slot_event(slot);
        } catch (...) {
        }
        if (wait_for_stop(0)) return;
    }
}

void C_TOKEN_SERVER::slot_event(CK_SLOT_ID slot) {
    // The PIN dialog lives on the object's thread; it is only asked to look again.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (slot_event_listener_) slot_event_listener_();
        },
        Qt::QueuedConnection);
    const int64_t slot_word = static_cast<int64_t>(slot);
    InstanceBus::broadcast(SMARTCARD_DEVICE_EVENTS_MESSAGE, DEVICE_EVENT_SLOT, slot_word);

    CK_FUNCTION_LIST* list = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        list = functions_;
    }
    if (!list) return;
    CK_SLOT_INFO info{};
    const bool present = module_call(list->C_GetSlotInfo, slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
    if (present) InstanceBus::broadcast(SMARTCARD_DEVICE_EVENTS_MESSAGE, DEVICE_EVENT_TOKEN_PRESENT, slot_word);

    bool lock_down = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (present || !has_slot_ || slot_ != slot) return;
        lock_down = settings_.LockdownOnRemove != 0;
        logged_in_ = false;
        login_tick_ = 0;
        has_slot_ = false;
    }
    InstanceBus::broadcast(SMARTCARD_DEVICE_EVENTS_MESSAGE, DEVICE_EVENT_TOKEN_REMOVED, slot_word);
    if (lock_down) token_lock_down();
}

void C_TOKEN_SERVER::token_lock_down() {
    try {
        lock_down_volumes(1);
    } catch (...) {
    }
}
