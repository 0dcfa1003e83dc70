/*
 * Checks the choices, creates the volume, and on success records it in the defaults and perhaps as
 * the primary volume. During creation the volume's progress routine is swapped for one that also
 * watches for stop signals, then put back. A stop signal therefore ends as VE_CANCELLED, which
 * shows no message, while other failures do unless the run is silent.
 */
#include "utilities/vmkmake/make_step.h"

#include <cstring>
#include <filesystem>

#include "engine/header/header_backup.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/common/settings.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"
#include "platform/desktop/sound.h"
#include "platform/processes/cancel_signals.h"

// A null password does not fit. The length is counted in bytes, as on the password page.
int password_fits_volume(const char* password, const C_NEWVOL_200& volume) {
    if (!password) return 0;
    const size_t length = std::strlen(password);
    if (length < volume.min_length || length > volume.max_length) return 0;
    return ValidateAgainstPasswordProfile(password);
}

VOLUME_ERROR check_create_choices(const S_MAKE_OPTIONS& o) {
    if (!encryption_type_offered(o.new_volume->encryption_type())) return VE_UNSUPPORTED_ENCRYPTION;
    // A missing password is let through here; only one that is given is checked.
    if (o.password && !password_fits_volume(o.password->c_str(), *o.new_volume)) return VE_PASSWORD_INVALID;
    return VE_SUCCESS;
}

namespace {

bool on_system_drive(const std::string& file) {
    // The closing slash keeps a sibling directory whose name merely begins like the root from
    // matching.
    const std::string root = canonical_file_name(drives_root()) + "/";
    return canonical_file_name(file).rfind(root, 0) != 0;
}

// The caller's progress routine, with a stop signal counted as its cancel.
struct S_SIGNAL_PROGRESS {
    PROGRESS_ROUTINE routine;
    uintptr_t context;
};

int progress_or_signal(uintptr_t context, int percent, int code) {
    // Asked both before and after the caller's routine, since a signal may arrive while that
    // routine runs. Returning 0 cancels; with no routine the creation goes on.
    if (C_CANCEL_SIGNALS::received()) return 0;
    const auto* caller = reinterpret_cast<const S_SIGNAL_PROGRESS*>(context);
    const int go_on = caller->routine ? caller->routine(caller->context, percent, code) : 1;
    return C_CANCEL_SIGNALS::received() ? 0 : go_on;
}

}  // namespace

void update_primary_volume(const std::string& volume_file) {
    if (!os_file_exists(volume_file.c_str())) return;
    std::string primary;
    read_registry_text(SettingsHive::user, AGENT_KEY, PRIMARY_VALUE, &primary);
    // A recorded primary volume stays if its file exists, or if it is missing but lies under the
    // drives root. It is replaced only when empty or missing from the system drive.
    if (!primary.empty() && (os_file_exists(primary.c_str()) || !on_system_drive(primary))) return;
    SettingsStore(SettingsHive::user).write_text(AGENT_KEY, PRIMARY_VALUE, volume_file);
}

VOLUME_ERROR run_create_step(S_MAKE_OPTIONS& o) {
    VOLUME_ERROR result = check_create_choices(o);
    if (result == VE_SUCCESS) {
        const std::string file = o.volume_file.value_or("");
        // Interrupted, a creation ends as a cancel: the half-made file goes with it.
        C_NEWVOL_200& volume = *o.new_volume;
        // Holds the caller's routine both for forwarding and for restoring. The volume points at
        // this local during the creation, so it must be put back before the function returns.
        S_SIGNAL_PROGRESS caller{volume.progress, volume.context};
        {
            C_CANCEL_SIGNALS signals;
            volume.progress = progress_or_signal;
            volume.context = reinterpret_cast<uintptr_t>(&caller);
            result = volume.attempt_create_volume(file.c_str(), o.size_kb, o.password ? o.password->c_str() : nullptr);
            volume.progress = caller.routine;
            volume.context = caller.context;
            // A signal during the last steps (the final flush reports nothing) still ends
            // the creation as asked: the volume made goes again.
            if (result == VE_SUCCESS && C_CANCEL_SIGNALS::received()) {
                std::error_code ec;
                // The error_code form does not throw, so a failed removal still ends as a cancel.
                std::filesystem::remove(file, ec);
                remove_backup_stream(file);
                result = VE_CANCELLED;
            }
        }
        o.stopped_by_signal = C_CANCEL_SIGNALS::received() != 0;
    }
    // Played after failures and cancels too.
    if (o.sound) play_wav_file(program_directory() + "/VMKCS.WAV");
    if (result != VE_SUCCESS) {
        if (result != VE_CANCELLED && !o.silent) prompter().failure(result, error_descrip(result), MAKE_CAPTION, PROMPT_ICON::none);
        return result;
    }
    write_defaults(o.volume_file->c_str(), nullptr, nullptr, nullptr);
    update_primary_volume(*o.volume_file);
    return VE_SUCCESS;
}
