// The per-user folders of the running system: the runtime folder (sockets, the driver
// daemons' disk folders, pid files) and the drive folders where volumes appear.
#pragma once

#include <string>

// $VELLUMARK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vellumark, else /tmp/vellumark-<uid>;
// created 0700 when missing. Empty when the folder cannot be made or is not ours (a
// folder of another user, a link, or one open to others).
std::string runtime_dir();

// The root of the drive folders: $VELLUMARK_DRIVES_ROOT, else ~/Vellumark/Drives.
std::string drives_root();

// Makes a private folder (0700) if missing and checks that it is a real folder of this
// user that no one else can enter.
bool make_private_dir(const std::string& path);
