// Helpers of the agent's tests: a window that records the messages posted to it, a
// notification area that records what the icon asks of it, and a program runner that
// records the command lines.
#pragma once

#include <QCoreApplication>
#include <QObject>

#include <string>
#include <utility>
#include <vector>

#include "agent/tray_icon.h"
#include "agent/window_list.h"

struct S_POSTED {
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
    bool operator==(const S_POSTED& o) const {
        return message == o.message && wparam == o.wparam && lparam == o.lparam;
    }
};

class C_RECORDING_WINDOW : public QObject {
public:
    std::vector<S_POSTED> got;

protected:
    bool event(QEvent* e) override {
        if (e->type() != C_WINDOW_MESSAGE::event_type()) return QObject::event(e);
        const auto* m = static_cast<C_WINDOW_MESSAGE*>(e);
        got.push_back({m->message, m->wparam, m->lparam});
        return true;
    }
};

class C_RECORDING_TRAY : public C_TRAY_BACKEND {
public:
    struct STATE {
        bool supported = true;
        bool accept = true;  // the next adds succeed
        int adds = 0, removes = 0;
        QString tip;
        QMenu* menu = nullptr;
        bool shown = false;
    };
    explicit C_RECORDING_TRAY(STATE* state) : state_(state) {}
    bool supported() const override { return state_->supported; }
    bool add(const QIcon&, const QString& tip, QMenu* menu) override {
        ++state_->adds;
        state_->tip = tip;
        state_->menu = menu;
        state_->shown = state_->accept;
        return state_->accept;
    }
    bool remove() override {
        ++state_->removes;
        state_->shown = false;
        return true;
    }

private:
    STATE* state_;
};

struct S_RUN {
    std::string program, line;
    bool operator==(const S_RUN& o) const { return program == o.program && line == o.line; }
};

// Lets posted events arrive.
inline void deliver_posts() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
