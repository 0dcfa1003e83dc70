// What the administrator tools make for the person they work for. Run as root through sudo
// or pkexec, the tools still work for the person who started them (platform/processes/
// person.h): the files they make for that person (settings, brand files, folders) are made
// by a child that has become the person, so they are the person's and land only where the
// person may write; root never writes into the person's folders itself. Run by anyone
// else, the work runs in this process.
#pragma once

#include <functional>
#include <string>

// Runs work as the person the tool works for, with VELLUMARK_CONFIG_HOME naming the person's
// settings folder unless it names one already, so that the user settings are theirs. The
// work's result (0 to 254: 0 or an errno value by convention); EPERM when the child could
// not become the person. In the child, keep to what a child of a program with threads may do
// (platform/processes/person.h).
int as_working_person(const std::function<int()>& work);

// The same, for work that reads: what it puts into *out in the child is handed back here
// (through a private memory file that only this process and the child hold, wiped after).
int read_as_working_person(const std::function<int(std::string* out)>& work, std::string* out);

// Removes a file as the person it belongs to: inside the home folder of the person the tool
// works for, as that person (and in this process when the person may not: what root made
// there), else in this process. 0 or an errno value (ENOENT when there was none).
int remove_as_owner(const std::string& path);
