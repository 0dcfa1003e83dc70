// Device kind 2: volume entries kept as records of the card-reader logon manager, a
// session-bus service outside the system. A record is a list of items, each two UTF-16
// units of length and its units: the entry label, the application, the access value, a
// fixed item, the field count and the four fields as (value, name, flag) triples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/devices/security_device.h"

class C_LOGON_MANAGER;

// Machine settings of the manager: its bus name and the access value every record carries.
inline constexpr char LOGON_MANAGER_KEY[] = "Software\\Morvane\\Vellumark16\\LogonManager";
inline constexpr char LOGON_MANAGER_BUS_VALUE[] = "BusName";
inline constexpr char LOGON_MANAGER_BUS_DEFAULT[] = "SphinxLogonManager.Spx2";
inline constexpr char LOGON_MANAGER_ACCESS_VALUE[] = "AccessValue";
inline constexpr char LOGON_MANAGER_ACCESS_DEFAULT[] = "Wq4Rn7KpLx2J";
// The manager's own title, which names the device once it is installed.
inline constexpr char LOGON_MANAGER_TITLE_KEY[] = "Software\\SphinxLogonManager\\SLMIeAddIn";
inline constexpr char LOGON_MANAGER_TITLE_VALUE[] = "SLMWinTitle";
inline constexpr char LOGON_MANAGER_APPLICATION[] = "vellumark";

// One record item: its length in two units (high byte, low byte) and its units.
std::u16string record_item(const std::u16string& text);
// The record of an entry, as the device sends it.
std::u16string entry_record(const std::string& label, const std::string& access, const std::string& password,
                            const std::string& volume_file, const std::string& description, const std::string& serial);
// The serial texts of a listing, ';' between them.
std::string listing_serials(const std::u16string& listing);
std::u16string utf16_of(const std::string& text);
std::string utf8_of(const std::u16string& text);

class C_SPHINX_DEVICE : public C_SECURITY_DEVICE {
public:
    C_SPHINX_DEVICE();
    ~C_SPHINX_DEVICE() override;

    int detect(int argument) override;
    int read_entry(void* owner, const char* serial) override;
    int write_entry(void* owner) override;
    int delete_entry(void* owner) override;
    int list_entries(void* owner, char** out) override;
    int begin_session(void*) override {
        session_ = 1;
        return 0;
    }
    void end_session() override { session_ = 0; }
    // Its entries are listed and edited on the smart-card sheet like every other kind's.
    int has_options() const override { return 1; }
    int self_test(void* owner) override;
    const char* library_manufacturer() const override { return device_name(); }
    const char* library_file() const override { return "SphinxLogonManager.Spx2"; }
    const char* cryptoki_version() const override { return "n/a"; }
    const char* card_label() const override { return "<Untitled>"; }
    int logo_bitmap_id() const override { return 138; }

    // 0 connected, 1 the manager could not be had, 9 it is older than 3.2.
    int connect(void* owner);
    // Takes the manager's result as the last result, with its message; true when the
    // request is to be sent again.
    bool report_result(int result);
    // Sends the entry's record with the operation ("5" read, "6" write, "3" delete) and
    // reads the record back; the manager's result (-1 when the call did not get through).
    int run_request(const char* operation, void* owner);

    // Tests replace the millisecond clock of the message throttle; null restores it.
    static void set_clock(std::function<uint64_t()> clock);

private:
    void throttled_message(const char* text);
    void read_back(const std::u16string& record);

    std::unique_ptr<C_LOGON_MANAGER> manager_;
    uint64_t last_message_ = 0;
    bool message_shown_ = false;
    int session_ = 0;
};
