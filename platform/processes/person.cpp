/*
 * Finds out from the environment and the password database whom a root process serves, and carries
 * that identity into child processes. acting_for_person either fills the whole PERSON or leaves it
 * alone, and the functions that take one rely on its fields as they stand. run_as_person switches
 * identity in a forked child, so the calling process stays root.
 */
#include "platform/processes/person.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// A uid written in decimal digits only, as sudo and pkexec write it.
bool parse_uid(const char* text, uint32_t* uid) {
    // Ten digits hold the largest 32-bit number, and even 9999999999 fits the 64-bit value, so the
    // sum cannot overflow before the range check.
    if (!text || !*text || std::strlen(text) > 10) return false;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value >= 0xFFFFFFFFu) return false;  // (uid_t)-1 is no one
    *uid = static_cast<uint32_t>(value);
    return true;
}

// The person's runtime folder and bus, only when the folder is theirs.
void find_session(PERSON* person) {
    const std::string runtime = "/run/user/" + std::to_string(person->uid);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is turned down. Both fields
    // then stay empty, which person_environment takes as a reason to drop the variables.
    if (lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != person->uid) return;
    person->runtime_dir = runtime;
    const std::string bus = runtime + "/bus";
    if (lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == person->uid)
        person->bus_address = "unix:path=" + bus;
}

bool starts_with(const char* entry, const char* name) {
    const size_t n = std::strlen(name);
    // The equals sign must follow at once: HOME matches "HOME=/root" but not "HOMEPAGE=x".
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

}  // namespace

bool acting_for_person(PERSON* person) {
    if (geteuid() != 0) return false;
    uint32_t uid = 0;
    // PKEXEC_UID counts only when SUDO_UID is absent or malformed; a SUDO_UID of 0 parses and ends
    // in false below.
    if (!parse_uid(getenv("SUDO_UID"), &uid) && !parse_uid(getenv("PKEXEC_UID"), &uid)) return false;
    if (uid == 0) return false;

    struct passwd entry {};
    struct passwd* found = nullptr;
    // The strings in entry point into this buffer, so they are copied into p while it lives.
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;

    PERSON p;
    p.uid = uid;
    p.gid = found->pw_gid;
    p.name = found->pw_name ? found->pw_name : "";
    p.home = found->pw_dir ? found->pw_dir : "";
    int count = 64;
    std::vector<gid_t> groups(count);
    // count goes in as the room available and comes back as the number of groups. With 70 groups
    // the first call fails and sets count to 70, and the second fits.
    if (getgrouplist(p.name.c_str(), p.gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (getgrouplist(p.name.c_str(), p.gid, groups.data(), &count) < 0) count = 0;
    }
    for (int i = 0; i < count; ++i) p.groups.push_back(groups[i]);
    if (p.groups.empty()) p.groups.push_back(p.gid);
    find_session(&p);
    if (person) *person = std::move(p);
    return true;
}

std::vector<std::string> person_environment(const PERSON& person) {
    static const char* const k_replaced[] = {
        "HOME", "USER", "LOGNAME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME",
        "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "MAIL", "SUDO_UID", "SUDO_GID",
        "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID",
    };
    std::vector<std::string> env;
    // Old values are left out before the new ones are appended, so that a name does not appear
    // twice with different values.
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        for (const char* name : k_replaced) replaced = replaced || starts_with(*e, name);
        if (!replaced) env.emplace_back(*e);
    }
    env.push_back("HOME=" + person.home);
    env.push_back("USER=" + person.name);
    env.push_back("LOGNAME=" + person.name);
    if (!person.runtime_dir.empty()) env.push_back("XDG_RUNTIME_DIR=" + person.runtime_dir);
    if (!person.bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + person.bus_address);
    return env;
}

std::string person_settings_folder(const PERSON& person) {
    std::string home = person.home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A home of "/" gives "/.config/vellumark", without a doubled slash.
    return (home == "/" ? "" : home) + "/.config/vellumark";
}

int run_as_person(const PERSON& person, const std::function<int()>& work) {
    if (geteuid() != 0) return -1;
    std::vector<gid_t> groups(person.groups.begin(), person.groups.end());
    if (groups.empty()) groups.push_back(person.gid);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The uid goes last, because changing the groups and the gid needs the root rights that
        // setuid gives up.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(person.gid) != 0 || setuid(person.uid) != 0)
            _exit(255);
        if (person.runtime_dir.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", person.runtime_dir.c_str(), 1);
        setenv("HOME", person.home.c_str(), 1);
        // _exit skips the exit handlers and the buffered output copied from the parent, which
        // would otherwise run or be written twice.
        _exit(work() & 0xFF);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // 255 is the child's sign that it could not become the person; an end by a signal gives -1
    // too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

std::string working_home() {
    PERSON person;
    if (acting_for_person(&person)) return person.home;
    const char* home = getenv("HOME");
    // An empty or relative HOME is passed over in favour of the password database.
    if (home && *home == '/') return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}
