// The state of one run of the deployment wizard: the deployment settings the pages fill,
// the flags the pages share (source password entered, help opened), and the few calls
// into the system the pages make. Each call is a replaceable function so that tests can
// walk the wizard without an installation, an open volume or a browser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "deployment/rolloutaid/rollout_choices.h"
struct S_JOB_CONTEXT;

// Messages and questions of the wizard carry this caption.
inline constexpr char k_rollout_caption[] = "Vellumark";
inline constexpr char k_wizard_caption[] = "Vellumark Deployment Wizard";
// The help of the pages.
inline constexpr char k_rollout_help_file[] = "VELLUMARK.CHM";

// The address the tutorial buttons open: this machine setting, else the default.
inline constexpr char k_tutorial_address_value[] = "DeploymentTutorialAddress";
inline constexpr char k_tutorial_address_default[] = "https://vellumark.example/tutorials/deployment/";

struct ROLLOUT_SYSTEM {
    // The NT family and administrator rights.
    std::function<bool()> administrator;
    // Any volume open (the driver's drive list is not empty).
    std::function<bool()> volumes_open;
    // Starts a program of the installation without waiting: its system name (e.g. "BRAND")
    // and command line. 0, or an errno value when it could not start.
    std::function<int(const char* system_name, const std::string& command_line)> start_program;
    std::function<void(const std::string& address)> open_address;
    // Starts the notification-area agent again (for the person the tool works for).
    std::function<void()> restart_agent;
    // Closes the help windows.
    std::function<void()> close_help;
    // Opens the help at a context id (0: the contents).
    std::function<void(unsigned context_id)> show_help;
};

// The worker of the progress page: creates the installer from the choices.
std::function<void(S_JOB_CONTEXT*)> rollout_job(C_ROLLOUT_CHOICES* choices);

// The real system: root on the NT family, the driver's drive list, programs from this
// program's folder, the browser and the HTML help beside the programs.
ROLLOUT_SYSTEM real_rollout_system();

class C_ROLLOUT_STATE {
public:
    C_ROLLOUT_STATE(C_ROLLOUT_CHOICES* choices, ROLLOUT_SYSTEM system) : choices(choices), system(std::move(system)) {}

    C_ROLLOUT_CHOICES* choices;
    ROLLOUT_SYSTEM system;
    // The worker of the progress page.
    std::function<void(S_JOB_CONTEXT*)> job;
    // The pause between the worker's reports (tests make it instant); null sleeps.
    std::function<void(int)> job_sleep;
    // How long "Installer created." stays before the final page.
    int final_page_delay_ms = 2000;

    // Reset whenever the source file name is edited.
    bool source_password_entered = false;
    bool help_opened = false;

    void open_help(unsigned context_id);
};
