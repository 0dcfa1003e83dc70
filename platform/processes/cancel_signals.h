// Ending a long job as a cancel when the person or the system asks the process to stop.
//
// While a C_CANCEL_SIGNALS lives, SIGINT, SIGTERM and SIGHUP no longer end the process:
// they are noted, and the job polls received() at its progress reports and cancels
// itself, so what it had begun (a half-written file) is cleaned up as after any cancel.
// A signal the process was started to ignore stays ignored. The previous handling comes
// back when the object goes; scopes do not nest.
#pragma once

class C_CANCEL_SIGNALS {
public:
    C_CANCEL_SIGNALS();
    ~C_CANCEL_SIGNALS();
    C_CANCEL_SIGNALS(const C_CANCEL_SIGNALS&) = delete;
    C_CANCEL_SIGNALS& operator=(const C_CANCEL_SIGNALS&) = delete;

    // The signal that arrived since the last scope began, or 0.
    static int received();
};
