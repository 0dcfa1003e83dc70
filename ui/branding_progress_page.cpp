/*
 * Runs a job on a worker thread and shows its progress in a wizard page. set_active queues a start
 * command, start launches the thread, and the job's reports come back through post_progress, which
 * queues them so that handle_command touches the widgets on the page's own thread. The done report
 * leads to finish, which joins the thread and picks the next step from the result in context_.
 * Leaving or cancelling only raises job_abort_requested; the job has to notice it and still report
 * done.
 */
#include "ui/branding_progress_page.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/keys/random_pool.h"
#include "engine/prompts/prompter.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"

namespace {

constexpr int k_final_page_new_or_existing_group = 132;
constexpr int k_final_page_card_password = 148;
constexpr int k_final_page_reset_card = 150;

}  // namespace

C_BRANDING_PROGRESS_PAGE::C_BRANDING_PROGRESS_PAGE(int dialog_id, C_WIZARD_HOST* host, JOB job, QWidget* parent)
    : QWidget(parent), dialog_id_(dialog_id), host_(host), job_(std::move(job)) {
    setObjectName(QString::number(dialog_id));
    setMouseTracking(true);
    title_ = new QLabel(dialog_id == 149 ? "Updating Smartcard" : "Branding Files", this);
    // Object names are control ids written as text; 1003 is the id this page passes to
    // set_title_font.
    title_->setObjectName("1003");
    progress_ = new QProgressBar(this);
    progress_->setObjectName("1011");
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    status_ = new QLabel(this);
    status_->setObjectName("1012");
    status_->setWordWrap(true);
    auto* column = new QVBoxLayout(this);
    // Room for the banner on the left.
    column->setContentsMargins(qRound(170 * screen_scale_x()), 12, 12, 12);
    column->addWidget(title_);
    column->addSpacing(24);
    column->addWidget(progress_);
    column->addWidget(status_);
    column->addStretch(1);
}

// The worker uses context_ and this page, so it must end before the members do; destroying a
// std::thread that is still joinable would also terminate the program.
C_BRANDING_PROGRESS_PAGE::~C_BRANDING_PROGRESS_PAGE() { stop_worker(); }

void C_BRANDING_PROGRESS_PAGE::stop_worker() {
    if (!worker_.joinable()) return;
    // The abort is requested before the hold is lifted, so a worker waiting in a hold finds the
    // request when it resumes. The join blocks the calling thread until the job returns.
    job_abort_requested = 1;
    hold_worker(false);
    worker_.join();
}

void C_BRANDING_PROGRESS_PAGE::showEvent(QShowEvent* event) {
    set_title_font(this, &title_font_, 1003);
    QWidget::showEvent(event);
}

void C_BRANDING_PROGRESS_PAGE::set_active() {
    active_ = true;
    set_title_font(this, &title_font_, 1003);
    if (host_) host_->set_wizard_buttons(WIZARD_BACK);
    status_->clear();
    progress_->setRange(0, 100);
    progress_->setValue(0);
    QPointer<C_BRANDING_PROGRESS_PAGE> self(this);
    // The start waits for the event loop, so this call returns before the job begins. The QPointer
    // turns the command into nothing if the page is gone by then.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->handle_command(k_branding_command_id | (PROGRESS_START << 16), 0);
        },
        Qt::QueuedConnection);
}

void C_BRANDING_PROGRESS_PAGE::kill_active() {
    // With active_ false, finish only collects the thread, and a delayed move to the final page is
    // dropped.
    active_ = false;
    // The worker stops at its next check point; its end is collected when it reports done
    // or when the page goes away, never by suspending or killing it.
    if (job_running()) job_abort_requested = 1;
}

void C_BRANDING_PROGRESS_PAGE::start() {
    // A job left running by an earlier visit ends before a new one starts.
    stop_worker();
    progress_->setValue(0);
    // Cleared after stop_worker, which may have set it; otherwise the new job would see the old
    // request. The context is likewise filled before the thread exists, so the worker never sees
    // it half reset.
    job_abort_requested = 0;
    if (host_) host_->set_wizard_buttons(0);
    context_.result = JOB_RUNNING;
    context_.page = this;
    context_.message.clear();
    context_.sleep = job_sleep;
    done_ = false;
    worker_ = std::thread([this] {
        if (job_) job_(&context_);
    });
    status_->setText("Gathering information...");
}

void C_BRANDING_PROGRESS_PAGE::post_progress(uint32_t code, int64_t value, const std::string& text) {
    const QString copied = QString::fromStdString(text);
    QPointer<C_BRANDING_PROGRESS_PAGE> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, code, value, copied] {
            if (self) self->handle_command(k_branding_command_id | (code << 16), value, copied);
        },
        Qt::QueuedConnection);
}

void C_BRANDING_PROGRESS_PAGE::handle_command(uint32_t wparam, int64_t lparam, const QString& text) {
    if ((wparam & 0xFFFF) != k_branding_command_id) return;
    switch (wparam >> 16) {
    case PROGRESS_START: start(); break;
    case PROGRESS_STATUS: status_->setText(text); break;
    // Clamped while still 64 bits wide, so a huge value cannot wrap in the cast: 140 shows as 100,
    // -5 as 0.
    case PROGRESS_PERCENT: progress_->setValue(static_cast<int>(std::clamp<int64_t>(lparam, 0, 100))); break;
    case PROGRESS_DONE: finish(); break;
    default: break;  // codes above 3 are not ours
    }
}

void C_BRANDING_PROGRESS_PAGE::finish() {
    // After the join the worker no longer writes context_, so the result and message can be read
    // below.
    if (worker_.joinable()) worker_.join();  // it reported done as its last act
    done_ = true;
    progress_->setValue(100);
    if (!active_) return;  // the person left the page meanwhile
    const int result = context_.result.load();
    if (result == JOB_SUCCEEDED) {
        // Without a host the task counts as 1. Task 3 leads to page 148, task 4 to page 150, and
        // the others to page 132.
        const int task = host_ ? host_->task() : 1;
        status_->setText(task >= 3 ? "Smartcard update completed." : "Branding completed.");
        if (host_) host_->cancel_becomes_close();
        const int final_page = task == 3   ? k_final_page_card_password
                               : task == 4 ? k_final_page_reset_card
                                           : k_final_page_new_or_existing_group;
        QPointer<C_BRANDING_PROGRESS_PAGE> self(this);
        QTimer::singleShot(final_page_delay_ms, this, [self, final_page] {
            // Checked again when the timer fires, because the page may have been left or destroyed
            // during the delay.
            if (!self || !self->active_ || !self->host_) return;
            self->host_->push_page(final_page);
            self->host_->set_wizard_buttons(WIZARD_FINISH);
        });
        return;
    }
    if (result == JOB_CANCELLED) {
        if (host_) host_->end_wizard();
        return;
    }
    status_->setText(QString("Processing error %1").arg(result));
    prompter().message(context_.message.empty() ? k_unexpected_job_error : context_.message, "Vellumark",
                       PROMPT_ICON::error);
    if (host_) host_->set_wizard_buttons(WIZARD_BACK);
}

// While a job runs the answer is false even after Yes: the wizard stays open until the job reports
// JOB_CANCELLED and finish calls end_wizard. The worker is held while the question is open.
bool C_BRANDING_PROGRESS_PAGE::query_cancel() {
    if (!job_running()) return true;
    hold_worker(true);
    if (prompter().question(k_abort_question, "Vellumark", PROMPT_ICON::question) == ANSWER_YES)
        job_abort_requested = 1;
    hold_worker(false);
    return false;
}

void C_BRANDING_PROGRESS_PAGE::back() {
    if (!job_running()) {
        if (host_) host_->previous_page();
        return;
    }
    hold_worker(true);
    const bool leave = prompter().question(k_abort_question, "Vellumark", PROMPT_ICON::question) == ANSWER_YES;
    hold_worker(false);
    if (leave && host_) {
        // Marks the page inactive before moving on, so the cancelled job's later report does not
        // end the wizard, as it does after query_cancel.
        kill_active();
        host_->push_page(k_welcome_page);
    }
}

void C_BRANDING_PROGRESS_PAGE::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!e_app_env) return;
    QPainter painter(this);
    paint_banner(painter, this, e_app_env->banner);
}

void C_BRANDING_PROGRESS_PAGE::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    // Packs the position into one word, x in the low half and y in the high half: (300, 20) gives
    // 0x0014012C. Mouse tracking, set in the constructor, delivers moves without a pressed button.
    submit_random_data(static_cast<uint32_t>(at.x()) | (static_cast<uint32_t>(at.y()) << 16));
    QWidget::mouseMoveEvent(event);
}
