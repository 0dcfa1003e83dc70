// A program that loads libvmkcore.so at run time, as a script's foreign-function loader
// does, starts the weak-password dictionary and never calls UnInitDictionary: the
// library's unload (at exit, or an explicit dlclose) must let the dictionary go exactly
// once. Exit 0; a failure says why on standard error.
//
//   library_unload_child LIBRARY FOLDER at-once|loaded|closed
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LIBRARY FOLDER at-once|loaded|closed\n", argv[0]);
        return 2;
    }
    const char* mode = argv[3];
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    // The engine's own names, as a script's loader finds them.
    auto init = reinterpret_cast<void (*)(const char*)>(dlsym(library, "_Z14InitDictionaryPKc"));
    auto wait = reinterpret_cast<bool (*)(unsigned)>(dlsym(library, "_Z19wait_for_dictionaryj"));
    if (init == nullptr || wait == nullptr) {
        std::fprintf(stderr, "the library exports no dictionary: %s\n", dlerror());
        return 1;
    }
    init(argv[2]);
    // At once: the loader thread is still waiting to start reading. Loaded: the file
    // image is in memory.
    if (std::strcmp(mode, "at-once") != 0 && !wait(120000)) {
        std::fprintf(stderr, "the dictionary in %s did not load\n", argv[2]);
        return 1;
    }
    if (std::strcmp(mode, "closed") == 0 && dlclose(library) != 0) {
        std::fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    return 0;
}
