// The object behind "VellumarkCOM.VellumarkUtility": read-only views of the virtual-disk
// driver, starting programs, and the password-reset and properties calls of libvmkcore.so,
// which it finds through the machine settings and loads by full path for each call.
#pragma once

#include <string>

#include "automation/automation_object.h"

class C_UTILITY_OBJECT : public C_AUTOMATION_OBJECT {
public:
    C_UTILITY_OBJECT();

protected:
    HRESULT call(CALL& call) override;

private:
    std::string driver_version();
    std::string mapped_drive_letters();
    std::string volume_file_of(const std::string& drive);
    int32_t execute_program(const std::string& app, const std::string& command_line, const std::string& folder,
                            int32_t wait);
    // The four library calls; *result keeps the code reached (1 until the call is made).
    void core_call(CALL& call, int32_t* result);
    bool find_installation();

    std::string directory_;
};
