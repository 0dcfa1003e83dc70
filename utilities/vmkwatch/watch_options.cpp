#include "utilities/vmkwatch/watch_options.h"

#include "engine/common/keywords.h"

S_WATCH_OPTIONS parse_watch_options(const std::string& raw) {
    std::string line = raw;
    prep_for_parse(line);
    S_WATCH_OPTIONS o;
    const auto has = [&](const char* keyword, int min_length) {
        std::optional<std::string> value;
        int flag = 0;
        return parse_token(line.c_str(), keyword, min_length, &value, &flag) != nullptr;
    };
    o.run = has("RUN", 3);
    o.stop = has("STOP", 4);
    o.lockdown = has("LOCKDOWN", 4);
    o.suspend = has("SUSPEND", 7);
    // "/WINDOW=" names the caller's window for placing ours; windows of other programs
    // cannot be looked at here, so it is accepted and left unused.
    return o;
}

WATCH_START watch_start_decision(const S_WATCH_OPTIONS& o, bool running) {
    if (o.stop) return running ? WATCH_START::post_quit : WATCH_START::exit_quietly;
    if (o.lockdown || o.suspend) return running ? WATCH_START::post_lockdown : WATCH_START::start;
    if (running) return o.run ? WATCH_START::nothing : WATCH_START::post_show;
    return WATCH_START::start;
}
