// vmkwatch's command line and what a start does with it while another instance may run.
#pragma once

#include <string>

struct S_WATCH_OPTIONS {
    bool run = false;
    bool stop = false;
    bool lockdown = false;
    bool suspend = false;
};

S_WATCH_OPTIONS parse_watch_options(const std::string& line);

enum class WATCH_START {
    post_quit,      // tell the running monitor to end
    post_lockdown,  // ask the running monitor to lock (suspend or as ForceUnmap says)
    post_show,      // bring the running monitor's window up
    nothing,        // a monitor runs already
    exit_quietly,   // STOP without a running monitor
    start,          // become the monitor
};

WATCH_START watch_start_decision(const S_WATCH_OPTIONS& options, bool monitor_running);
