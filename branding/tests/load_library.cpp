// Loads a shared library the way a program does: 0 when dlopen takes it, else 1 with the
// loader's reason on standard error.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) return 0;
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
}
