// C_DEPLOY_SETTINGS: the deployment wizard's state. Every choice made on its pages and every
// value the installer customiser writes into a new setup package: built-in defaults, then
// the administrator's last choices (user settings under k_rolloutaid_key; run through sudo
// or pkexec, the settings of the person who started it), then what the chosen source
// package carries. The choices are written back at destruction once a
// package has been made (save_settings).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "branding/installation.h"
#include "deployment/deploy_info.h"
#include "engine/brand/brand_file.h"

inline constexpr char k_rolloutaid_key[] = "Software\\Morvane\\Vellumark16\\RolloutAid";

// Byte limits of the texts, with their zero.
constexpr size_t k_deploy_path_size = 260;
constexpr size_t k_deploy_encryption_tag_size = 50;
constexpr size_t k_deploy_password_help_size = 500;
constexpr size_t k_source_version_size = 32;
constexpr size_t k_source_password_size = 128;

// The type number of Twofish 256, the default method.
constexpr uint32_t k_default_encryption_type = 20;

class C_DEPLOY_SETTINGS : public C_INSTALLATION {
public:
    // Defaults (a default path only when its file exists), then the saved choices. Never
    // fails: what is missing keeps its default.
    C_DEPLOY_SETTINGS();
    // Writes every choice back when save_settings is set; the passwords are wiped.
    ~C_DEPLOY_SETTINGS() override;
    C_DEPLOY_SETTINGS(const C_DEPLOY_SETTINGS&) = delete;
    C_DEPLOY_SETTINGS& operator=(const C_DEPLOY_SETTINGS&) = delete;

    // Reads the source package's resources (never runs it). False when the file has no
    // readable resources or its DEPLOYAPIVER is missing or not 1.
    bool read_from_setup(const std::string& path);

    // Writes every value (the key is made when missing); the installer password sealed for
    // the user. Run as root for a person (sudo, pkexec), into that person's settings, as
    // them. 0 or an errno value; nothing is written on failure.
    int save() const;

    // Each saved value with its name: numbers, then texts with their byte size (the zero
    // included). The installer password is not among them: it is kept apart, sealed.
    void each_number(const std::function<void(const char* name, uint32_t& value)>& f);
    void each_text(const std::function<void(const char* name, std::string& value, size_t size)>& f);

    // The option words also travel in the package's DEPLOYINFO.
    S_DEPLOYINFO deploy_info;

    std::string infile, outfile, window_caption;
    std::string default_dir, default_menu, create_volume_parameters;
    uint32_t custom_vmkcore_lib = 0;
    std::string vmkcore_lib_file;
    uint32_t include_navigator = 0;
    std::string navigator_file;
    uint32_t custom_config_ini = 1;  // 0 none, 1 built from the policy pages, 2 a chosen file
    std::string config_ini_file;
    uint32_t custom_welcome = 0;
    std::string welcome_file;
    uint32_t custom_password_dll = 0;
    std::string password_dll_file;
    uint32_t require_install_password = 0;
    std::string install_password;
    uint32_t volume_min_password = 1;
    uint32_t volume_max_password = 255;
    uint32_t password_min_digits = 0;
    uint32_t password_min_symbols = 0;
    uint32_t password_min_uppercase = 0;
    uint32_t password_min_lowercase = 0;
    uint32_t smartcard_password_min_length = 6;
    uint32_t encryption_2f256 = 1;
    uint32_t encryption_des = 1;
    uint32_t encryption_bf448 = 1;
    uint32_t encryption_tdes168 = 1;
    uint32_t encryption_aes128 = 1;
    uint32_t encryption_aes256 = 1;
    uint32_t encryption_none = 0;
    uint32_t force_default_volume_directory = 0;
    std::string volume_default_encryption = "2F256";
    std::string volume_directory;  // "~/Vellumark": each person's own, wherever their home is
    std::string global_password_help = "Describe your password requirements for users.";

    // What the source package carried, as it was.
    std::string source_caption, source_menu, source_directory, source_create_volume;
    std::string source_version;   // at most 31 bytes
    std::string source_password;  // at most 127 bytes; empty when it needs none

    uint32_t encryption_type = k_default_encryption_type;  // not saved
    bool save_settings = false;
    bool restart_agent = false;
    C_BRAND_FILE brand;

private:
    // save() in this process, into its own settings.
    int save_here() const;
};

// The default volume folder, "~/Vellumark": it goes into packages as it is, and the programs
// read "~" as the home of whoever runs them.
std::string default_volume_directory();
