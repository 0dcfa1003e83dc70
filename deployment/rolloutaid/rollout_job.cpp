#include "deployment/rolloutaid/rollout_state.h"
#include "ui/job_context.h"

std::function<void(S_JOB_CONTEXT*)> rollout_job(C_ROLLOUT_CHOICES*) {
    return [](S_JOB_CONTEXT* context) {
        context->set_message("This build cannot create installers yet.");
        context->result = JOB_FAILED;
        post_progress_done(context);
    };
}
