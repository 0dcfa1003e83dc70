// The progress page of the branding wizard (dialogs 138 "Branding Files" and 149
// "Updating Smartcard"): it starts the wizard's job on a worker thread, shows the job's
// status texts and percentage, asks before an abort, and ends on the job's result: the
// final page, a failure the person can go back from, or the end of the wizard.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <thread>

#include "ui/job_context.h"

class QLabel;
class QProgressBar;

// Wizard buttons.
enum : int { WIZARD_BACK = 1, WIZARD_NEXT = 2, WIZARD_FINISH = 4 };

// What the page asks of the wizard around it.
class C_WIZARD_HOST {
public:
    virtual ~C_WIZARD_HOST() = default;
    // The enabled buttons (0: all disabled).
    virtual void set_wizard_buttons(int buttons) = 0;
    virtual void cancel_becomes_close() = 0;
    // Shows the page and pushes it on the page history.
    virtual void push_page(int page_id) = 0;
    // The previous page of the history.
    virtual void previous_page() = 0;
    virtual void end_wizard() = 0;
    // The wizard's task: 1 new group, 2 existing group, 3 administrator password on a
    // card, 4 password-reset card.
    virtual int task() const = 0;
};

inline constexpr char k_abort_question[] = "Are you sure you want to abort before you are finished?";
inline constexpr char k_unexpected_job_error[] =
    "There was an unexpected processing error. Please correct the problem and try again.";
constexpr int k_welcome_page = 130;

class C_BRANDING_PROGRESS_PAGE : public QWidget, public C_PROGRESS_RECEIVER {
public:
    using JOB = std::function<void(S_JOB_CONTEXT*)>;

    // dialog_id: 138 or 149.
    C_BRANDING_PROGRESS_PAGE(int dialog_id, C_WIZARD_HOST* host, JOB job, QWidget* parent = nullptr);
    // A job still running is told to abort and waited for.
    ~C_BRANDING_PROGRESS_PAGE() override;

    // The page became the wizard's current page: resets and starts the job.
    void set_active();
    // The page is left: a running job is told to abort.
    void kill_active();
    // Cancel: true when the wizard may close (no job running).
    bool query_cancel();
    // Back: with a job running, asks first; Yes goes to the welcome page.
    void back();

    // A command of the wizard's id: the high word is the code, lparam its value.
    void handle_command(uint32_t wparam, int64_t lparam, const QString& text = {});

    bool job_running() const { return worker_.joinable() && !done_; }
    S_JOB_CONTEXT& context() { return context_; }
    // The pause the worker makes between reports; tests make it instant.
    std::function<void(int)> job_sleep;
    // How long the success text stays before the final page (2 s).
    int final_page_delay_ms = 2000;

    // Called on the worker's thread: queued to the page's thread.
    void post_progress(uint32_t code, int64_t value, const std::string& text) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void start();
    void finish();
    void stop_worker();

    int dialog_id_;
    C_WIZARD_HOST* host_;
    JOB job_;
    S_JOB_CONTEXT context_;
    std::thread worker_;
    bool done_ = true;
    bool active_ = false;
    QLabel* title_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QFont title_font_;
};
