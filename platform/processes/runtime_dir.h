// The per-user runtime folder: pid files, device sockets and the disk view of the driver
// daemon. $VELLUMARK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vellumark, else /tmp/vellumark-<uid>.
#pragma once

#include <string>

// Creates the folder when missing (mode 0700) and checks that it is a real folder owned by
// this user with no access for others. Result 0 or an errno value (EPERM when the folder
// belongs to someone else or others may use it).
int runtime_dir(std::string* out);
// Why the runtime folder cannot be used, naming it and what to do, as one line of text;
// empty when it can be used (or does not exist yet, and will be made).
std::string runtime_dir_refusal();
