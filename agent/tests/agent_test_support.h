// Helpers of the agent's tests: a window that records the messages posted to it, a
// notification area that records what the icon asks of it, a program runner that records
// the command lines, and the Smartcard Properties sheet run for a test.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/smartcard_sheet.h"
#include "agent/tray_icon.h"
#include "agent/window_list.h"

// A dialog's or sheet's control by its numeric id (its object name).
template <typename W>
W* child(QWidget* parent, int id) {
    return parent->findChild<W*>(QString::number(id));
}

struct S_POSTED {
    uint32_t message;
    uint64_t wparam;
    int64_t lparam;
    bool operator==(const S_POSTED& o) const {
        return message == o.message && wparam == o.wparam && lparam == o.lparam;
    }
};
// As a failing expectation shows one.
inline void PrintTo(const S_POSTED& p, std::ostream* os) {
    *os << "(" << p.message << ", " << p.wparam << ", " << p.lparam << ")";
}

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

// Runs the Smartcard Properties sheet for the device; act sees it once it is up, then it is
// cancelled. False when act never ran.
inline bool with_smartcard_sheet(C_SECURITY_DEVICE* device, C_TOKEN_SETTINGS& settings,
                                 const std::function<void(C_PROPERTY_SHEET*)>& act) {
    bool acted = false;
    QTimer::singleShot(0, [&] {
        C_PROPERTY_SHEET* sheet = smartcard_sheet();
        if (!sheet) return;
        act(sheet);
        acted = true;
        sheet->reject();
    });
    show_smartcard_sheet(nullptr, device, settings, nullptr);
    return acted;
}
