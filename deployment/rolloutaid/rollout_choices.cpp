/*
 * Indexes the settings by name as pointers into settings_, so a page's write through number() or
 * text() changes the settings directly, and checks the installed library against the source
 * installer.
 */
#include "deployment/rolloutaid/rollout_choices.h"

#include "platform/processes/program_names.h"

C_ROLLOUT_CHOICES::C_ROLLOUT_CHOICES() {
    settings_.each_number([this](const char* name, uint32_t& value) { numbers_[name] = &value; });
    settings_.each_text([this](const char* name, std::string& value, size_t) { texts_[name] = &value; });
    texts_["InstallPassword"] = &settings_.install_password;
}

// A version text that can't be parsed, or a library whose stamp can't be read, counts as no match.
bool C_ROLLOUT_CHOICES::installed_core_matches_source() const {
    uint32_t high = 0, low = 0;
    if (!parse_dotted_version(settings_.source_version.c_str(), &high, &low)) return false;
    S_FILE_STAMP stamp;
    std::string internal_name;
    const std::string core = settings_.directory + "/" + linux_program_file("VMKCORE");
    return get_file_stamp(core, &stamp, &internal_name) && internal_name == "VMKCORE" && stamp.version_ms == high &&
           stamp.version_ls == low;
}
