// What one run of vmkresize is asked to do, read from the hand-over block or the command
// line, and the resize step itself: authentication, the resize, its sound, the remembered
// volume and the message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/result_codes.h"
#include "engine/volume/format_progress.h"

class C_HEADER;
class C_SECURITY_DEVICE;

constexpr char RESIZE_CAPTION[] = "Resize Vellumark Volume";
constexpr char RESIZE_PROGRAM[] = "vmkresize";
// The new size that stands for the largest possible one.
constexpr uint64_t RESIZE_SIZE_MAX = 0xFFFFFFFFu;

struct S_RESIZE_JOB {
    C_SECURITY_DEVICE* device = nullptr;  // one reference, released by clear()
    int result = 0;
    std::string volume_file;
    std::string password;
    // The new size in KB as asked; RESIZE_SIZE_MAX for MAX. Sizes beyond 32 bits are kept
    // as they are, so the step can refuse them rather than resize to a wrapped size.
    uint64_t new_size_kb = 0;
    bool size_given = false;
    bool size_unreadable = false;
    std::string size_word;     // the SIZE value as written, when it is no size
    std::string failure_text;  // the last failure in words, when the result's text says too little
    int quick = 0;
    std::unique_ptr<C_HEADER> header;  // opened read-write and unlocked, or none
    uint32_t current_kb = 0, minimum_kb = 0, maximum_kb = 0;
    int host_compressed = 0;
    int sound = 1;
    int silent = 0;
    int go = 0;
    int finish = 0;
    int shell = 0;

    S_RESIZE_JOB();
    ~S_RESIZE_JOB();
    S_RESIZE_JOB(const S_RESIZE_JOB&) = delete;
    S_RESIZE_JOB& operator=(const S_RESIZE_JOB&) = delete;
    // Wipes the password, closes the header and gives back the device reference.
    void clear();
    void set_password(const std::string& text);
    // Whether the resize runs at once without a window.
    bool unattended() const;
};

// The KB a SIZE value asks for: "MAX" (any case) is RESIZE_SIZE_MAX, else a size word
// (KB, or MB or GB behind the number, "1.5GB" too). False for a value that is no size.
bool parse_resize_size(const std::string& text, uint64_t* kb);

// Reads the keywords of the line (raw, before preparation) into the job; CONFIG.INI's
// section for the program fills what the line leaves out. The volume file is made fully
// pathed.
void parse_resize_job(const std::string& line, S_RESIZE_JOB* job);

// Opens the volume read-write, unlocks it and reads its sizes into the job.
// For a run without a display: the password the line left out, asked for through the
// prompter. 0 when nothing stops the resize.
VOLUME_ERROR ask_missing_resize_password(S_RESIZE_JOB& job);

VOLUME_ERROR resize_authenticate(S_RESIZE_JOB& job, void* owner);

// The sizes of the job's volume without holding it: read-only, unlocked with the job's
// password when it opens the volume (current, minimum and maximum), else the current
// size alone (0 when even that cannot be read).
void resize_preview(S_RESIZE_JOB& job);

// The size asked for, before anything is asked or opened: VE_SIZE_MISSING (with the words
// in job.failure_text) for a value that is no size, or for none in a run without a window.
VOLUME_ERROR check_resize_size(S_RESIZE_JOB& job, bool window);

// The resize step: the result is also left in job.result. owner is the window messages
// belong to (null for none); progress, when given, hears how the growth goes.
VOLUME_ERROR resize_step(S_RESIZE_JOB& job, void* owner, PROGRESS_ROUTINE progress = nullptr,
                         uintptr_t context = 0);
