// libvmkcore.so: the volume engine as one shared library for the programs that link it.
// Everything is in the engine's objects; this file gives the library a unit of its own and
// what it does when a process loads and unloads it: read the installation's brand, and
// let it go again.
#include "engine/brand/library_brand.h"
#include "platform/desktop/module_resources.h"

namespace vmk {
extern const char k_library_name[] = "VMKCORE";
}

namespace {

__attribute__((constructor)) void library_attach() {
    load_library_brand(module_file_of(reinterpret_cast<const void*>(&library_attach)));
}

__attribute__((destructor)) void library_detach() { unload_library_brand(); }

}  // namespace
