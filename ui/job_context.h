// The protocol between an administrator wizard's progress page and the worker thread that
// does the long work. The worker reports through the context: status texts, a percentage
// and, exactly once at its end, that it is done, after storing its result and message.
// The page shows them on its own thread.
//
// While the page asks whether to abort, the worker is held at its next report or check
// point (nothing is suspended from outside); a confirmed abort sets job_abort_requested,
// which the worker reads at its check points.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class C_BRAND_WIZARD_SETTINGS;
class C_DEPLOY_SETTINGS;

// The command ids of the wizards' worker messages.
constexpr uint32_t k_branding_command_id = 103;
constexpr uint32_t k_deployment_command_id = 101;

enum : uint32_t {
    PROGRESS_START = 0,  // the page's own start command
    PROGRESS_DONE = 1,
    PROGRESS_STATUS = 2,
    PROGRESS_PERCENT = 3,
};

enum : int {
    JOB_RUNNING = 0,
    JOB_SUCCEEDED = 1,
    JOB_FAILED = 2,
    JOB_CANCELLED = 4,
};

// Where the reports go: the page, which hands each to its own thread.
class C_PROGRESS_RECEIVER {
public:
    virtual ~C_PROGRESS_RECEIVER() = default;
    // Called on the worker's thread; must only queue the report.
    virtual void post_progress(uint32_t code, int64_t value, const std::string& text) = 0;
};

constexpr size_t k_job_message_size = 512;  // with the zero

struct S_JOB_CONTEXT {
    std::atomic<int> result{JOB_RUNNING};
    C_PROGRESS_RECEIVER* page = nullptr;
    // Written by the worker before it reports done; read by the page after that.
    std::string message;
    C_BRAND_WIZARD_SETTINGS* settings = nullptr;
    C_DEPLOY_SETTINGS* deploy_settings = nullptr;  // the deployment wizard's
    // The pauses between reports; a test may make them instant.
    std::function<void(int milliseconds)> sleep;

    void pause(int milliseconds) const;
    // The message, cut to 511 bytes between characters.
    void set_message(const std::string& text);
};

// 1 once the person confirmed an abort; reset by the page at each start.
extern std::atomic<int> job_abort_requested;

// The reports: each waits while the abort question is open, queues the report and
// pauses 20 ms.
void post_progress_percent(S_JOB_CONTEXT* context, int percent);
void post_progress_status(S_JOB_CONTEXT* context, const char* text);
// The last report of a run (no pause).
void post_progress_done(S_JOB_CONTEXT* context);
// A check point: waits while the abort question is open; true when an abort was confirmed.
bool job_abort_check(S_JOB_CONTEXT* context);

// The page holds the worker while it asks, and lets it go after the answer. Releasing
// also wakes a worker for good when the page goes away (hold_worker(false)).
void hold_worker(bool hold);
