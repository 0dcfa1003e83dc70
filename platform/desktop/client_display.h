// The display a client of the token server works on, as it hands it over: where the PIN
// dialog for that client's logins is shown. The words come from another program, so each
// is taken only in the plain form of its kind: a display name, never a path or a command
// that could change what the dialog's process does.
#pragma once

#include <string>

struct S_CLIENT_DISPLAY {
    std::string x11;         // DISPLAY: [host]:display[.screen]
    std::string wayland;     // WAYLAND_DISPLAY: a socket name in the runtime folder
    std::string xauthority;  // XAUTHORITY: the session's cookie file, the person's own

    bool empty() const { return x11.empty() && wayland.empty(); }
    bool operator==(const S_CLIENT_DISPLAY& o) const {
        return x11 == o.x11 && wayland == o.wayland && xauthority == o.xauthority;
    }
};

bool valid_x11_display(const std::string& name);
bool valid_wayland_display(const std::string& name);
// An absolute path without "." or ".." parts, of a regular file (not a link) this process's
// user owns.
bool valid_xauthority(const std::string& path);
// All three words valid or empty.
bool valid_client_display(const S_CLIENT_DISPLAY& display);
