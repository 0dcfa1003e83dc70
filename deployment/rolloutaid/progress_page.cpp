// The page that creates the installer: it runs the deployment job on a worker thread,
// shows its status and percentage, asks before an abort, and ends on the job's result:
// the final page, a failure the administrator can go back from, or the end of the wizard.
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <thread>

#include "deployment/rolloutaid/rollout_wizard.h"
#include "engine/prompts/prompter.h"
#include "ui/common_ui.h"

namespace {

constexpr char k_create_error_text[] =
    "There was an error while updating the Vellumark installer. Please correct the problem and try again.";

// The worker reaches the controls only through post_progress(), which queues a command to the
// page's own thread. Commands pack two values into one number: the low 16 bits hold
// k_deployment_command_id, the high 16 bits the progress code. context_ is shared with the worker,
// so the page must not go away before the thread is joined.
class C_DEPLOYMENT_PROGRESS_PAGE : public C_ROLLOUT_PAGE, public C_PROGRESS_RECEIVER {
public:
    explicit C_DEPLOYMENT_PROGRESS_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_PROGRESS, "Creating Vellumark Installer...", 1866, -1, PAGE_WELCOME) {
        add_text("Please wait while the wizard creates your custom installer.");
        progress_ = named(new QProgressBar(this), 1006);
        progress_->setRange(0, 100);
        progress_->setTextVisible(false);
        column()->addWidget(progress_);
        status_ = named(new QLabel(this), 1007);
        status_->setWordWrap(true);
        column()->addWidget(status_);
        column()->addStretch(1);
    }
    // Joins before the members are destroyed: the worker uses context_ and this page, and
    // destroying a std::thread that is still joinable ends the program.
    ~C_DEPLOYMENT_PROGRESS_PAGE() override { stop_worker(); }

    void activated() override {
        active_ = true;
        // Back stays: pressed while the job runs it asks whether to abort.
        wizard()->set_wizard_buttons(WIZARD_BACK);
        status_->clear();
        progress_->setValue(0);
        QPointer<C_DEPLOYMENT_PROGRESS_PAGE> self(this);
        // Queued, so the job starts from the event loop after activated() has returned. The
        // QPointer is null if the page is gone by then.
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self) self->handle_command(k_deployment_command_id | (PROGRESS_START << 16), 0);
            },
            Qt::QueuedConnection);
    }
    void deactivated() override {
        active_ = false;
        // The worker stops at its next check point; it is collected when it reports done or
        // when the page goes away, never suspended or killed.
        if (job_running()) job_abort_requested = 1;
    }
    // While a job runs the answer is false even after a yes: the wizard stays open until the job
    // reports JOB_CANCELLED, and finish() then ends it.
    bool query_cancel() override {
        if (!job_running()) return true;
        hold_worker(true);
        if (prompter().question(k_abort_question, k_rollout_caption, PROMPT_ICON::question) == ANSWER_YES)
            job_abort_requested = 1;
        // Released after either answer, because a worker that stays held could not act on the
        // abort request.
        hold_worker(false);
        return false;
    }
    int on_next() override { return -1; }
    // A yes sets no abort flag here; deactivated() does that when the page is left.
    int on_back() override {
        if (!job_running()) return PAGE_WELCOME;
        hold_worker(true);
        const bool leave =
            prompter().question(k_abort_question, k_rollout_caption, PROMPT_ICON::question) == ANSWER_YES;
        hold_worker(false);
        return leave ? PAGE_WELCOME : -1;
    }

    void post_progress(uint32_t code, int64_t value, const std::string& text) override {
        // Copied before queueing, since the caller's string may be gone when the command runs.
        const QString copied = QString::fromStdString(text);
        QPointer<C_DEPLOYMENT_PROGRESS_PAGE> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, code, value, copied] {
                if (self) self->handle_command(k_deployment_command_id | (code << 16), value, copied);
            },
            Qt::QueuedConnection);
    }

private:
    // A worker that has ended still counts as running until finish() has handled its
    // PROGRESS_DONE.
    bool job_running() const { return worker_.joinable() && !done_; }

    void handle_command(uint32_t wparam, int64_t lparam, const QString& text = {}) {
        if ((wparam & 0xFFFF) != k_deployment_command_id) return;
        switch (wparam >> 16) {
            case PROGRESS_START:
                start();
                break;
            case PROGRESS_STATUS:
                status_->setText(text);
                break;
            case PROGRESS_PERCENT:
                // Clamped before the cast, so an int64_t outside the range can't wrap: 250 shows
                // as 100 and -5 as 0.
                progress_->setValue(static_cast<int>(std::clamp<int64_t>(lparam, 0, 100)));
                break;
            case PROGRESS_DONE:
                finish();
                break;
            default:
                break;
        }
    }

    void start() {
        // The start was queued, so the page may have been left before it arrives.
        if (!active_) return;
        stop_worker();  // a job left running by an earlier visit ends first
        // Must follow stop_worker(), which sets this flag to 1 when it ends an earlier job; the
        // new job would otherwise see an abort at once.
        job_abort_requested = 0;
        context_.result = JOB_RUNNING;
        context_.page = this;
        context_.message.clear();
        context_.sleep = state().job_sleep;
        status_->setText("Creating installer...");
        done_ = false;
        // The thread gets its own copy of the function and doesn't read the wizard's state for it.
        auto job = state().job;
        worker_ = std::thread([this, job] {
            if (job) {
                job(&context_);
            } else {
                // With no job set, the failure is reported the same way as a real one, so that
                // finish() still runs and the page doesn't wait forever.
                context_.result = JOB_FAILED;
                post_progress_done(&context_);
            }
        });
    }

    void finish() {
        if (worker_.joinable()) worker_.join();  // it reported done as its last act
        done_ = true;
        if (!active_) return;  // the administrator left the page meanwhile
        // Read after the join, which makes the worker's writes to context_, the plain string
        // message included, visible here.
        const int result = context_.result.load();
        if (result == JOB_SUCCEEDED) {
            status_->setText("Installer created.");
            wizard()->cancel_becomes_close();
            QPointer<C_DEPLOYMENT_PROGRESS_PAGE> self(this);
            QTimer::singleShot(state().final_page_delay_ms, this, [self] {
                // The page can be left or destroyed during the delay; in both cases the wizard
                // must not jump to the final page.
                if (!self || !self->active_) return;
                self->wizard()->go_to(PAGE_FINISHED);
            });
            return;
        }
        if (result == JOB_CANCELLED) {
            wizard()->end_wizard();
            return;
        }
        // Every other result counts as a failure. The job's own message, if there is one, follows
        // the general text after a blank line.
        status_->setText(QString("Installer create error %1").arg(result));
        std::string text = k_create_error_text;
        if (!context_.message.empty()) text += "\n\n" + context_.message;
        prompter().message(text, k_rollout_caption, PROMPT_ICON::error);
        wizard()->set_wizard_buttons(WIZARD_BACK);
    }

    // Blocks the caller until the worker has ended. The abort is requested before the hold is
    // released, so a held worker finds the request when it continues; joining without the release
    // could wait forever. A thread that has ended but was not joined passes through here too.
    void stop_worker() {
        if (!worker_.joinable()) return;
        job_abort_requested = 1;
        hold_worker(false);
        worker_.join();
    }

    QProgressBar* progress_;
    QLabel* status_;
    S_JOB_CONTEXT context_;
    std::thread worker_;
    // True while no job is outstanding: start() clears it and finish() sets it, both on the page's
    // thread, so it needs no lock.
    bool done_ = true;
    bool active_ = false;
};

}  // namespace

C_ROLLOUT_PAGE* make_progress_page(C_ROLLOUT_WIZARD* wizard) { return new C_DEPLOYMENT_PROGRESS_PAGE(wizard); }
