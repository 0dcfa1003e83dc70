// A program started by the hand-over tests: takes its launch parameters twice and writes
// what it got to the file named by HANDOVER_OUT, one line per call ("<result>|<text>").
#include <cstdio>
#include <cstdlib>

#include "platform/processes/launch_parameters.h"

int main() {
    const char* out_path = std::getenv("HANDOVER_OUT");
    if (!out_path) return 90;
    std::FILE* out = std::fopen(out_path, "w");
    if (!out) return 91;
    char text[600];
    for (int i = 0; i < 2; ++i) {
        const int result = VMKRunCommandLineParameters(text, sizeof text);
        std::fprintf(out, "%d|%s\n", result, text);
    }
    std::fclose(out);
    const char* code = std::getenv("HANDOVER_EXIT");
    return code ? std::atoi(code) : 0;
}
