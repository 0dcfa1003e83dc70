// The card-reader logon manager, a session-bus service outside the system (see
// org.vellumark.LogonManager.xml). Records and listings are UTF-16 code units. Every call
// answers false when it did not get through (no bus, no manager, a malformed answer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class C_LOGON_MANAGER {
public:
    virtual ~C_LOGON_MANAGER() = default;
    virtual bool request(const std::string& application, const std::string& access, const std::string& operation,
                         const std::string& record_name, std::u16string* record, const std::string& option,
                         int32_t* result) = 0;
    virtual bool version(int32_t* major, int32_t* minor) = 0;
    virtual bool list(const std::string& pattern, std::u16string* listing, int32_t* result) = 0;
};

// Whether a manager answers to the bus name (running, or started by the bus on demand).
bool logon_manager_available(const std::string& bus_name);
// The manager behind the bus name; null when it is not there.
std::unique_ptr<C_LOGON_MANAGER> connect_logon_manager(const std::string& bus_name);
