#include "utilities/vmkresize/resize_job.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>

#include "engine/common/keywords.h"
#include "engine/common/settings.h"
#include "engine/devices/security_device.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/processes/process_heap.h"
#include "ui/common_ui.h"

namespace {

void wipe_text(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

constexpr KEYWORD_FLAG<S_RESIZE_JOB> k_flags[] = {
    {"SOUND", 5, &S_RESIZE_JOB::sound},   {"SILENT", 6, &S_RESIZE_JOB::silent},
    {"GO", 2, &S_RESIZE_JOB::go},         {"FINISH", 6, &S_RESIZE_JOB::finish},
    {"SHELL", 5, &S_RESIZE_JOB::shell},   {"QUICKEXPAND", 1, &S_RESIZE_JOB::quick},
};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

S_RESIZE_JOB::S_RESIZE_JOB() = default;
S_RESIZE_JOB::~S_RESIZE_JOB() { clear(); }

void S_RESIZE_JOB::clear() {
    wipe_text(password);
    header.reset();
    if (device) {
        device->release();
        device = nullptr;
    }
}

void S_RESIZE_JOB::set_password(const std::string& text) {
    wipe_text(password);
    password = text;
}

bool S_RESIZE_JOB::unattended() const {
    return silent != 0;
}

bool parse_resize_size(const std::string& text, uint64_t* kb) {
    const std::string u = upper(text);
    if (u.find("MAX") != std::string::npos && u.find_first_of("0123456789") == std::string::npos) {
        *kb = RESIZE_SIZE_MAX;
        return true;
    }
    size_t at = 0;
    while (at < u.size() && std::isspace(static_cast<unsigned char>(u[at]))) ++at;
    if (at == u.size() || !std::isdigit(static_cast<unsigned char>(u[at]))) return false;
    uint64_t value = 0;
    for (; at < u.size() && std::isdigit(static_cast<unsigned char>(u[at])); ++at) {
        // Anything beyond 2^43 is far beyond 32-bit KB even before a unit: keep it there.
        value = value > (uint64_t{1} << 43) ? value : value * 10 + static_cast<uint64_t>(u[at] - '0');
    }
    const unsigned shift = u.find("GB") != std::string::npos ? 20 : u.find("MB") != std::string::npos ? 10 : 0;
    *kb = value << shift;
    return true;
}

void parse_resize_job(const std::string& raw, S_RESIZE_JOB* job) {
    KEYWORD_LINE line(raw, RESIZE_PROGRAM);
    line.set_flags(k_flags, job);
    if (const std::string* volume = line.value_of("EXPANDVOLUME", 1); volume && !volume->empty())
        job->volume_file = os_fully_pathed(*volume);
    if (const std::string* password = line.value_of("PASSWORD", 1)) job->set_password(*password);
    if (const std::string* size = line.value_of("SIZE", 1)) {
        job->size_given = true;
        job->size_unreadable = !parse_resize_size(*size, &job->new_size_kb);
        if (job->size_unreadable)
            std::fprintf(stderr, "%s: unknown size '%s'; a size is a number of kilobytes (MB or GB behind it), or MAX\n",
                         RESIZE_PROGRAM, size->c_str());
    }
}

VOLUME_ERROR ask_missing_resize_password(S_RESIZE_JOB& job) {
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
    return static_cast<VOLUME_ERROR>(job.result = end);
}

VOLUME_ERROR resize_authenticate(S_RESIZE_JOB& job, void* owner) {
    C_UI::set(nullptr, owner, RESIZE_CAPTION);
    C_UI::silent(job.silent);
    job.header.reset();
    auto header = std::make_unique<C_HEADER>();
    VOLUME_ERROR result = header->open(job.volume_file.c_str(), 0);
    if (result == VE_SUCCESS)
        result = header->decrypt_by_password(nullptr, job.password.empty() ? nullptr : job.password.c_str());
    uint64_t current = 0, minimum = 0, maximum = 0;
    if (result == VE_SUCCESS) result = header->get_resize_specs(&current, &minimum, &maximum);
    if (result == VE_SUCCESS) {
        job.current_kb = static_cast<uint32_t>(std::min<uint64_t>(current / 1024, UINT32_MAX));
        job.minimum_kb = static_cast<uint32_t>(std::min<uint64_t>((minimum + 1023) / 1024, UINT32_MAX));
        job.maximum_kb = static_cast<uint32_t>(std::min<uint64_t>(maximum / 1024, UINT32_MAX));
        job.host_compressed = 0;  // no host here compresses volume files behind our back
        job.header = std::move(header);
    }
    C_UI::clear();
    return result;
}

void resize_preview(S_RESIZE_JOB& job) {
    job.current_kb = job.minimum_kb = job.maximum_kb = 0;
    C_HEADER header;
    if (header.open(job.volume_file.c_str(), 1) != VE_SUCCESS) return;
    uint64_t current = 0, minimum = 0, maximum = 0;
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

VOLUME_ERROR resize_step(S_RESIZE_JOB& job, void* owner, PROGRESS_ROUTINE progress, uintptr_t context) {
    VOLUME_ERROR result = VE_SUCCESS;
    if (!job.header) result = resize_authenticate(job, owner);
    C_UI::set(nullptr, owner, RESIZE_CAPTION);
    C_UI::silent(job.silent);
    if (result == VE_SUCCESS) {
        uint64_t kb = job.new_size_kb;
        // The largest possible size is what the volume can reach, not a number to refuse.
        if (kb == RESIZE_SIZE_MAX) kb = job.maximum_kb;
        if (job.size_unreadable || kb > UINT32_MAX) result = VE_SIZE_UNSUPPORTED;
        else result = job.header->attempt_resize(kb * 1024, job.quick, 1, progress, context);
    }
    job.header.reset();
    job.result = result;
    if (job.sound) play_file(program_directory(), result == VE_SUCCESS ? "VMKES.WAV" : "VMKEF.WAV");
    if (result == VE_SUCCESS && !job.shell) write_defaults(job.volume_file.c_str(), nullptr, nullptr, nullptr);
    C_UI::clear();
    if (result != VE_SUCCESS && result != VE_CANCELLED && !job.silent)
        prompter().failure(result, error_descrip(result), RESIZE_CAPTION, PROMPT_ICON::none);
    return result;
}
