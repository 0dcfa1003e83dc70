// The wizard's view of the deployment settings: each page reads and writes its values by
// their setting names, so the pages stay one table each and do not know how the settings
// keep them. The settings are saved when this goes away, once an installer was started.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "deployment/deploy_settings.h"

class C_ROLLOUT_CHOICES {
public:
    C_ROLLOUT_CHOICES();
    C_ROLLOUT_CHOICES(const C_ROLLOUT_CHOICES&) = delete;
    C_ROLLOUT_CHOICES& operator=(const C_ROLLOUT_CHOICES&) = delete;

    // The number or text setting of that name (as the settings key names it); a name the
    // settings do not have is a fault of the page that asks (std::out_of_range).
    uint32_t& number(const char* name) { return *numbers_.at(name); }
    std::string& text(const char* name) { return *texts_.at(name); }

    // Reads the source setup program's values; false when it is not one.
    bool read_from_setup(const std::string& path) { return settings_.read_from_setup(path); }
    // The source's installer password (empty: it needs none) and product version text.
    const std::string& source_password() const { return settings_.source_password; }
    const std::string& source_version() const { return settings_.source_version; }

    // 1 when the system is installed completely.
    int installed() const { return settings_.installed; }
    const std::string& directory() const { return settings_.directory; }
    // The installed library carries the internal name VMKCORE and the file version the
    // source's product version text names.
    bool installed_core_matches_source() const;
    // Stops every program of the installation (once per process).
    void stop_all_programs() { settings_.stop_all_programs(); }

    C_BRAND_FILE& brand() { return settings_.brand; }
    // The encryption type number of the default method.
    uint32_t& encryption_type() { return settings_.encryption_type; }
    // Written at exit when set.
    bool& save() { return settings_.save_settings; }
    // The agent is started again at exit when set.
    bool& restart() { return settings_.restart_agent; }

    C_DEPLOY_SETTINGS& settings() { return settings_; }

private:
    C_DEPLOY_SETTINGS settings_;
    std::map<std::string, uint32_t*> numbers_;
    std::map<std::string, std::string*> texts_;
};
