/*
 * Carries a worker thread's reports to its page and holds the worker while g_held is set. Each
 * report and check point first waits for that flag to clear. Holding and aborting are separate:
 * hold_worker(false) only lets the worker run on.
 */
#include "ui/job_context.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/files/text_cut.h"

std::atomic<int> job_abort_requested{0};

namespace {

std::mutex g_hold_lock;
std::condition_variable g_hold_changed;
bool g_held = false;

void wait_while_held() {
    std::unique_lock<std::mutex> lock(g_hold_lock);
    g_hold_changed.wait(lock, [] { return !g_held; });
}

void post(S_JOB_CONTEXT* context, uint32_t code, int64_t value, const char* text) {
    // Without a context or page the report is dropped, though its caller has still waited.
    if (!context || !context->page) return;
    context->page->post_progress(code, value, text ? text : "");
}

}  // namespace

void S_JOB_CONTEXT::pause(int milliseconds) const {
    if (sleep)
        sleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void S_JOB_CONTEXT::set_message(const std::string& text) {
    message = text.substr(0, utf8_cut_length(text, k_job_message_size - 1));
}

void hold_worker(bool hold) {
    {
        // Changed under the lock, so a worker between testing the flag and going to sleep cannot
        // miss the wake-up.
        std::lock_guard<std::mutex> lock(g_hold_lock);
        g_held = hold;
    }
    g_hold_changed.notify_all();
}

void post_progress_percent(S_JOB_CONTEXT* context, int percent) {
    wait_while_held();
    post(context, PROGRESS_PERCENT, percent, nullptr);
    if (context) context->pause(20);
}

void post_progress_status(S_JOB_CONTEXT* context, const char* text) {
    wait_while_held();
    post(context, PROGRESS_STATUS, 0, text);
    if (context) context->pause(20);
}

void post_progress_done(S_JOB_CONTEXT* context) {
    wait_while_held();
    post(context, PROGRESS_DONE, 0, nullptr);
}

bool job_abort_check(S_JOB_CONTEXT*) {
    wait_while_held();
    // Read after the wait, so an abort stored before the release is seen at this same check.
    return job_abort_requested.load() != 0;
}
