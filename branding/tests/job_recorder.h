// The branding job run on the test's thread, its reports recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "branding/branding_job.h"
#include "branding/brand_wizard_settings.h"

namespace vmk_branding_test {

// Records the reports as "5", "S:text" and "DONE"; may confirm an abort, or act, when a
// status shows.
class C_RECORDER : public C_PROGRESS_RECEIVER {
public:
    void post_progress(uint32_t code, int64_t value, const std::string& text) override {
        if (code == PROGRESS_PERCENT) reports.push_back(std::to_string(value));
        if (code == PROGRESS_STATUS) reports.push_back("S:" + text);
        if (code == PROGRESS_DONE) reports.push_back("DONE");
        if (code == PROGRESS_STATUS && text == abort_at) job_abort_requested = 1;
        if (code == PROGRESS_STATUS && on_status) on_status(text);
    }
    std::string joined() const {
        std::string out;
        for (const std::string& r : reports) out += (out.empty() ? "" : ",") + r;
        return out;
    }
    std::vector<std::string> reports;
    std::string abort_at;
    std::function<void(const std::string&)> on_status;
};

// Runs the job without its pauses; its result, and its message in *message.
inline int run_job(C_BRAND_WIZARD_SETTINGS& settings, C_RECORDER& recorder, std::string* message) {
    S_JOB_CONTEXT context;
    context.page = &recorder;
    context.settings = &settings;
    context.sleep = [](int) {};
    branding_job(&context);
    *message = context.message;
    return context.result.load();
}

}  // namespace vmk_branding_test
