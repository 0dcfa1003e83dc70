#include "deployment/rolloutaid/rollout_choices.h"

#include <cstdio>
#include <cstring>

#include "branding/installation.h"
#include "platform/desktop/module_resources.h"
#include "platform/processes/program_names.h"

C_ROLLOUT_CHOICES::C_ROLLOUT_CHOICES() {
    for (const char* name : {"InstallGroupManual", "InstallGroupDesktopIcons", "ActivateMonitor", "ActivateVMKAGENT",
                             "EnableSmartcard", "LaunchExplorer", "PlaySounds", "AllowEditDir", "AllowEditMenu",
                             "CustomConfigINI", "Encryption2F256", "EncryptionDES", "EncryptionBF448",
                             "EncryptionTDES168", "EncryptionAES128", "EncryptionAES256"})
        numbers_[name] = 1;
    numbers_["VolumeMinPassword"] = 1;
    numbers_["VolumeMaxPassword"] = 255;
    numbers_["SmartcardPasswordMinLength"] = 6;
    texts_["VolumeDefaultEncryption"] = "2F256";
    texts_["GlobalPasswordHelp"] = "Describe your password requirements for users.";
    C_INSTALLATION installation;
    installed_ = installation.locate();
    directory_ = installation.directory;
}

C_ROLLOUT_CHOICES::~C_ROLLOUT_CHOICES() = default;

uint32_t& C_ROLLOUT_CHOICES::number(const char* name) { return numbers_[name]; }
std::string& C_ROLLOUT_CHOICES::text(const char* name) { return texts_[name]; }

bool C_ROLLOUT_CHOICES::read_from_setup(const std::string& path) {
    uint32_t api = 0;
    if (!read_rcdata_dword("DEPLOYAPIVER", &api, path.c_str()) || api != 1) return false;
    char version[32] = {};
    source_version_ = copy_rcdata_text("VELLUMARKVERSION", version, sizeof version, path.c_str()) ? version : "";
    source_password_.clear();
    return true;
}

void C_ROLLOUT_CHOICES::stop_all_programs() {
    C_INSTALLATION installation;
    installation.installed = installation.locate();
    installation.stop_all_programs();
}

bool C_ROLLOUT_CHOICES::installed_core_matches_source() const {
    unsigned parts[4];
    char end = 0;
    if (sscanf(source_version_.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &end) != 4)
        return false;
    const uint64_t wanted = (uint64_t{parts[0] & 0xFFFF} << 48) | (uint64_t{parts[1] & 0xFFFF} << 32) |
                            (uint64_t{parts[2] & 0xFFFF} << 16) | (parts[3] & 0xFFFF);
    const std::string core = directory_ + "/" + linux_program_file("VMKCORE");
    return get_file_version(core.c_str()) == wanted;
}
