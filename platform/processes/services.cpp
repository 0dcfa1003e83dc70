/*
 * Maps a service name to the path of a program and drives that program through ServiceSupervisor.
 * Lookup goes through service_program, which prefers a definition file over the built-in table;
 * supervisor_for turns the result into a supervisor keyed by the lowercased name. Nothing is
 * cached between calls, so query, start and stop each look the service up anew. A service that is
 * not built in must be created before it can be started.
 */
#include "platform/processes/services.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/atomic_file.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/runtime_dir.h"
#include "platform/processes/service_supervisor.h"

namespace {

struct BUILT_IN_SERVICE {
    const char* name;
    const char* system_program;
};
// The system's own services run the programs of the program-name table.
constexpr BUILT_IN_SERVICE k_built_in_services[] = {
    {"BrnockNT", "BRNOCKNT"},
    {"Brnock95", "BRNOCK95"},
    {"VmkCardSrv", "VMKCARDSRV"},
};

constexpr unsigned k_service_wait_ms = 5000;

// The name becomes part of a file name, so a slash is refused, and refusing a leading dot rules
// out ".." and hidden files. The length is checked after the scan: 64 characters pass, 65 do not.
bool valid_name(const char* name) {
    if (!name || !*name || name[0] == '.' || name[0] == '-') return false;
    size_t n = 0;
    for (const char* p = name; *p; ++p, ++n)
        if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '_' || *p == '-')) return false;
    return n <= 64;
}

std::string lower(const char* name) {
    std::string s = name;
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns 0 or an error code. Even a plain lookup creates the services folder, so EEXIST is the
// normal case after the first call. Lowercasing makes different spellings meet the same file:
// VmkCardSrv and VMKCARDSRV both give services/vmkcardsrv.service.
int definition_file(const char* name, std::string* out) {
    std::string dir;
    int rc = runtime_dir(&dir);
    if (rc) return rc;
    dir += "/services";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    *out = dir + "/" + lower(name) + ".service";
    return 0;
}

const BUILT_IN_SERVICE* built_in(const char* name) {
    for (const BUILT_IN_SERVICE& s : k_built_in_services)
        if (strcasecmp(s.name, name) == 0) return &s;
    return nullptr;
}

bool supervisor_for(const char* name, ServiceSupervisor* out) {
    std::string program;
    // This must come before lower, which cannot take a null name; service_program refuses null.
    if (!service_program(name, &program)) return false;
    *out = ServiceSupervisor(lower(name), program);
    return true;
}

}  // namespace

bool service_program(const char* name, std::string* program) {
    if (!valid_name(name)) return false;
    std::string path;
    if (definition_file(name, &path) == 0) {
        std::ifstream in(path);
        std::string line;
        // Only the first line counts, and only when it is an absolute path. A missing file, an
        // empty line or a relative path falls through to the built-in table.
        if (std::getline(in, line) && !line.empty() && line[0] == '/') {
            *program = line;
            return true;
        }
    }
    if (const BUILT_IN_SERVICE* s = built_in(name)) {
        *program = installation_directory() + "/" + linux_program_file(s->system_program);
        return true;
    }
    return false;
}

uint32_t query_service_state(const char* name) {
    ServiceSupervisor supervisor("", "");
    if (!supervisor_for(name, &supervisor)) return 0;
    return supervisor.running() ? SERVICE_RUNNING : SERVICE_STOPPED;
}

int wait_for_service_state(const char* name, uint32_t wanted, unsigned timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The state is read before the clock, so even a timeout of 0 gets one check. The query never
    // reports a pending or paused state, so waiting for one of those runs to the deadline.
    while (true) {
        const uint32_t state = query_service_state(name);
        if (state == 0) return false;
        if (state == wanted) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        wait_with_messages(20, -1);  // a waiting window stays painted
    }
}

int create_driver_service(const char* name, const char* binary_path, const char* /*display_name*/,
                          uint32_t /*start_type*/) {
    // The path is stored as one line and read back with getline, so a line break would cut it
    // short, and service_program ignores a path without a leading slash.
    if (!valid_name(name) || !binary_path || binary_path[0] != '/' ||
        std::string(binary_path).find('\n') != std::string::npos)
        return false;
    std::string existing;
    // The program already on record is kept even when binary_path names another one.
    if (service_program(name, &existing)) return true;
    std::string path;
    if (definition_file(name, &path) != 0) return false;
    return replace_file(path, std::string(binary_path) + "\n", 0600) == 0;
}

int start_service(const char* name) {
    ServiceSupervisor supervisor("", "");
    if (!supervisor_for(name, &supervisor)) return false;
    const int rc = supervisor.start();
    if (rc == EALREADY) return true;
    if (rc) return false;
    // A start that returned 0 is not yet taken as running; the state must be seen within the wait.
    return wait_for_service_state(name, SERVICE_RUNNING, k_service_wait_ms);
}

int stop_service(const char* name) {
    ServiceSupervisor supervisor("", "");
    if (!supervisor_for(name, &supervisor)) return false;
    if (!supervisor.running()) return false;  // nothing accepted the stop request
    return supervisor.stop(k_service_wait_ms) == 0;
}

int service_process(const char* name) {
    ServiceSupervisor supervisor("", "");
    if (!supervisor_for(name, &supervisor)) return 0;
    int pid = 0;
    return supervisor.running(&pid) && pid > 0 ? pid : 0;
}

int stop_service_process(const char* name, int pid) {
    ServiceSupervisor supervisor("", "");
    if (pid <= 0 || !supervisor_for(name, &supervisor)) return false;
    int now = 0;
    if (!supervisor.running(&now) || now != pid) return false;
    return supervisor.stop(k_service_wait_ms) == 0;
}

int delete_service(const char* name) {
    if (!valid_name(name)) return false;
    std::string path;
    if (definition_file(name, &path) == 0 && unlink(path.c_str()) == 0) return true;
    // The system's own services go with their program files; there is nothing to unregister.
    return built_in(name) != nullptr;
}

int service_control(int operation, const char* name, const char* binary_path, const char* display_name,
                    uint32_t start_type) {
    if (!name) return false;
    switch (operation) {
    case SERVICE_OP_CREATE_AND_START:
        if (!create_driver_service(name, binary_path, display_name, start_type)) return false;
        return start_service(name);
    case SERVICE_OP_START:
        return start_service(name);
    case SERVICE_OP_STOP:
        return stop_service(name);
    // Both results are dropped, so the answer is true even when the service did not stop or does
    // not exist.
    case SERVICE_OP_STOP_AND_DELETE:
        stop_service(name);
        delete_service(name);
        return true;
    default:
        return false;
    }
}

int install_driver_service(const char* binary_path, const char* name, const char* display_name,
                           const char* /*load_order_group*/) {
    if (!create_driver_service(name, binary_path, display_name ? display_name : name, 1)) return false;
    return start_service(name);
}

int remove_service(const char* name) {
    std::string program;
    if (!service_program(name, &program)) return true;  // a service that does not exist is removed
    ServiceSupervisor supervisor(lower(name), program);
    // A service that does not stop keeps its definition, so it can still be found by name and
    // stopped later.
    if (supervisor.running() && supervisor.stop(k_service_wait_ms) != 0) return false;
    return delete_service(name);
}
