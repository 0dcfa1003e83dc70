// How the token server makes itself known in the user's session. Registering writes the
// class records to the settings (under Software\Classes: the AppID, the ProgIDs and the
// class with the program as its local server) and a D-Bus service file, so the session bus
// starts the server on the first call. Registering as a service adds the AppID values
// LocalService and ServiceParameters and a systemd user unit; the server then keeps
// running without clients until it is stopped. Unregistering removes all of it.
//
// A registration is the user's own (the user's settings, $XDG_DATA_HOME, $XDG_CONFIG_HOME:
// what "vmkcardsrv /RegServer" writes) or every user's, written by an installation for the
// whole machine (the machine settings, the shared data and configuration folders, see
// platform/desktop/shell_folders.h). Either way the server runs as the user, in the user's
// session: the libraries its clients name are loaded with the user's own rights, never a
// system account's.
//
// Nothing here needs Qt: the setup program registers with it too.
#pragma once

#include <string>

constexpr char TOKEN_SERVER_SERVICE[] = "org.vellumark.VmkCardSrv";
constexpr char TOKEN_SERVER_PATH[] = "/org/vellumark/VmkCardSrv";

constexpr char TOKEN_SERVER_APPID[] = "{CDEB945E-8D8D-469C-8148-DD1251744A27}";
constexpr char TOKEN_SERVER_CLSID[] = "{AFC323CD-1646-4683-A331-8A46B7F1F3B8}";
constexpr char TOKEN_SERVER_LIBID[] = "{B6B8F63B-D14E-48CA-9447-0FABD5F2F783}";
constexpr char TOKEN_SERVER_NAME[] = "VmkCardSrv";
constexpr char TOKEN_SERVER_UNIT[] = "vmkcardsrv.service";
// The AppID key the server reads at its start.
std::string token_server_appid_key();

enum class REGISTRATION_SCOPE { user, machine };

// The files registration writes: <data>/dbus-1/services/<service>.service and
// <config>/systemd/user/vmkcardsrv.service, where data and config are $XDG_DATA_HOME and
// $XDG_CONFIG_HOME (the usual defaults when unset) for the user, the shared folders for
// the machine.
std::string bus_service_file(REGISTRATION_SCOPE scope = REGISTRATION_SCOPE::user);
std::string systemd_unit_file(REGISTRATION_SCOPE scope = REGISTRATION_SCOPE::user);

// 0 or an errno value; why says what failed.
int register_server(const std::string& program, bool as_service, std::string* why,
                    REGISTRATION_SCOPE scope = REGISTRATION_SCOPE::user);
int unregister_server(std::string* why, REGISTRATION_SCOPE scope = REGISTRATION_SCOPE::user);

// Whether the server is registered, and whether as a service (LocalService readable): by
// the user's own registration when there is one, else by the machine's.
bool server_registered(bool* service_mode);
