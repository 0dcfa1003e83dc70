// The progress page with scripted jobs on a real worker thread, off-screen: what the page
// shows, where the wizard goes on each result, and the abort question holding the worker.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ui/branding_progress_page.h"
#include "ui/common_ui.h"
#include "ui_test_support.h"
#include "platform/tests/patience.h"

namespace {

class C_RECORDING_HOST : public C_WIZARD_HOST {
public:
    void set_wizard_buttons(int b) override { buttons.push_back(b); }
    void cancel_becomes_close() override { closed_cancel = true; }
    void push_page(int id) override { pages.push_back(id); }
    void previous_page() override { pages.push_back(-1); }
    void end_wizard() override { ended = true; }
    int task() const override { return task_number; }

    std::vector<int> buttons, pages;
    bool closed_cancel = false, ended = false;
    int task_number = 1;
};

// Turns the event loop until cond holds (10 s at most).
bool turn_until(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + vmk_test::patient(std::chrono::seconds(10));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QString status_of(QWidget* page) { return control<QLabel>(page, 1012)->text(); }
int percent_of(QWidget* page) { return control<QProgressBar>(page, 1011)->value(); }

// A job in steps the test releases one by one; it ends as the real job does: the
// abort flag, when set, makes the result 4 whatever the step gave.
struct SCRIPT {
    std::atomic<int> released{0};
    std::atomic<int> reached{0};
    std::atomic<bool> finish_now{false};  // ends the steps early, as a normal end
    int steps = 2;
    int result = JOB_SUCCEEDED;
    std::string message;

    void wait_for(int step) {
        while (released.load() < step) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    C_BRANDING_PROGRESS_PAGE::JOB job() {
        return [this](S_JOB_CONTEXT* c) {
            post_progress_status(c, "Step one.");
            post_progress_percent(c, 250);
            for (int i = 1; i <= steps && !finish_now; ++i) {
                reached = i;
                wait_for(i);
                post_progress_percent(c, 40 + i);
                if (job_abort_check(c)) break;
            }
            c->result = result;
            c->set_message(message);
            if (job_abort_requested) c->result = JOB_CANCELLED;
            post_progress_done(c);
        };
    }
};

std::unique_ptr<C_BRANDING_PROGRESS_PAGE> make_page(C_RECORDING_HOST* host, SCRIPT* script, int dialog = 138) {
    auto page = std::make_unique<C_BRANDING_PROGRESS_PAGE>(dialog, host, script->job());
    page->job_sleep = [](int) {};
    page->final_page_delay_ms = 10;
    page->resize(500, 320);
    page->show();
    return page;
}

class ProgressPage : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        set_prompter(&prompter_);
    }
    void TearDown() override { set_prompter(nullptr); }
    C_RECORDING_PROMPTER prompter_;
};

TEST_F(ProgressPage, SuccessShowsEachReportAndGoesToTheTasksFinalPage) {
    struct CASE {
        int task, dialog, final_page;
        const char* done_text;
    } cases[] = {
        {1, 138, 132, "Branding completed."},
        {2, 138, 132, "Branding completed."},
        {3, 149, 148, "Smartcard update completed."},
        {4, 149, 150, "Smartcard update completed."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.task);
        C_RECORDING_HOST host;
        host.task_number = c.task;
        SCRIPT script;
        auto page = make_page(&host, &script, c.dialog);
        EXPECT_EQ(control<QLabel>(page.get(), 1003)->text(),
                  c.dialog == 149 ? "Updating Smartcard" : "Branding Files");
        page->set_active();
        EXPECT_EQ(host.buttons, std::vector<int>{WIZARD_BACK});
        ASSERT_TRUE(turn_until([&] { return status_of(page.get()) == "Step one."; }));
        EXPECT_EQ(host.buttons, (std::vector<int>{WIZARD_BACK, 0}));  // all disabled while it runs
        ASSERT_TRUE(turn_until([&] { return percent_of(page.get()) == 100; }));  // 250 shows as 100
        script.released = 1;
        ASSERT_TRUE(turn_until([&] { return percent_of(page.get()) == 41; }));
        script.released = 2;
        ASSERT_TRUE(turn_until([&] { return !host.pages.empty(); }));
        EXPECT_EQ(status_of(page.get()), c.done_text);
        EXPECT_EQ(percent_of(page.get()), 100);
        EXPECT_TRUE(host.closed_cancel);
        EXPECT_EQ(host.pages, std::vector<int>{c.final_page});
        EXPECT_EQ(host.buttons.back(), WIZARD_FINISH);
        EXPECT_FALSE(page->job_running());
        EXPECT_TRUE(prompter_.messages.empty());
        if (c.task == 1) save_screenshot(page.get(), "branding-138");
    }
}

// Holds the worker's progress while the question is open: the job posts as fast as it
// can, and nothing of it may reach the page during the question.
class C_HOLD_CHECKING_PROMPTER : public C_RECORDING_PROMPTER {
public:
    int question(const std::string& text, const std::string& caption, PROMPT_ICON icon) override {
        // The worker may finish the step it is in; then it waits at its next report.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const int before = script->reached.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        held = script->reached.load() == before;
        return C_RECORDING_PROMPTER::question(text, caption, icon);
    }
    SCRIPT* script = nullptr;
    bool held = false;
};

TEST_F(ProgressPage, CancelAnsweredNoHoldsTheWorkerAndTheJobEndsNormally) {
    C_HOLD_CHECKING_PROMPTER asking;
    set_prompter(&asking);
    asking.answer = ANSWER_NO;
    C_RECORDING_HOST host;
    SCRIPT script;
    script.steps = 1000000000;
    asking.script = &script;
    auto page = make_page(&host, &script);
    page->job_sleep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    page->set_active();
    ASSERT_TRUE(turn_until([&] { return page->job_running(); }));
    script.released = 1000000000;  // runs through its steps, a report each
    ASSERT_TRUE(turn_until([&] { return script.reached.load() > 5; }));
    EXPECT_FALSE(page->query_cancel());  // the sheet stays
    EXPECT_TRUE(asking.held);
    EXPECT_EQ(asking.questions, std::vector<std::string>{k_abort_question});
    EXPECT_TRUE(page->job_running());
    script.finish_now = true;
    ASSERT_TRUE(turn_until([&] { return !host.pages.empty(); }));
    EXPECT_EQ(page->context().result.load(), JOB_SUCCEEDED);
    EXPECT_FALSE(host.ended);
    // Without a job the wizard may close at once.
    EXPECT_TRUE(page->query_cancel());
    EXPECT_EQ(asking.questions.size(), 1u);
}

TEST_F(ProgressPage, CancelConfirmedInTheLastStepEndsTheWizardAsCancelled) {
    prompter_.answer = ANSWER_YES;
    C_RECORDING_HOST host;
    SCRIPT script;
    script.steps = 1;
    auto page = make_page(&host, &script);
    page->set_active();
    ASSERT_TRUE(turn_until([&] { return script.reached.load() == 1; }));
    EXPECT_FALSE(page->query_cancel());
    script.released = 1;  // the step itself succeeds
    ASSERT_TRUE(turn_until([&] { return host.ended; }));
    EXPECT_EQ(page->context().result.load(), JOB_CANCELLED);
    EXPECT_TRUE(host.pages.empty());
    EXPECT_FALSE(host.closed_cancel);
}

TEST_F(ProgressPage, FailuresShowTheirMessageAndBackReturnsToThePreviousPage) {
    struct CASE {
        int result;
        std::string message, status, shown;
    } cases[] = {
        {JOB_FAILED, "Failed to store password onto smartcard.", "Processing error 2",
         "Failed to store password onto smartcard."},
        {JOB_FAILED, "", "Processing error 2", k_unexpected_job_error},
        {JOB_RUNNING, "", "Processing error 0", k_unexpected_job_error},  // a job that never set its result
        {JOB_FAILED, std::string(600, 'm'), "Processing error 2", std::string(511, 'm')},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.status + " " + c.shown.substr(0, 20));
        prompter_.messages.clear();
        C_RECORDING_HOST host;
        SCRIPT script;
        script.steps = 0;
        script.result = c.result;
        script.message = c.message;
        auto page = make_page(&host, &script);
        page->set_active();
        ASSERT_TRUE(turn_until([&] { return !prompter_.messages.empty(); }));
        EXPECT_EQ(status_of(page.get()), QString::fromStdString(c.status));
        EXPECT_EQ(prompter_.messages, std::vector<std::string>{c.shown});
        EXPECT_EQ(host.buttons.back(), WIZARD_BACK);
        EXPECT_FALSE(host.ended);
        page->back();
        EXPECT_EQ(host.pages, std::vector<int>{-1});
        EXPECT_TRUE(prompter_.questions.empty());
    }
}

TEST_F(ProgressPage, LeavingMidJobStopsTheWorkerWithoutKillingIt) {
    // Back with Yes: the welcome page; the job stops at its next check point.
    prompter_.answer = ANSWER_YES;
    C_RECORDING_HOST host;
    SCRIPT script;
    auto page = make_page(&host, &script);
    page->set_active();
    ASSERT_TRUE(turn_until([&] { return script.reached.load() == 1; }));
    page->back();
    EXPECT_EQ(host.pages, std::vector<int>{k_welcome_page});
    script.released = 2;
    ASSERT_TRUE(turn_until([&] { return !page->job_running(); }));
    EXPECT_EQ(page->context().result.load(), JOB_CANCELLED);
    EXPECT_FALSE(host.ended);  // a page no longer shown ends nothing
    EXPECT_EQ(host.pages, std::vector<int>{k_welcome_page});

    // The program ends while a job runs: the page asks it to stop and waits for it.
    SCRIPT endless;
    endless.steps = 1000000;
    auto second = make_page(&host, &endless);
    second->set_active();
    ASSERT_TRUE(turn_until([&] { return endless.reached.load() == 1; }));
    endless.released = 1000000;
    second.reset();
    EXPECT_LT(endless.reached.load(), 1000000);
}

}  // namespace
