#include "utilities/vmkrekey/rekey_job.h"

#include <openssl/crypto.h>

#include <cstdio>


#include "engine/common/keywords.h"
#include "engine/common/settings.h"
#include "engine/devices/security_device.h"
#include "engine/header/header.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/change_password.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/processes/process_heap.h"
#include "platform/processes/terminal_input.h"
#include "ui/common_ui.h"

namespace {

void wipe_text(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

constexpr KEYWORD_FLAG<S_REKEY_JOB> k_flags[] = {
    {"SOUND", 5, &S_REKEY_JOB::sound},
    {"SILENT", 6, &S_REKEY_JOB::silent},
    {"GO", 2, &S_REKEY_JOB::go},
    {"SHELL", 5, &S_REKEY_JOB::shell},
};

}  // namespace

void S_REKEY_JOB::clear() {
    wipe_text(old_password);
    wipe_text(new_password);
    if (device) {
        device->release();
        device = nullptr;
    }
}

void S_REKEY_JOB::set_old_password(const std::string& text) {
    wipe_text(old_password);
    old_password = text;
}

void S_REKEY_JOB::set_new_password(const std::string& text) {
    wipe_text(new_password);
    new_password = text;
}

bool S_REKEY_JOB::unattended() const {
    return silent || (go && !volume_file.empty() && !old_password.empty() && !new_password.empty());
}

void parse_rekey_job(const std::string& raw, S_REKEY_JOB* job) {
    KEYWORD_LINE line(raw, REKEY_PROGRAM);
    line.set_flags(k_flags, job);
    if (const std::string* volume = line.value_of("CHANGEPASSWORD", 1); volume && !volume->empty())
        job->volume_file = os_fully_pathed(*volume);
    if (const std::string* password = line.value_of("PASSWORD", 1)) job->set_old_password(*password);
    if (const std::string* password = line.value_of("NEWPASSWORD", 1)) job->set_new_password(*password);
}

namespace {

// The present password against the volume's header, read-only: nothing is written and
// nothing recorded. Only a refused password counts; every other answer is the change's
// to give (an expired password is what a change is for).
bool present_password_refused(const S_REKEY_JOB& job) {
    C_HEADER header;
    if (header.open(job.volume_file.c_str(), 1) != VE_SUCCESS) return false;
    return header.decrypt_by_password(nullptr, job.old_password.c_str()) == VE_WRONG_PASSWORD;
}

// The present password, asked for when the line left it out, and proven before anything
// else is asked: a person typing a new password twice must not learn only then that the
// old one was wrong. At a terminal a wrong one is asked for again, as an open asks.
int settle_present_password(S_REKEY_JOB& job) {
    // The volume file's own faults first, with the codes the change gives them, and the
    // repair from the shadow copy offered where the header has changed behind the
    // system's back (an open for writing offers it).
    if (!os_file_exists(job.volume_file.c_str())) return job.result = VE_FILE_NOT_FOUND;
    {
        C_HEADER header;
        if (const VOLUME_ERROR opened = header.open(job.volume_file.c_str(), 0)) return job.result = opened;
    }
    const bool asked = job.old_password.empty();
    const int tries = asked && stdin_is_terminal() ? REKEY_PASSWORD_TRIES : 1;
    std::string text;
    for (int run = 0; run < tries; ++run) {
        if (asked) {
            const std::string prompt = "Present password of " + job.volume_file;
            const int end = ask_password_text(prompt.c_str(), job.volume_file, false, &text);
            if (end != PROMPT_ENTERED) return end;
            job.set_old_password(text);
            wipe_text(text);
        }
        if (!present_password_refused(job)) return PROMPT_ENTERED;
        // Said before the prompt comes back; the last one is the run's failure line.
        prompter().failure(VE_WRONG_PASSWORD, error_descrip(VE_WRONG_PASSWORD), REKEY_CAPTION, PROMPT_ICON::none);
    }
    return job.result = VE_WRONG_PASSWORD;
}

}  // namespace

VOLUME_ERROR ask_missing_rekey_passwords(S_REKEY_JOB& job) {
    if (job.silent || job.volume_file.empty()) return VE_SUCCESS;
    C_UI::set(nullptr, nullptr, REKEY_CAPTION);
    std::string text;
    int end = PROMPT_ENTERED;
    if (job.old_password.empty() || job.new_password.empty()) end = settle_present_password(job);
    if (end == PROMPT_ENTERED && job.new_password.empty()) {
        end = ask_password_text("Enter new password", job.volume_file, true, &text);
        if (end == PROMPT_ENTERED) job.set_new_password(text);
        wipe_text(text);
    }
    C_UI::clear();
    // Nothing to ask with is the step's own "password missing".
    if (end == PROMPT_ENTERED || end == PROMPT_SILENT) return VE_SUCCESS;
    return static_cast<VOLUME_ERROR>(job.result = end);
}

VOLUME_ERROR rekey_change_step(S_REKEY_JOB& job, void* owner) {
    if (!ValidateAgainstPasswordProfile(job.new_password.c_str())) {
        if (!job.silent) prompter().message(GetPasswordProfileHelpString(), PRODUCT_CAPTION, PROMPT_ICON::none);
        return static_cast<VOLUME_ERROR>(job.result = REKEY_PROFILE_REFUSED);
    }
    C_UI::set(nullptr, owner, REKEY_CAPTION);
    C_UI::silent(job.silent);
    // A password not given is missing, not wrong.
    auto given = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    bool disk_warning = false;
    const VOLUME_ERROR result = attempt_change_password(job.volume_file.c_str(), given(job.old_password),
                                                        given(job.new_password), &disk_warning);
    job.result = result;
    // A silent run has no box to show it in; the caller still learns what is in force.
    if (disk_warning && job.silent) std::fprintf(stderr, "vmkrekey: %s\n", NEW_PASSWORD_DISK_WARNING);
    if (job.sound) play_file(program_directory(), result == VE_SUCCESS ? "VMKHS.WAV" : "VMKHF.WAV");
    if (result == VE_SUCCESS && !job.shell) write_defaults(job.volume_file.c_str(), nullptr, nullptr, nullptr);
    C_UI::clear();
    if (result != VE_SUCCESS && result != VE_CANCELLED && !job.silent)
        prompter().failure(result, error_descrip(result), REKEY_CAPTION, PROMPT_ICON::none);
    return result;
}
