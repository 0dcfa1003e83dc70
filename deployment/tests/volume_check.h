// What the tests ask of a volume file made by an installation, kept apart from the job's
// headers (the progress words of both would meet).
#pragma once

#include <string>

// The administrator group the volume's recovery chunk names; empty without one.
std::string volume_admin_group(const std::string& volume);
// Whether the password unlocks the volume's header.
bool volume_opens_with(const std::string& volume, const std::string& password);

// Opens the volume as a drive with the given vmkopen through a driver daemon of its own,
// writes and reads back a file there and closes it again. Empty when all went well, else
// what failed.
std::string volume_mounts_with(const std::string& vmkopen, const std::string& volume, const std::string& password);
