// Calls through the member table, reference counting and error info.
#include "automation/automation_object.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "automation/module.h"

// Runs a script's member call: invoke finds the member by DISPID and kind, holds the arguments
// against its signature, and only then passes a CALL to the class's own call override. That
// override reads its inputs and writes its results through the CALL helpers here, and reports a
// failure through fail, which fills the error info of the current thread. Constructor and
// destructor report the object to the module, so it counts as live until its last release.
std::string CALL::text(int index) const {
    const char* t = in[index].text;
    return t ? std::string(t) : std::string();
}

int32_t CALL::number(int index) const { return in[index].number; }

void CALL::set_text(int index, const std::string& value) {
    // Frees what an earlier set left in the slot, so a result may be set twice; this relies on
    // invoke having emptied the slots first.
    free_script_text(out[index].text);
    out[index] = {VT_BSTR, 0, new_script_text(value)};
}

void CALL::set_number(int index, int32_t value) { out[index] = {VT_I4, value, nullptr}; }

void CALL::set_bool(int index, bool value) { out[index] = {VT_BOOL, value ? VARIANT_TRUE : VARIANT_FALSE, nullptr}; }

ERROR_INFO& thread_error_info() {
    static thread_local ERROR_INFO info;
    return info;
}

char* new_script_text(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void free_script_text(char* text) {
    if (!text) return;
    // A plain memset just before free could be optimised away; texts may carry passwords.
    OPENSSL_cleanse(text, std::strlen(text));
    std::free(text);
}

C_AUTOMATION_OBJECT::C_AUTOMATION_OBJECT(const CLASS_INFO& cls) : class_(cls) { module_object_created(this); }

C_AUTOMATION_OBJECT::~C_AUTOMATION_OBJECT() { module_object_destroyed(this); }

uint32_t C_AUTOMATION_OBJECT::add_ref() { return ++references_; }

uint32_t C_AUTOMATION_OBJECT::release() {
    // Kept in a local because the object, and its counter with it, is gone after the delete.
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT C_AUTOMATION_OBJECT::supports_error_info(const GUID& iid) const {
    return iid == class_.iid ? S_OK : S_FALSE;
}

HRESULT C_AUTOMATION_OBJECT::fail(const char* description) const {
    ERROR_INFO& info = thread_error_info();
    info.set = true;
    info.description = description;
    info.source = class_.progid;
    info.iid = IID_NULL;
    return E_FAIL;
}

HRESULT C_AUTOMATION_OBJECT::invoke(int32_t dispid, int32_t kind, const VMKCOM_VALUE* in, int32_t in_count,
                                    VMKCOM_VALUE* out, int32_t out_count) {
    // Cleared before the first check, so a call refused below does not leave an older error to be
    // read as its own.
    thread_error_info() = ERROR_INFO{};
    const MEMBER* member = find_member(class_, dispid, kind);
    if (!member) return DISP_E_MEMBERNOTFOUND;
    const char* split = std::strchr(member->signature, '>');
    // Each signature must contain '>'. For "s>ssi" the split is at 1, giving one input and three
    // outputs.
    const int32_t ins = static_cast<int32_t>(split - member->signature);
    const int32_t outs = static_cast<int32_t>(std::strlen(split + 1));
    if (in_count != ins || out_count != outs) return DISP_E_BADPARAMCOUNT;
    if ((ins && !in) || (outs && !out)) return E_POINTER;
    for (int32_t i = 0; i < ins; ++i) {
        const char type = member->signature[i];
        const int32_t tag = in[i].type;
        // A boolean keeps its exact value: only the automation true (-1) counts as true
        // where a member asks for exactly that.
        const bool fits = (type == 's' && tag == VT_BSTR) || (type == 'i' && tag == VT_I4) ||
                          (type == 'b' && (tag == VT_BOOL || tag == VT_I4));
        if (!fits) return DISP_E_TYPEMISMATCH;
    }
    // The caller's slots may hold garbage, which set_text would otherwise pass to free.
    for (int32_t i = 0; i < outs; ++i) out[i] = {VT_EMPTY, 0, nullptr};
    CALL c{member, in, out};
    const HRESULT hr = call(c);
    // Only negative codes are failures, so S_FALSE keeps its results; a failed call hands out no
    // half-filled outputs.
    if (hr < 0) {
        for (int32_t i = 0; i < outs; ++i) {
            free_script_text(out[i].text);
            out[i] = {VT_EMPTY, 0, nullptr};
        }
    }
    return hr;
}
