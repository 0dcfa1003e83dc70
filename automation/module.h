// The library as a module: its live objects and locks, its class objects, its own path,
// and the init and terminate that loading and unloading run.
#pragma once

#include <string>

#include "automation/com_types.h"
#include "automation/member_table.h"

class C_AUTOMATION_OBJECT;

void module_object_created(C_AUTOMATION_OBJECT* object);
void module_object_destroyed(C_AUTOMATION_OBJECT* object);
// True while the object is alive (a script's handle can be checked before use).
bool module_object_alive(C_AUTOMATION_OBJECT* object);
// Live objects plus locks.
long module_lock_count();

// The full path of this library, from the loader.
const std::string& module_path();

// The class object of one class: it makes one object per creation request.
class C_CLASS_OBJECT {
public:
    explicit C_CLASS_OBJECT(const CLASS_INFO& cls) : class_(cls) {}
    const CLASS_INFO& class_info() const { return class_; }
    // A new object of the class with one reference, or null when out of memory.
    C_AUTOMATION_OBJECT* create_instance() const;
    void add_ref();
    void release();

private:
    const CLASS_INFO& class_;
};

// The class object a handle names, or null.
C_CLASS_OBJECT* module_class_object(void* handle);

extern "C" {
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow();
__attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID* clsid, const GUID* iid, void** object);
__attribute__((visibility("default"))) HRESULT DllRegisterServer();
__attribute__((visibility("default"))) HRESULT DllUnregisterServer();
}
