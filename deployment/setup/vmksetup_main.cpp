// vmksetup: the setup program of a Vellumark package. It carries everything it installs in
// its own resource trailer and installs it unattended with /silent.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "deployment/setup/setup_install.h"
#include "platform/processes/process_privacy.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: vellumark-setup /silent [/dir=FOLDER] [/menu=NAME]\n"
                 "Installs Vellumark from this package without asking.\n"
                 "  /dir=FOLDER  installation folder (the package's default otherwise)\n"
                 "  /menu=NAME   name of the application-menu group\n"
                 "A package that asks for an installer password reads it from standard input.\n"
                 "Exit codes: 0 installed, 5 wrong installer password (nothing written),\n"
                 "13 damaged package, 29 a file or setting could not be written, 87 bad command\n"
                 "line, 145 the installation folder refused (nothing written); when the first\n"
                 "volume cannot be made, vmkmake's own code.\n");
}

// "/dir=x" or "-dir=x", keyword without case.
bool keyword(const char* arg, const char* name, std::string* value) {
    if (*arg != '/' && *arg != '-') return false;
    const size_t n = std::strlen(name);
    // A match over n characters proves that arg reaches at least to index n, so reading arg[1 + n]
    // afterwards stays inside the string.
    if (strncasecmp(arg + 1, name, n) != 0) return false;
    // A null value asks for a bare switch: "/silent" matches, "/silent=1" does not.
    if (arg[1 + n] == 0 && !value) return true;
    // The character right after the keyword decides, so "/directory=x" is not taken for "dir". In
    // "/DIR=/srv/v" n is 3, the equals sign is at 4 and the value starts at 5.
    if (arg[1 + n] != '=' || !value) return false;
    *value = arg + 2 + n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The installer password and the first volume's password pass through here: none may
    // reach a core file.
    keep_secrets_private();
    SETUP_REQUEST request;
    // On Linux this link leads to the running executable, however it was started, and the
    // package's contents are attached to that same file.
    request.package = "/proc/self/exe";
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Arguments are handled from left to right: help ends the run at once, but an unknown
        // argument before it is refused first.
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h") || !std::strcmp(arg, "/?")) {
            usage(stdout);
            return 0;
        }
        // If /dir or /menu is repeated, the last one wins, since each match overwrites the field.
        if (keyword(arg, "silent", nullptr)) silent = true;
        else if (keyword(arg, "dir", &request.dir) || keyword(arg, "menu", &request.menu)) {
            // taken
        } else {
            // Refusing here, before run_setup is called, means a mistyped option installs nothing.
            std::fprintf(stderr, "vmksetup: unknown argument \"%s\" (see --help) (%d)\n", arg, SETUP_BAD_COMMAND);
            return SETUP_BAD_COMMAND;
        }
    }
    // Tested after the loop, so /silent may stand anywhere on the command line.
    if (!silent) {
        std::fprintf(stderr, "vmksetup: only the unattended install is offered: give /silent (see --help) (%d)\n",
                     SETUP_BAD_COMMAND);
        return SETUP_BAD_COMMAND;
    }
    std::string message;
    // The result of run_setup becomes the exit code unchanged; message is printed only when it is
    // not zero.
    const int rc = run_setup(request, &message);
    if (rc) std::fprintf(stderr, "vmksetup: %s (%d)\n", message.c_str(), rc);
    return rc;
}
