// branding_job: the worker of the branding wizard. Started by the progress page once the
// wizard has its answers, it carries out the chosen task: checks the online account,
// creates or updates the brand and writes the brand file, brands the installed
// libvmkcore.so and the Navigator, registers the group online, stores the administrator
// password on a card, or prepares a password-reset card and registers it. It reports its
// progress and ends with one result (ui/job_context.h).
#pragma once

#include "ui/job_context.h"

// The failure texts of the job.
inline constexpr char k_invalid_account_text[] =
    "The specified account name and password do not correspond\rto an existing account at VellumarkAdmin.";
inline constexpr char k_account_check_problem_text[] =
    "The VellumarkAdmin server is reporting a problem\rwhile attempting to verify your login name and password.";
inline constexpr char k_no_card_device_text[] = "Unable to access smartcard device.";
inline constexpr char k_card_store_failed_text[] = "Failed to store password onto smartcard.";
inline constexpr char k_card_access_text[] = "Error accessing smartcard.";
inline constexpr char k_card_features_text[] =
    "Smartcard does not implement the minimum feature set required\rto support this Vellumark feature.";
inline constexpr char k_card_validation_text[] = "Validation error while checking the saved key information.";

// Runs on the worker thread with the context's settings (C_BRAND_WIZARD_SETTINGS).
void branding_job(S_JOB_CONTEXT* context);
