// Log-on starts as the desktop's autostart rules have them. An entry in the person's own
// folder ($XDG_CONFIG_HOME/autostart) stands for every entry of the same file name in the
// shared folders (each $XDG_CONFIG_DIRS entry + /autostart, /etc/xdg/autostart without it);
// an own entry with Hidden=true keeps a shared one from starting.
#pragma once

#include <string>
#include <vector>

std::string user_autostart_folder();
std::vector<std::string> shared_autostart_folders();

// Whether an entry of that file name ("VellumarkSystemTray.desktop") starts a program at
// log-on: the person's own entry when there is one, else the first shared one.
bool autostart_enabled(const std::string& file_name);

// Makes the entry start at log-on or not, touching only the person's own folder. Off: an
// override with Hidden=true while a shared entry would start it, else the own entry goes.
// On: the own entry goes when it only hid a shared one that starts it, else the own entry
// is written (program with its arguments). 0 or an errno value.
int set_autostart(const std::string& file_name, bool on, const std::string& program, const char* arguments,
                  const char* comment);
