// stamp_version FILE FILE-VERSION PRODUCT-VERSION: writes the version block into a file's
// resource trailer ("3.04.088" is major 3, minor 4, build 88).
#include <cstdio>
#include <cstring>

#include "platform/desktop/module_resources.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: stamp_version FILE FILE-VERSION PRODUCT-VERSION\n");
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "stamp_version: expected a file and two versions (see --help)\n");
        return 2;
    }
    const int e = set_file_version(argv[1], parse_version_text(argv[2]), parse_version_text(argv[3]));
    if (e) {
        std::fprintf(stderr, "stamp_version: cannot write the version of %s: %s\n", argv[1], std::strerror(e));
        return 1;
    }
    return 0;
}
