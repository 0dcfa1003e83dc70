#include "utilities/vmkrekey/rekey_job.h"

#include <openssl/crypto.h>

#include <optional>

#include "engine/common/keywords.h"
#include "engine/common/settings.h"
#include "engine/devices/security_device.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/change_password.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/processes/process_heap.h"
#include "ui/common_ui.h"

namespace {

void wipe_text(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

struct KEYWORD_FLAG {
    const char* keyword;
    int min_length;
    int S_REKEY_JOB::*field;
};

constexpr KEYWORD_FLAG k_flags[] = {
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
    std::string line = raw;
    prep_for_parse(line);
    set_ini_section(true, nullptr, nullptr);
    const char* l = line.c_str();
    std::optional<std::string> text;
    int flag = 0;
    auto value_of = [&](const char* keyword, int min_length) {
        text.reset();
        return get_setting(l, keyword, min_length, &text, &flag) && text;
    };
    for (const KEYWORD_FLAG& k : k_flags) get_setting(l, k.keyword, k.min_length, &text, &(job->*k.field));

    if (value_of("CHANGEPASSWORD", 1) && !text->empty()) {
        job->volume_file = os_fully_pathed(*text);
    }
    if (value_of("PASSWORD", 1)) job->set_old_password(*text);
    if (text) wipe_text(*text);
    if (value_of("NEWPASSWORD", 1)) job->set_new_password(*text);
    if (text) wipe_text(*text);
    wipe_text(line);
    set_ini_section(false, nullptr, nullptr);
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
    const VOLUME_ERROR result =
        attempt_change_password(job.volume_file.c_str(), given(job.old_password), given(job.new_password));
    job.result = result;
    if (job.sound) play_file(program_directory(), result == VE_SUCCESS ? "VMKHS.WAV" : "VMKHF.WAV");
    if (result == VE_SUCCESS && !job.shell) write_defaults(job.volume_file.c_str(), nullptr, nullptr, nullptr);
    C_UI::clear();
    if (result != VE_SUCCESS && result != VE_CANCELLED && !job.silent)
        prompter().message(error_descrip(result), REKEY_CAPTION, PROMPT_ICON::none);
    return result;
}
