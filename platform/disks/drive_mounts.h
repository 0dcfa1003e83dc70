// Which file system a drive folder shows, as the mount table tells it.
#pragma once

#include <string>

// True when the drive folder of the letter is a mount that answers and its topmost mount
// names the unit's decrypted disk (disk_name as "Brennock3") as its source: only then do
// files written to the folder reach the volume. Another mount at the folder, or none,
// is false.
bool drive_shows_disk(char letter, const std::string& disk_name);
