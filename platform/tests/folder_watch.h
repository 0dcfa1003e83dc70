// Ends what a test started from its own folder when the test program is killed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace vmk_test {

// What a test started from its own folder ends with it, also when the test program is
// killed (a time limit kills the test's process tree, and no destructor runs): a watcher
// outside that tree, in a session of its own, waits for this object to say the test has
// cleaned up after itself. When the test program ends without saying so, the watcher ends
// what runs from the folder (a driver daemon unmounts its drives on SIGTERM), lets go of
// what is still mounted below it and removes it. A daemon is no child of the test, so
// nothing of the test's own can reach it once the test is gone.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& folder) {
        if (folder.size() < 6 || folder[0] != '/') return;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        // The program files' paths, or where /proc/<pid>/exe cannot be read (a non-dumpable
        // process of someone else), their first word; deleted ones too.
        static const char script[] = R"(
top=$1
( read -r word <&3 && [ "$word" = done ] && exit 0
  below() {
    for p in /proc/[0-9]*; do
      exe=$(readlink "$p/exe" 2>/dev/null) || exe=$(tr '\000' '\n' < "$p/cmdline" 2>/dev/null | head -n 1)
      case "$exe" in "$top"/*) echo "${p#/proc/}" ;; esac
    done
  }
  for round in 1 2 3; do
    pids=$(below)
    [ -n "$pids" ] || break
    kill -TERM $pids 2>/dev/null
    for _ in $(seq 300); do
      left=$(for pid in $pids; do kill -0 "$pid" 2>/dev/null && echo "$pid"; done)
      [ -n "$left" ] || break
      sleep 0.1
    done
    [ -z "$left" ] || kill -KILL $left 2>/dev/null
  done
  awk -v top="$top/" 'index($2, top) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do
    m=$(printf '%b' "$m")
    fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  awk -v top="$top/" 'index($2, top) == 1 { found = 1 } END { exit !found }' /proc/mounts ||
    rm -rf --one-file-system -- "$top"
) >/dev/null 2>&1 &
)";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[0], 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const char* argv[] = {"/bin/sh", "-c", script, "sh", folder.c_str(), nullptr};
        pid_t shell = -1;
        const int rc = ::posix_spawn(&shell, argv[0], &actions, &attributes, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(ends[0]);
        if (rc != 0) {
            ::close(ends[1]);
            return;
        }
        // The shell leaves the watcher running on its own and ends at once.
        ::waitpid(shell, nullptr, 0);
        end_ = ends[1];
    }
    // Called once the test has ended what it started; the watcher then ends too.
    ~FolderWatch() {
        if (end_ < 0) return;
        [[maybe_unused]] const ssize_t n = ::write(end_, "done\n", 5);
        ::close(end_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

private:
    int end_ = -1;
};

}  // namespace vmk_test
