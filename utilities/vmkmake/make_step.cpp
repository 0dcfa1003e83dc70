#include "utilities/vmkmake/make_step.h"

#include <cstring>

#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/common/settings.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"
#include "platform/desktop/sound.h"

int password_fits_volume(const char* password, const C_NEWVOL_200& volume) {
    if (!password) return 0;
    const size_t length = std::strlen(password);
    if (length < volume.min_length || length > volume.max_length) return 0;
    return ValidateAgainstPasswordProfile(password);
}

VOLUME_ERROR check_create_choices(const S_MAKE_OPTIONS& o) {
    if (!encryption_type_offered(o.new_volume->encryption_type())) return VE_UNSUPPORTED_ENCRYPTION;
    if (o.password && !password_fits_volume(o.password->c_str(), *o.new_volume)) return VE_PASSWORD_INVALID;
    return VE_SUCCESS;
}

namespace {

bool on_system_drive(const std::string& file) {
    const std::string root = canonical_file_name(drives_root()) + "/";
    return canonical_file_name(file).rfind(root, 0) != 0;
}

}  // namespace

void update_primary_volume(const std::string& volume_file) {
    if (!os_file_exists(volume_file.c_str())) return;
    std::string primary;
    read_registry_text(SettingsHive::user, AGENT_KEY, PRIMARY_VALUE, &primary);
    if (!primary.empty() && (os_file_exists(primary.c_str()) || !on_system_drive(primary))) return;
    SettingsStore(SettingsHive::user).write_text(AGENT_KEY, PRIMARY_VALUE, volume_file);
}

VOLUME_ERROR run_create_step(S_MAKE_OPTIONS& o) {
    VOLUME_ERROR result = check_create_choices(o);
    if (result == VE_SUCCESS) {
        const std::string file = o.volume_file.value_or("");
        result = o.new_volume->attempt_create_volume(file.c_str(), o.size_kb,
                                                     o.password ? o.password->c_str() : nullptr);
    }
    if (o.sound) play_wav_file(program_directory() + "/VMKCS.WAV");
    if (result != VE_SUCCESS) {
        if (result != VE_CANCELLED && !o.silent) prompter().failure(result, error_descrip(result), MAKE_CAPTION, PROMPT_ICON::none);
        return result;
    }
    write_defaults(o.volume_file->c_str(), nullptr, nullptr, nullptr);
    update_primary_volume(*o.volume_file);
    return VE_SUCCESS;
}
