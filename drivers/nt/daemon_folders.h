// Folders of the driver daemon below the runtime folder, and the drive folders' root.
#pragma once

#include <string>

// The root of the drive folders <root>/L (the DrivesRoot setting; see drives_root()).
std::string drive_folders_root();

// Makes a private folder (0700) if missing; false unless it is a real folder of this
// user that no one else may enter.
bool make_private_dir(const std::string& path);
