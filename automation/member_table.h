// The library's type library: both classes with their identifiers and texts, and the
// members of each dual interface in slot order (slot, DISPID, name, how it is called, and
// its argument types).
//
// A signature lists the types of the in-arguments, then '>', then the out-arguments, the
// result last: 's' text, 'i' 32-bit integer, 'b' boolean. "ssb>i" takes three texts and a
// boolean and gives an integer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "automation/com_types.h"

struct MEMBER {
    int slot;
    int32_t dispid;
    const char* name;
    int32_t kind;  // INVOKE_...
    const char* signature;
};

struct CLASS_INFO {
    const char* name;             // coclass
    const char* description;      // "VellumarkUtility Class"
    const char* progid;           // version independent
    const char* versioned_progid;
    GUID clsid;
    const char* interface_name;
    const char* interface_description;
    GUID iid;
    const MEMBER* members;
    size_t member_count;
};

extern const char k_type_library_name[];
extern const char k_type_library_help[];
extern const GUID LIBID_VELLUMARKCOMLib;
constexpr unsigned k_type_library_major = 1;
constexpr unsigned k_type_library_minor = 0;

extern const CLASS_INFO k_utility_class;
extern const CLASS_INFO k_admin_class;
// Both classes, utility first.
extern const CLASS_INFO* const k_classes[2];

const CLASS_INFO* find_class(const GUID& clsid);
// The member of that DISPID called in that way, or null.
const MEMBER* find_member(const CLASS_INFO& cls, int32_t dispid, int32_t kind);
// The DISPID of a name compared without case; -1 when unknown.
int32_t find_dispid(const CLASS_INFO& cls, const char* name);
