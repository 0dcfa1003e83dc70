// A small program the platform tests start as a real process.
//   args FILE [ARG...]   writes each ARG followed by a zero byte to FILE
//   exit CODE            ends with CODE
//   cwd FILE             writes the current folder to FILE
//   fds FILE             writes the open descriptors (one a line) to FILE
//   stdio FILE           writes where descriptors 0, 1 and 2 lead (one a line) to FILE
//   sleep MS             sleeps, then ends with 0
//   daemon               runs until SIGTERM, then ends with 0
//   stubborn [FILE]      ignores SIGTERM (then creates FILE) and runs until killed
//   crash                dies of SIGKILL
//   private-daemon LOCK [MS]  as a driver daemon: MS after its start holds the lock file
//                        LOCK, only then is not dumpable, and runs until SIGTERM
// Without arguments it runs as "daemon" does.
#include <dirent.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/processes/service_supervisor.h"

int main(int argc, char** argv) {
    const std::string mode = argc < 2 ? "daemon" : argv[1];
    if (mode == "args" && argc >= 3) {
        FILE* f = fopen(argv[2], "wb");
        if (!f) return 101;
        for (int i = 3; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
        fclose(f);
        return 0;
    }
    if (mode == "exit" && argc >= 3) return atoi(argv[2]);
    if (mode == "cwd" && argc >= 3) {
        char buf[4096];
        FILE* f = fopen(argv[2], "wb");
        if (!f || !getcwd(buf, sizeof buf)) return 101;
        fputs(buf, f);
        fclose(f);
        return 0;
    }
    if (mode == "stdio" && argc >= 3) {
        FILE* f = fopen(argv[2], "wb");
        if (!f) return 101;
        for (int fd = 0; fd < 3; ++fd) {
            char link[64], target[4096] = {};
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            if (readlink(link, target, sizeof target - 1) < 0) strcpy(target, "-");
            fprintf(f, "%s\n", target);
        }
        fclose(f);
        return 0;
    }
    if (mode == "fds" && argc >= 3) {
        FILE* f = fopen(argv[2], "wb");
        if (!f) return 101;
        DIR* d = opendir("/proc/self/fd");
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own || atoi(e->d_name) == fileno(f)) continue;
            fprintf(f, "%s\n", e->d_name);
        }
        closedir(d);
        fclose(f);
        return 0;
    }
    if (mode == "sleep" && argc >= 3) {
        usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
        return 0;
    }
    if (mode == "daemon") {
        signal(SIGTERM, [](int) { _exit(0); });
        for (;;) pause();
    }
    if (mode == "stubborn") {
        signal(SIGTERM, SIG_IGN);
        if (argc >= 3) fclose(fopen(argv[2], "w"));
        for (;;) pause();
    }
    if (mode == "private-daemon" && argc >= 3) {
        if (argc >= 4) usleep(static_cast<useconds_t>(atoi(argv[3])) * 1000);
        if (take_program_lock(argv[2]) < 0) return 102;
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        signal(SIGTERM, [](int) { _exit(0); });
        for (;;) pause();
    }
    if (mode == "crash") raise(SIGKILL);
    return 100;
}
