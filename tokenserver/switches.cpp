/*
 * Joins the arguments into one line and looks for a switch that reaches to the line's end. Both
 * public functions share that search and so agree on the result; one only returns it, the other
 * also reports ignored text on standard error.
 */
#include "tokenserver/switches.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "platform/settings/ascii_case.h"

namespace {

std::string line_of(int argc, char** argv) {
    // Starts at 1 to leave out the program name. After joining, one argument "x /Stop" and two
    // arguments "x" and "/Stop" look the same.
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    return line;
}

// Where the switch starts on the line (at its mark), or npos.
size_t switch_at(const std::string& line, SWITCH* which) {
    const std::pair<const char*, SWITCH> names[] = {
        {"Stop", SWITCH::stop},
        {"UnregServer", SWITCH::unregister},
        {"RegServer", SWITCH::reg},
        {"Service", SWITCH::service},
    };
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '-' && line[i] != '/') continue;
        // The whole rest is compared, not a prefix. For "--Stop" the first mark leaves "-Stop",
        // which matches nothing; the second leaves "Stop", so 1 is returned.
        const std::string_view rest = std::string_view(line).substr(i + 1);
        for (const auto& [name, found] : names)
            if (equal_nocase(rest, name)) {
                *which = found;
                return i;
            }
    }
    *which = SWITCH::none;
    return std::string::npos;
}

}  // namespace

SWITCH find_switch(int argc, char** argv) {
    SWITCH which = SWITCH::none;
    switch_at(line_of(argc, argv), &which);
    return which;
}

SWITCH read_switch(int argc, char** argv) {
    const std::string line = line_of(argc, argv);
    SWITCH which = SWITCH::none;
    const size_t at = switch_at(line, &which);
    if (at == std::string::npos) {
        // A start without arguments is normal and prints nothing.
        if (!line.empty())
            std::fprintf(stderr,
                         "vmkcardsrv: unknown switch '%s'; it is ignored (a switch is the last word on the line)\n",
                         line.c_str());
        return which;
    }
    // A word in front of the switch ("x /Stop") counts for nothing.
    std::string before = line.substr(0, at);
    while (!before.empty() && before.back() == ' ') before.pop_back();
    if (!before.empty()) std::fprintf(stderr, "vmkcardsrv: unknown word '%s'; it is ignored\n", before.c_str());
    return which;
}
