// Folders of the driver daemon below the runtime folder, and the drive folders' root.
#pragma once

#include <string>

// The root of the drive folders <root>/L (the DrivesRoot setting; see drives_root()).
std::string drive_folders_root();

// Makes a private folder (0700) if missing; false unless it is a real folder of this
// user that no one else may enter.
bool make_private_dir(const std::string& path);

// At an orderly exit, removes what the daemon keeps in its runtime folder: the pid file
// when it names this process, and its device and disk folders once they are empty.
class C_RUNTIME_TRACES {
public:
    explicit C_RUNTIME_TRACES(std::string runtime) : runtime_(std::move(runtime)) {}
    ~C_RUNTIME_TRACES();
    C_RUNTIME_TRACES(const C_RUNTIME_TRACES&) = delete;
    C_RUNTIME_TRACES& operator=(const C_RUNTIME_TRACES&) = delete;

private:
    std::string runtime_;
};
