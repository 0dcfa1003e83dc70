// The C entry points scripts call: create an object by ProgID through the classes root,
// look up members, call them with tagged values, read the thread's error info, release
// objects, and free (wiping) the texts the library hands out.
#pragma once

#include <cstdint>

#include "automation/com_types.h"

#define VMKCOM_EXPORT __attribute__((visibility("default")))

extern "C" {
VMKCOM_EXPORT HRESULT VmkComCreateObject(const char* progid, void** object);
// Releases an object, or a class object that DllGetClassObject handed out.
VMKCOM_EXPORT uint32_t VmkComRelease(void* object);
// The DISPID of a member name (without case); DISP_E_UNKNOWNNAME when there is none.
VMKCOM_EXPORT HRESULT VmkComGetIDOfName(void* object, const char* name, int32_t* dispid);
// Entry index of the member table: its name, DISPID, kind (INVOKE_...) and signature.
// The texts are the library's own and live as long as it is loaded.
VMKCOM_EXPORT int32_t VmkComMemberCount(void* object);
VMKCOM_EXPORT HRESULT VmkComMember(void* object, int32_t index, const char** name, int32_t* dispid, int32_t* kind,
                                   const char** signature);
// Calls a member. out gets the out-arguments and the result last; its texts are freed with
// VmkComFreeText. On failure every out value is empty.
VMKCOM_EXPORT HRESULT VmkComInvoke(void* object, int32_t dispid, int32_t kind, const VMKCOM_VALUE* in,
                                   int32_t in_count, VMKCOM_VALUE* out, int32_t out_count);
// S_OK or S_FALSE as the object's ISupportErrorInfo answers for the interface.
VMKCOM_EXPORT HRESULT VmkComSupportsErrorInfo(void* object, const GUID* iid);
// The error info of the last failed call of this thread: S_FALSE when there is none.
// Both texts are freed with VmkComFreeText.
VMKCOM_EXPORT HRESULT VmkComGetErrorInfo(char** description, char** source);
VMKCOM_EXPORT void VmkComFreeText(char* text);
}
