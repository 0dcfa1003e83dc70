// What every object of the library shares: its reference count, its class, the call of a
// member through the member table, and the thread's error-info object that failing members
// fill.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "automation/com_types.h"
#include "automation/member_table.h"

// Arguments of one call, already checked against the member's signature: ins in order,
// outs to be filled (the result last).
struct CALL {
    const MEMBER* member = nullptr;
    const VMKCOM_VALUE* in = nullptr;
    VMKCOM_VALUE* out = nullptr;

    std::string text(int index) const;  // a null text reads as empty
    int32_t number(int index) const;
    void set_text(int index, const std::string& value);
    void set_number(int index, int32_t value);
    void set_bool(int index, bool value);
};

class C_AUTOMATION_OBJECT {
public:
    explicit C_AUTOMATION_OBJECT(const CLASS_INFO& cls);
    virtual ~C_AUTOMATION_OBJECT();
    C_AUTOMATION_OBJECT(const C_AUTOMATION_OBJECT&) = delete;
    C_AUTOMATION_OBJECT& operator=(const C_AUTOMATION_OBJECT&) = delete;

    const CLASS_INFO& class_info() const { return class_; }
    uint32_t add_ref();
    // Deletes the object at the last release.
    uint32_t release();
    // S_OK for the class's own interface, S_FALSE for any other.
    HRESULT supports_error_info(const GUID& iid) const;

    // Checks the arguments against the member's signature and runs it.
    HRESULT invoke(int32_t dispid, int32_t kind, const VMKCOM_VALUE* in, int32_t in_count, VMKCOM_VALUE* out,
                   int32_t out_count);

protected:
    virtual HRESULT call(CALL& call) = 0;
    // Sets the thread's error info (source: the class's ProgID) and answers E_FAIL.
    HRESULT fail(const char* description) const;

private:
    const CLASS_INFO& class_;
    std::atomic<uint32_t> references_{1};
};

// The thread's error info; cleared at the start of every call.
struct ERROR_INFO {
    bool set = false;
    std::string description;
    std::string source;
    GUID iid{};
};
ERROR_INFO& thread_error_info();

// A text handed out to a script (malloc'd; freed by VmkComFreeText, which wipes it).
char* new_script_text(const std::string& text);
void free_script_text(char* text);
