// libvmkcore.so: the volume engine as one shared library for the programs that link it.
// Everything is in the engine's objects; this file only gives the library a unit of its own.
namespace vmk {
extern const char k_library_name[] = "VMKCORE";
}
