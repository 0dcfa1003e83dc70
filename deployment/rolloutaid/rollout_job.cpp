/*
 * Binds the choices to a job that lends their settings to the context by pointer, so the choices
 * must outlive the job.
 */
#include "deployment/deployment_job.h"
#include "deployment/rolloutaid/rollout_state.h"
#include "ui/job_context.h"

std::function<void(S_JOB_CONTEXT*)> rollout_job(C_ROLLOUT_CHOICES* choices) {
    return [choices](S_JOB_CONTEXT* context) {
        context->deploy_settings = &choices->settings();
        deployment_job(context);
    };
}
