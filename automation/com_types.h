// The automation vocabulary the library speaks to scripts: 32-bit status codes, class and
// interface identifiers, and the tagged values that carry arguments and results across the
// C entry points.
#pragma once

#include <cstdint>
#include <string>

typedef int32_t HRESULT;

enum : HRESULT {
    S_OK = 0,
    S_FALSE = 1,
    E_NOTIMPL = static_cast<HRESULT>(0x80004001u),
    E_NOINTERFACE = static_cast<HRESULT>(0x80004002u),
    E_POINTER = static_cast<HRESULT>(0x80004003u),
    E_FAIL = static_cast<HRESULT>(0x80004005u),
    E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu),
    E_INVALIDARG = static_cast<HRESULT>(0x80070057u),
    DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u),
    DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u),
    DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u),
    DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu),
    CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u),
    REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u),
};

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(GUID) == 16);

bool operator==(const GUID& a, const GUID& b);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", either case; false for anything else.
bool parse_guid(const std::string& text, GUID* guid);
// Upper-case braced text.
std::string guid_text(const GUID& guid);

extern const GUID IID_NULL;
extern const GUID IID_IUnknown;
extern const GUID IID_IDispatch;
extern const GUID IID_IClassFactory;

// Value tags as the automation types number them.
enum : int32_t {
    VT_EMPTY = 0,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
};

constexpr int32_t VARIANT_TRUE = -1;
constexpr int32_t VARIANT_FALSE = 0;

extern "C" {
// One argument or result. Texts are UTF-8; a text handed out by the library is freed with
// VmkComFreeText.
struct VMKCOM_VALUE {
    int32_t type;
    int32_t number;  // VT_I4 and VT_BOOL
    char* text;      // VT_BSTR
};
}

// How a member is called.
enum : int32_t {
    INVOKE_METHOD = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
};
