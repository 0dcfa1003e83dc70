// What one run of vmkrekey is asked to do, read from the hand-over block or the command
// line, and the change step itself: the profile check, the change, its sound, the
// remembered volume and the message.
#pragma once

#include <functional>
#include <string>

#include "engine/common/result_codes.h"

class C_SECURITY_DEVICE;

constexpr char REKEY_CAPTION[] = "Change Vellumark Password";
constexpr char PRODUCT_CAPTION[] = "Vellumark";
constexpr char REKEY_PROGRAM[] = "vmkrekey";
// Exit code of a new password the password profile refuses.
constexpr int REKEY_PROFILE_REFUSED = 4;
// Tries at the present password at a terminal, as an open gives.
constexpr int REKEY_PASSWORD_TRIES = 3;

struct S_REKEY_JOB {
    C_SECURITY_DEVICE* device = nullptr;  // one reference, released by clear()
    int result = 0;
    std::string volume_file;
    std::string old_password;
    std::string new_password;
    int sound = 1;
    int silent = 0;
    int go = 0;
    int shell = 0;

    S_REKEY_JOB() = default;
    ~S_REKEY_JOB() { clear(); }
    S_REKEY_JOB(const S_REKEY_JOB&) = delete;
    S_REKEY_JOB& operator=(const S_REKEY_JOB&) = delete;
    // Wipes both passwords and gives back the device reference.
    void clear();
    void set_old_password(const std::string& text);
    void set_new_password(const std::string& text);
    // Whether the change runs at once without a window.
    bool unattended() const;
};

// Reads the keywords of the line (raw, before preparation) into the job; CONFIG.INI's
// section for the program fills what the line leaves out. The volume file is made fully
// pathed.
void parse_rekey_job(const std::string& line, S_REKEY_JOB* job);

// For a run without a display: the passwords the line left out, asked for through the
// prompter (the present one, proven against the volume before the new one is asked for
// twice; at a terminal up to three tries). 0 when nothing stops the change.
VOLUME_ERROR ask_missing_rekey_passwords(S_REKEY_JOB& job);

// The change step: the result is also left in job.result. owner is the window messages
// belong to (null for none).
VOLUME_ERROR rekey_change_step(S_REKEY_JOB& job, void* owner);
