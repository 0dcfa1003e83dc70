// One page of the password-reset sheet: its title, its help topic, and what OK does when it
// was the page made active last.
#pragma once

#include <QWidget>

struct S_ADMIN_STATE;

class C_ADMIN_PAGE : public QWidget {
public:
    C_ADMIN_PAGE(S_ADMIN_STATE& state, QWidget* parent) : QWidget(parent), state_(state) {}
    virtual QString title() const = 0;
    virtual unsigned help_topic() const = 0;
    // true: the sheet may close; false: a refusal was shown and the sheet stays on the page.
    virtual bool apply() { return true; }
    // The page's first showing: what it does once, when the person first comes to it.
    void ensure_started() {
        if (started_) return;
        started_ = true;
        start();
    }
    bool started() const { return started_; }

protected:
    virtual void start() {}
    S_ADMIN_STATE& state_;

private:
    bool started_ = false;
};
