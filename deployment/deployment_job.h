// deployment_job: the worker of the deployment wizard. It copies the source setup package to
// the output file and rewrites the copy's resources with the wizard's choices: the texts,
// the installer password, a branded libvmkcore.so, the Navigator, a password-provider
// library, a CONFIG.INI, a welcome page and the DEPLOYINFO record. It reports its progress
// (ui/job_context.h) and ends with one result: 1 made, 2 failed, 4 cancelled; on failure or
// cancel no output file remains.
#pragma once

#include <string>

#include "ui/job_context.h"

// Runs on the worker thread with the context's deploy_settings.
void deployment_job(S_JOB_CONTEXT* context);

// The folder whose libvmkcore.so is branded and embedded: the program's own (the wizard's
// installation); a test may name another. Empty restores the program's folder.
void set_deployment_program_folder(const std::string& folder);
std::string deployment_core_library();
