// Script entry points over the module and its objects. A handle that is not a live object
// of this library is refused, so a script's mistake cannot reach freed memory.
#include "automation/script_api.h"

#include "automation/automation_object.h"
#include "automation/module.h"
#include "automation/registration.h"

namespace {
// Gives scripts plain C functions over the library's objects, with HRESULTs and out pointers for
// results. Functions that take an object handle first turn it into a pointer here, and null and
// dead handles both come back as nullptr, so callers need one test. Creation goes from ProgID to
// CLSID to class factory to object, and the caller then holds a reference to give back through
// VmkComRelease. The reason for a failed call is fetched separately, from the thread's error info.
C_AUTOMATION_OBJECT* live(void* handle) {
    C_AUTOMATION_OBJECT* object = static_cast<C_AUTOMATION_OBJECT*>(handle);
    return handle && module_object_alive(object) ? object : nullptr;
}
}  // namespace

extern "C" HRESULT VmkComCreateObject(const char* progid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    GUID clsid{};
    const HRESULT found = class_from_progid(progid, &clsid);
    // Codes other than S_OK are passed on unchanged, and the caller's pointer is already null by
    // then.
    if (found != S_OK) return found;
    void* factory_handle = nullptr;
    const HRESULT got = DllGetClassObject(&clsid, &IID_IClassFactory, &factory_handle);
    if (got != S_OK) return got;
    C_CLASS_OBJECT* factory = static_cast<C_CLASS_OBJECT*>(factory_handle);
    C_AUTOMATION_OBJECT* made = factory->create_instance();
    // Released before the null test, so the factory's reference is given back whether or not an
    // object was made.
    factory->release();
    if (!made) return E_OUTOFMEMORY;
    *object = made;
    return S_OK;
}

extern "C" uint32_t VmkComRelease(void* handle) {
    // A class object from DllGetClassObject is released here too.
    if (C_CLASS_OBJECT* factory = module_class_object(handle)) {
        factory->release();
        // The factory's remaining count is not reported, so 0 here does not mean that its last
        // reference went.
        return 0;
    }
    C_AUTOMATION_OBJECT* object = live(handle);
    return object ? object->release() : 0;
}

extern "C" HRESULT VmkComGetIDOfName(void* handle, const char* name, int32_t* dispid) {
    C_AUTOMATION_OBJECT* object = live(handle);
    if (!object || !dispid) return E_POINTER;
    *dispid = find_dispid(object->class_info(), name);
    // A negative number from the lookup means an unknown name; it is stored in *dispid as well as
    // reported.
    return *dispid < 0 ? DISP_E_UNKNOWNNAME : S_OK;
}

extern "C" int32_t VmkComMemberCount(void* handle) {
    C_AUTOMATION_OBJECT* object = live(handle);
    return object ? static_cast<int32_t>(object->class_info().member_count) : 0;
}

extern "C" HRESULT VmkComMember(void* handle, int32_t index, const char** name, int32_t* dispid, int32_t* kind,
                                const char** signature) {
    C_AUTOMATION_OBJECT* object = live(handle);
    if (!object || !name || !dispid || !kind || !signature) return E_POINTER;
    const CLASS_INFO& cls = object->class_info();
    // Valid indexes run from 0 to member_count - 1: with 3 members, 2 is accepted and 3 is refused
    // with the out values left unwritten.
    if (index < 0 || static_cast<size_t>(index) >= cls.member_count) return E_INVALIDARG;
    const MEMBER& m = cls.members[index];
    *name = m.name;
    *dispid = m.dispid;
    *kind = m.kind;
    *signature = m.signature;
    return S_OK;
}

extern "C" HRESULT VmkComInvoke(void* handle, int32_t dispid, int32_t kind, const VMKCOM_VALUE* in,
                                int32_t in_count, VMKCOM_VALUE* out, int32_t out_count) {
    C_AUTOMATION_OBJECT* object = live(handle);
    if (!object) return E_POINTER;
    // The caller's reference may be the last one released inside a member; keep it alive.
    object->add_ref();
    const HRESULT hr = object->invoke(dispid, kind, in, in_count, out, out_count);
    // This may be the release that ends the object, so the result is kept in hr and the object is
    // not used afterwards.
    object->release();
    return hr;
}

extern "C" HRESULT VmkComSupportsErrorInfo(void* handle, const GUID* iid) {
    C_AUTOMATION_OBJECT* object = live(handle);
    if (!object || !iid) return E_POINTER;
    return object->supports_error_info(*iid);
}

extern "C" HRESULT VmkComGetErrorInfo(char** description, char** source) {
    if (!description || !source) return E_POINTER;
    *description = *source = nullptr;
    const ERROR_INFO& info = thread_error_info();
    // With nothing recorded, both texts stay null and the caller has nothing to free.
    if (!info.set) return S_FALSE;
    *description = new_script_text(info.description);
    *source = new_script_text(info.source);
    return S_OK;
}

extern "C" void VmkComFreeText(char* text) { free_script_text(text); }
