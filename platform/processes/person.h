// The person a tool acts for. The administrator tools run as root; started through sudo
// or pkexec they still work for the person who started them: that person's per-user
// daemons refuse root, and that person's folders and session are the ones to change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PERSON {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;  // supplementary groups
    std::string name;
    std::string home;
    std::string runtime_dir;  // the person's XDG_RUNTIME_DIR, empty when there is none
    std::string bus_address;  // the person's session bus, empty when there is none
};

// True when this process runs as root for someone else: SUDO_UID (or else PKEXEC_UID)
// holds a decimal uid other than 0 that the password database knows; *person is then
// filled. False for a process that is not root, whatever those variables say.
bool acting_for_person(PERSON* person);

// The environment for a program started as the person: this one's, with HOME, USER,
// LOGNAME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS made the person's (dropped when
// the person has none) and the XDG folder variables of root's own session dropped, so
// that the program finds the person's defaults.
std::vector<std::string> person_environment(const PERSON& person);

// The folder of the person's own settings hive: <home>/.config/vellumark.
std::string person_settings_folder(const PERSON& person);

// Runs work in a child process that has become the person (groups, gid, uid), with HOME and
// XDG_RUNTIME_DIR the person's (without a runtime folder of their own the variable is
// dropped). The result (0 to 255) is the child's exit code; -1 when the child could not be
// made or could not become the person. Only root can. The child of a program with threads
// must keep to plain system calls and the C++ library, as after any fork.
int run_as_person(const PERSON& person, const std::function<int()>& work);

// The home folder of whoever this process works for: the person's, else $HOME, else the
// password database's entry; empty when none is known.
std::string working_home();
