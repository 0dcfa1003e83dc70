#include "tokenserver/switches.h"

#include <string>
#include <utility>

#include "platform/settings/ascii_case.h"

SWITCH find_switch(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    const std::pair<const char*, SWITCH> names[] = {
        {"Stop", SWITCH::stop}, {"UnregServer", SWITCH::unregister}, {"RegServer", SWITCH::reg}, {"Service", SWITCH::service}};
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '-' && line[i] != '/') continue;
        const std::string_view rest = std::string_view(line).substr(i + 1);
        for (const auto& [name, which] : names)
            if (equal_nocase(rest, name)) return which;
    }
    return SWITCH::none;
}
