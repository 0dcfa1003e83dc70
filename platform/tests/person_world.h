// A second person for the tests of what root does through sudo, without touching the
// machine. The outer case runs an inner case of the same test program as root inside a
// private mount namespace, where a copy of /etc/passwd and /etc/group bound over the real
// ones knows the person "vmkperson" (uid and gid 4242, home <dir>/person) and a tmpfs
// private to the namespace holds the person's runtime folder /run/user/4242 with a session
// bus of the person's own. The inner case finds SUDO_UID, SUDO_GID and SUDO_USER naming the
// person, as sudo sets them, and VMK_PERSON_INNER.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/tests/test_util.h"

namespace vmk_test {

constexpr unsigned k_person_uid = 4242;
constexpr char k_person_name[] = "vmkperson";
constexpr char k_person_bus[] = "unix:path=/run/user/4242/bus";

inline bool person_inner() { return std::getenv("VMK_PERSON_INNER") != nullptr; }

// Runs this program's case (a gtest filter) with the person there; the case's verdict is
// checked here. Empty when it ran, else why the machine does not allow it (the caller
// skips).
inline std::string run_person_case(const std::string& filter, const TempDir& dir) {
    if (::geteuid() != 0) return "needs root";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/setpriv", "/usr/bin/dbus-daemon"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    if (run_quietly("unshare --mount --propagation private true") != 0) return "mount namespaces are refused here";
    if (::access("/run/user", F_OK) != 0) return "no /run/user to lay a private folder over";
    ::chmod(dir.path().c_str(), 0755);  // the person reaches their home below it
    static const char k_script[] = R"(set -eu
dir=$1; shift
cp /etc/passwd "$dir/passwd"; echo "vmkperson:x:4242:4242:Vellumark test person:$dir/person:/bin/sh" >> "$dir/passwd"
cp /etc/group "$dir/group"; echo "vmkperson:x:4242:" >> "$dir/group"
mount --bind "$dir/passwd" /etc/passwd
mount --bind "$dir/group" /etc/group
mount -t tmpfs -o mode=0755 vmkperson-run /run/user
install -d -m 0700 -o 4242 -g 4242 /run/user/4242
install -d -m 0755 -o 4242 -g 4242 "$dir/person"
setpriv --reuid=4242 --regid=4242 --clear-groups env -i HOME="$dir/person" PATH=/usr/bin:/bin \
  dbus-daemon --session --address=unix:path=/run/user/4242/bus --nofork --nopidfile >/dev/null 2>&1 &
bus=$!
i=0; while [ ! -S /run/user/4242/bus ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
rc=0
env SUDO_UID=4242 SUDO_GID=4242 SUDO_USER=vmkperson VMK_PERSON_INNER=1 "$@" || rc=$?
kill $bus; wait $bus 2>/dev/null || true
exit $rc
)";
    const std::string script = dir / "person.sh";
    write_file(script, k_script);
    const std::string log = dir / "person.log";
    const std::string command = "unshare --mount --propagation private sh '" + script + "' '" + dir.path() +
                                "' /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=" + filter + " >'" +
                                log + "' 2>&1";
    const int status = std::system(limited_command(command).c_str());
    const std::string said = read_file(log);
    if (command_timed_out(status, "the case " + filter + " as root with the test person")) return {};
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
    return {};
}

}  // namespace vmk_test
