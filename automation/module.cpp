// Module state: the object map, the count that DllCanUnloadNow answers from, and the
// class objects. Objects live in the thread that created them; the count alone is shared.
#include "automation/module.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>

#include "automation/admin_object.h"
#include "automation/automation_object.h"
#include "automation/utility_object.h"

namespace {
// Tracks what still uses the library, so that DllCanUnloadNow can tell whether it may go. Objects
// enter the set from their constructor and leave it from their destructor, while references to the
// two static class objects are counted in g_locks. DllGetClassObject picks a class object by
// CLSID, and its create_instance then makes the objects. The mutex guards the set; the lock count
// is atomic and needs none.
std::mutex g_objects_mutex;
// Null before module_init and after module_terminate, so its users test it first; an object
// destroyed late then finds no set to leave.
std::set<C_AUTOMATION_OBJECT*>* g_objects = nullptr;
std::atomic<long> g_locks{0};
std::string* g_path = nullptr;

C_CLASS_OBJECT g_utility_factory(k_utility_class);
C_CLASS_OBJECT g_admin_factory(k_admin_class);

__attribute__((constructor)) void module_init() {
    g_objects = new std::set<C_AUTOMATION_OBJECT*>;
    Dl_info info{};
    // The address of a function in this library makes the loader name this file and not the host
    // program.
    g_path = new std::string(dladdr(reinterpret_cast<void*>(&module_init), &info) && info.dli_fname
                                 ? info.dli_fname
                                 : "");
    if (!g_path->empty()) {
        // Resolves links and relative parts; if that fails, the loader's own name stays.
        char* full = realpath(g_path->c_str(), nullptr);
        if (full) {
            *g_path = full;
            free(full);
        }
    }
}

__attribute__((destructor)) void module_terminate() {
    std::lock_guard<std::mutex> lock(g_objects_mutex);
    delete g_objects;
    g_objects = nullptr;
    delete g_path;
    g_path = nullptr;
}
}  // namespace

void module_object_created(C_AUTOMATION_OBJECT* object) {
    std::lock_guard<std::mutex> lock(g_objects_mutex);
    if (g_objects) g_objects->insert(object);
}

void module_object_destroyed(C_AUTOMATION_OBJECT* object) {
    std::lock_guard<std::mutex> lock(g_objects_mutex);
    if (g_objects) g_objects->erase(object);
}

// Only compares the pointer and never follows it, so a handle to a deleted object can be asked
// about.
bool module_object_alive(C_AUTOMATION_OBJECT* object) {
    std::lock_guard<std::mutex> lock(g_objects_mutex);
    return g_objects && g_objects->count(object) != 0;
}

// Two live objects and one held class object give 3.
long module_lock_count() {
    std::lock_guard<std::mutex> lock(g_objects_mutex);
    return (g_objects ? static_cast<long>(g_objects->size()) : 0) + g_locks.load();
}

const std::string& module_path() {
    static const std::string none;
    return g_path ? *g_path : none;
}

C_AUTOMATION_OBJECT* C_CLASS_OBJECT::create_instance() const {
    // The record's address identifies the class; anything but the utility becomes an admin object.
    if (&class_ == &k_utility_class) return new (std::nothrow) C_UTILITY_OBJECT;
    return new (std::nothrow) C_ADMIN_OBJECT;
}

C_CLASS_OBJECT* module_class_object(void* handle) {
    if (handle == &g_utility_factory) return &g_utility_factory;
    if (handle == &g_admin_factory) return &g_admin_factory;
    return nullptr;
}

// Class objects are static, so these counts keep the library loaded but never delete anything.
void C_CLASS_OBJECT::add_ref() { ++g_locks; }
void C_CLASS_OBJECT::release() { --g_locks; }

extern "C" HRESULT DllCanUnloadNow() { return module_lock_count() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT DllGetClassObject(const GUID* clsid, const GUID* iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!clsid || !iid) return E_INVALIDARG;
    C_CLASS_OBJECT* factory = nullptr;
    if (*clsid == k_utility_class.clsid)
        factory = &g_utility_factory;
    else if (*clsid == k_admin_class.clsid)
        factory = &g_admin_factory;
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    if (!(*iid == IID_IClassFactory) && !(*iid == IID_IUnknown)) return E_NOINTERFACE;
    // The reference belongs to the caller, who must release it before the library can report
    // itself unloadable.
    factory->add_ref();
    *object = factory;
    return S_OK;
}
