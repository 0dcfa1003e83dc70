/*
 * Turns a command line into a resize job and carries that job out on the volume file. A run
 * without a window goes through parse_resize_job, check_resize_size, ask_missing_resize_password
 * and resize_step in that order. The wizard calls resize_authenticate earlier, which leaves an
 * unlocked header in the job for resize_step to use; when there is none, resize_step authenticates
 * by itself. The header is dropped at the end of the step whatever the outcome, so another attempt
 * unlocks the volume again. The outcome travels in job.result, with more exact words in
 * job.failure_text when there are some.
 */
#include "utilities/vmkresize/resize_job.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>

#include "engine/common/command_line.h"
#include "engine/common/keywords.h"
#include "engine/common/settings.h"
#include "engine/devices/security_device.h"
#include "engine/common/stamp.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "platform/files/host_fs.h"
#include "platform/files/os_files.h"
#include "platform/processes/process_heap.h"
#include "ui/common_ui.h"

namespace {

// clear() alone only sets the length to zero and leaves the characters in the buffer, so they are
// overwritten first, with a call the compiler does not drop.
void wipe_text(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Keywords that end in an int field of the job. Those that carry text or a size are read one by
// one in parse_resize_job.
constexpr KEYWORD_FLAG<S_RESIZE_JOB> k_flags[] = {
    {"SOUND", 5, &S_RESIZE_JOB::sound},   {"SILENT", 6, &S_RESIZE_JOB::silent},
    {"GO", 2, &S_RESIZE_JOB::go},         {"FINISH", 6, &S_RESIZE_JOB::finish},
    {"SHELL", 5, &S_RESIZE_JOB::shell},   {"QUICKEXPAND", 1, &S_RESIZE_JOB::quick},
};

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Constructor and destructor are defined here, not in the header, because unique_ptr needs the
// complete C_HEADER, which resize_job.h only declares.
S_RESIZE_JOB::S_RESIZE_JOB() = default;
S_RESIZE_JOB::~S_RESIZE_JOB() { clear(); }

// May run more than once: the pointer is set to null after the release, so the destructor does not
// give back the same reference again.
void S_RESIZE_JOB::clear() {
    wipe_text(password);
    header.reset();
    if (device) {
        device->release();
        device = nullptr;
    }
}

// The old password is wiped before the assignment, which might otherwise free its buffer with the
// characters still in it. text must not be the job's own password, as it would be emptied before
// the copy.
void S_RESIZE_JOB::set_password(const std::string& text) {
    wipe_text(password);
    password = text;
}

bool S_RESIZE_JOB::unattended() const {
    return silent != 0;
}

bool parse_resize_size(const std::string& text, uint64_t* kb) {
    std::string word = upper(text);
    // A text of blanks alone is handled too: the first erase removes everything, and the second
    // gets npos + 1, which is 0, and erases nothing more. " max " becomes "MAX".
    word.erase(0, word.find_first_not_of(" \t"));
    word.erase(word.find_last_not_of(" \t") + 1);
    if (word == "MAX") {
        *kb = RESIZE_SIZE_MAX;
        return true;
    }
    return read_size_word(text, kb);
}

void parse_resize_job(const std::string& raw, S_RESIZE_JOB* job) {
    KEYWORD_LINE line(raw, RESIZE_PROGRAM);
    line.set_flags(k_flags, job);
    if (const std::string* volume = line.value_of("EXPANDVOLUME", 1); volume && !volume->empty())
        job->volume_file = os_fully_pathed(*volume);
    if (const std::string* password = line.value_of("PASSWORD", 1)) job->set_password(*password);
    if (const std::string* size = line.value_of("SIZE", 1)) {
        // A value that cannot be read still counts as given. Its text is kept so that
        // check_resize_size can quote it later; nothing is reported here.
        job->size_given = true;
        job->new_size_kb = 0;
        job->size_unreadable = !parse_resize_size(*size, &job->new_size_kb);
        if (job->size_unreadable) job->size_word = *size;
    }
}

VOLUME_ERROR ask_missing_resize_password(S_RESIZE_JOB& job) {
    // Without a volume there is nothing to name in the question, so the run goes on and fails in
    // the step instead.
    if (job.silent || job.volume_file.empty() || !job.password.empty()) return VE_SUCCESS;
    C_UI::set(nullptr, nullptr, RESIZE_CAPTION);
    std::string text;
    const std::string prompt = "Password of " + job.volume_file;
    const int end = ask_password_text(prompt.c_str(), job.volume_file, false, &text);
    if (end == PROMPT_ENTERED) job.set_password(text);
    wipe_text(text);
    C_UI::clear();
    // Nothing to ask with is the step's own "password missing".
    if (end == PROMPT_ENTERED || end == PROMPT_SILENT) return VE_SUCCESS;
    // Any other end of the prompt is passed on as the result code and stops the run before the
    // volume is opened.
    return static_cast<VOLUME_ERROR>(job.result = end);
}

VOLUME_ERROR resize_authenticate(S_RESIZE_JOB& job, void* owner) {
    C_UI::set(nullptr, owner, RESIZE_CAPTION);
    C_UI::silent(job.silent);
    job.header.reset();
    // The header is built in a local and moved into the job only after opening, unlocking and
    // reading the sizes have all succeeded. A non-null job.header therefore means a volume ready
    // to resize.
    auto header = std::make_unique<C_HEADER>();
    VOLUME_ERROR result = header->open(job.volume_file.c_str(), 0);
    if (result == VE_SUCCESS)
        result = header->decrypt_by_password(nullptr, job.password.empty() ? nullptr : job.password.c_str());
    uint64_t current = 0, minimum = 0, maximum = 0;
    if (result == VE_SUCCESS) result = header->get_resize_specs(&current, &minimum, &maximum);
    if (result == VE_SUCCESS) {
        job.current_kb = static_cast<uint32_t>(std::min<uint64_t>(current / 1024, UINT32_MAX));
        // The minimum is rounded up and the maximum down, so a whole number of KB between them
        // stays within the byte limits. A minimum of 1025 bytes gives (1025 + 1023) / 1024 = 2 KB,
        // where plain division would give 1.
        job.minimum_kb = static_cast<uint32_t>(std::min<uint64_t>((minimum + 1023) / 1024, UINT32_MAX));
        job.maximum_kb = static_cast<uint32_t>(std::min<uint64_t>(maximum / 1024, UINT32_MAX));
        job.host_compressed = 0;  // no host here compresses volume files behind our back
        job.header = std::move(header);
    }
    C_UI::clear();
    return result;
}

void resize_preview(S_RESIZE_JOB& job) {
    // Zeroed first, so that each early return leaves 0 for what could not be read and not the
    // sizes of an earlier volume.
    job.current_kb = job.minimum_kb = job.maximum_kb = 0;
    C_HEADER header;
    if (header.open(job.volume_file.c_str(), 1) != VE_SUCCESS) return;
    uint64_t current = 0, minimum = 0, maximum = 0;
    // Only the current size is asked for here; the limits are read after the password has unlocked
    // the header.
    if (header.get_resize_specs(&current, nullptr, nullptr) != VE_SUCCESS) return;
    job.current_kb = static_cast<uint32_t>(std::min<uint64_t>(current / 1024, UINT32_MAX));
    // Only a look ahead: nothing may ask anything here.
    const int was_silent = C_UI::silent();
    C_UI::silent(1);
    const bool unlocked = !job.password.empty() &&
                          header.decrypt_by_password(nullptr, job.password.c_str()) == VE_SUCCESS &&
                          header.get_resize_specs(&current, &minimum, &maximum) == VE_SUCCESS;
    C_UI::silent(was_silent);
    if (!unlocked) return;
    job.minimum_kb = static_cast<uint32_t>(std::min<uint64_t>((minimum + 1023) / 1024, UINT32_MAX));
    job.maximum_kb = static_cast<uint32_t>(std::min<uint64_t>(maximum / 1024, UINT32_MAX));
}

namespace {

std::string limit_text(uint64_t bytes) {
    char text[64];
    display_size_kb(text, sizeof text, static_cast<uint32_t>(std::min<uint64_t>(bytes / 1024, UINT32_MAX)), 0);
    return text;
}

// A size past either end, told with the volume's own limit: the largest size its file
// system was laid out for (176) unless the host lacks the room (173), the smallest its
// files allow (175). The words go to job.failure_text.
VOLUME_ERROR name_size_limit(S_RESIZE_JOB& job, uint64_t asked_kb, VOLUME_ERROR result) {
    uint64_t current = 0, minimum = 0, maximum = 0;
    // Needs the header still open, so resize_step calls this before dropping it. When the limits
    // cannot be read, the engine's result stands without extra words.
    if (job.header->get_resize_specs(&current, &minimum, &maximum) != VE_SUCCESS) return result;
    if (result == VE_SIZE_TOO_SMALL) {
        job.failure_text = "Size is too small. The files on this volume reach " + limit_text(minimum) +
                           " into it, so it cannot shrink below that.";
        return result;
    }
    uint64_t free_bytes = 0;
    if (host_free_bytes(job.volume_file, &free_bytes) != 0) return result;
    // The sum is compared first because the subtraction is unsigned and would wrap. With a current
    // size of 100 MB, 50 MB free and a 1 MB header, room is 149 MB: asking for 200 MB blames the
    // host drive, asking for 120 MB the volume's own limit.
    const uint64_t room = current + free_bytes > job.header->header_size()
                              ? current + free_bytes - job.header->header_size()
                              : 0;
    // The engine refuses past the smaller of the two limits; the host's decides only when
    // it has no room for the size asked.
    if (asked_kb * 1024 > room) {
        job.failure_text = text_on_one_line(error_descrip(VE_SIZE_TOO_LARGE)) +
                           " The host drive has room for this volume to grow to " + limit_text(room) + ".";
        return VE_SIZE_TOO_LARGE;
    }
    job.failure_text = std::string(error_descrip(VE_SIZE_EXCEEDS_LIMIT)) + " This volume was made to grow to " +
                       limit_text(maximum) +
                       " at most. A volume made with a larger size range (vmkmake /expandableto=megabytes) can "
                       "grow further.";
    return VE_SIZE_EXCEEDS_LIMIT;
}

}  // namespace

VOLUME_ERROR check_resize_size(S_RESIZE_JOB& job, bool window) {
    // Emptied at the start of each attempt, so a later failure is not explained with the words of
    // an earlier one.
    job.failure_text.clear();
    if (job.size_unreadable) {
        job.failure_text = "unknown size '" + job.size_word + "'; " + SIZE_WORD_HINT + ", or MAX";
        return static_cast<VOLUME_ERROR>(job.result = VE_SIZE_MISSING);
    }
    // Without a window nobody picks a size: none given is none, not a size of 0 KB.
    if (!job.size_given && !window) return static_cast<VOLUME_ERROR>(job.result = VE_SIZE_MISSING);
    return VE_SUCCESS;
}

VOLUME_ERROR resize_step(S_RESIZE_JOB& job, void* owner, PROGRESS_ROUTINE progress, uintptr_t context) {
    VOLUME_ERROR result = check_resize_size(job, owner != nullptr);
    if (result == VE_SUCCESS && !job.header) result = resize_authenticate(job, owner);
    // Set again because resize_authenticate clears the user interface state before it returns.
    C_UI::set(nullptr, owner, RESIZE_CAPTION);
    C_UI::silent(job.silent);
    if (result == VE_SUCCESS) {
        uint64_t kb = job.new_size_kb;
        // The largest possible size is what the volume can reach, not a number to refuse.
        if (kb == RESIZE_SIZE_MAX) kb = job.maximum_kb;
        // Refused before the multiplication, which keeps kb * 1024 below 2^42 here and in
        // name_size_limit. MAX has already been replaced by maximum_kb, a 32-bit value, and
        // passes.
        if (kb > UINT32_MAX) result = VE_SIZE_UNSUPPORTED;
        else result = job.header->attempt_resize(kb * 1024, job.quick, 1, progress, context);
        if (result == VE_SIZE_TOO_LARGE || result == VE_SIZE_TOO_SMALL) result = name_size_limit(job, kb, result);
    }
    // Closes the volume before the sound and the message, so it is not held open while a message
    // waits for the user.
    job.header.reset();
    job.result = result;
    if (job.sound) play_file(program_directory(), result == VE_SUCCESS ? "VMKES.WAV" : "VMKEF.WAV");
    if (result == VE_SUCCESS && !job.shell) write_defaults(job.volume_file.c_str(), nullptr, nullptr, nullptr);
    C_UI::clear();
    // A cancelled resize gets no message, since the user asked for it.
    if (result != VE_SUCCESS && result != VE_CANCELLED && !job.silent)
        prompter().failure(result, job.failure_text.empty() ? error_descrip(result) : job.failure_text.c_str(),
                           RESIZE_CAPTION, PROMPT_ICON::none);
    return result;
}
