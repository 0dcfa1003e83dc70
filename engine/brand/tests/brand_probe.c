/* Loads a libvmkcore.so by path, as a program of its installation would, and prints what
   the library says about its brand: "branded=N|name=TEXT|notice=TEXT". Links nothing of
   ours, so the library read is the one named. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: brand_probe LIBRARY\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "brand_probe: %s\n", dlerror());
        return 1;
    }
    int (*branded)(void) = (int (*)(void))dlsym(library, "brand_dh_branded");
    const char* (*name)(void) = (const char* (*)(void))dlsym(library, "brand_dh_groupname");
    const char* (*notice)(void) = (const char* (*)(void))dlsym(library, "brand_dh_notice");
    if (!branded || !name || !notice) {
        fprintf(stderr, "brand_probe: exports missing\n");
        return 1;
    }
    const char* n = name();
    const char* t = notice();
    printf("branded=%d|name=%s|notice=%s\n", branded(), n ? n : "(null)", t ? t : "(null)");
    dlclose(library);
    return 0;
}
