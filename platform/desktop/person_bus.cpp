/*
 * Looks up and posts to windows on another person's session bus by running dbus-send as that
 * person. Both public functions only put the message words together; send_as runs the program and
 * reports whether it ended with 0 in time.
 */
#include "platform/desktop/person_bus.h"

#include <vector>

#include "platform/desktop/instance_bus.h"
#include "platform/processes/person.h"
#include "platform/processes/program_runner.h"

namespace {

// The limit holds for one run of dbus-send; person_post makes two, so it can wait twice as long.
constexpr int k_call_limit_ms = 10000;

// dbus-send with the words, run as the person; true when it ended with 0.
bool send_as(const PERSON& person, const std::vector<std::string>& words) {
    if (person.bus_address.empty()) return false;
    const std::string program = find_system_program("dbus-send");
    if (program.empty()) return false;
    std::vector<std::string> args = {"--session"};
    args.insert(args.end(), words.begin(), words.end());
    const std::vector<std::string> env = person_environment(person);
    ProgramRunner runner;
    runner.set_person(&person);
    runner.set_quiet(true);
    if (runner.start(program, args, "/", &env) != 0) return false;
    if (!runner.wait(k_call_limit_ms)) {
        runner.kill();
        return false;
    }
    return runner.exit_code() == 0;
}

}  // namespace

bool person_find_window(const PERSON& person, const std::string& window_class) {
    // GetNameOwner fails for a name no one owns.
    return send_as(person, {"--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetNameOwner", "string:" + InstanceBus::bus_name(window_class)});
}

bool person_post(const PERSON& person, const std::string& window_class, uint32_t message, uint64_t wparam,
                 int64_t lparam) {
    // Without --print-reply dbus-send does not wait for an answer, so it can end with 0 even when
    // no one owns the name. This lookup is what turns a missing window into false.
    if (!person_find_window(person, window_class)) return false;
    return send_as(person, {"--type=method_call", "--dest=" + InstanceBus::bus_name(window_class),
                            InstanceBus::object_path(window_class), InstanceBus::post_method(),
                            "uint32:" + std::to_string(message), "uint64:" + std::to_string(wparam),
                            "int64:" + std::to_string(lparam)});
}
