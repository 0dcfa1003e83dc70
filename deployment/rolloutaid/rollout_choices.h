// The wizard's view of the deployment settings: each page reads and writes its values by
// their setting names, so the pages stay one table each and do not know how the settings
// keep them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/brand/brand_file.h"

class C_ROLLOUT_CHOICES {
public:
    C_ROLLOUT_CHOICES();
    virtual ~C_ROLLOUT_CHOICES();

    // The number or text setting of that name (as the settings key names it).
    uint32_t& number(const char* name);
    std::string& text(const char* name);

    // Reads the source setup program's values; false when it is not one.
    bool read_from_setup(const std::string& path);
    // The source's installer password (empty: it needs none) and product version text.
    const std::string& source_password() const { return source_password_; }
    const std::string& source_version() const { return source_version_; }

    // Where the system is installed; 1 when it is complete there.
    int installed() const { return installed_; }
    const std::string& directory() const { return directory_; }
    // The installed library carries the internal name VMKCORE and the file version the
    // source's product version text names.
    bool installed_core_matches_source() const;
    // Stops every program of the installation (once per process).
    void stop_all_programs();

    C_BRAND_FILE& brand() { return brand_; }
    // The encryption type number of the default method.
    uint32_t encryption_type = 20;
    // Written at exit when set.
    bool save = false;
    // The agent is started again at exit when set.
    bool restart = false;

private:
    std::map<std::string, uint32_t> numbers_;
    std::map<std::string, std::string> texts_;
    std::string source_password_, source_version_, directory_;
    int installed_ = 0;
    C_BRAND_FILE brand_;
};
