// The system's service routines over ServiceSupervisor. A service is a daemon known by
// name: the system's own (BrnockNT, Brnock95, VmkCardSrv: their programs beside this one) or one
// created with create_driver_service (its definition kept in the runtime folder). Names
// compare without case. Results are true/false as the callers expect.
#pragma once

#include <cstdint>
#include <string>

enum : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};

enum : int {
    SERVICE_OP_CREATE_AND_START = 1,
    SERVICE_OP_START = 2,
    SERVICE_OP_STOP = 3,
    SERVICE_OP_STOP_AND_DELETE = 4,
};

// The program of a service; false when there is no such service.
bool service_program(const char* name, std::string* program);
// SERVICE_RUNNING or SERVICE_STOPPED; 0 when there is no such service.
uint32_t query_service_state(const char* name);

int wait_for_service_state(const char* name, uint32_t wanted, unsigned timeout_ms);
// An existing service counts as success.
int create_driver_service(const char* name, const char* binary_path, const char* display_name,
                          uint32_t start_type);
// Starts and waits for the running state (5000 ms); a service already running counts as success.
int start_service(const char* name);
// Asks the service to stop and waits for the stopped state (5000 ms).
int stop_service(const char* name);
int delete_service(const char* name);
// The process that runs the service now: its pid, 0 when none runs (or it cannot be named).
int service_process(const char* name);
// Stops the service only while that very process runs it (a daemon started since by someone
// else is left alone); true when it has ended.
int stop_service_process(const char* name, int pid);
int service_control(int operation, const char* name, const char* binary_path, const char* display_name,
                    uint32_t start_type);
int install_driver_service(const char* binary_path, const char* name, const char* display_name,
                           const char* load_order_group);
// Stops and deletes the service; true also when there is no such service.
int remove_service(const char* name);
