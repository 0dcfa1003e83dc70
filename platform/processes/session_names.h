// Who and where the running program is, as the system names them in requests it sends:
// the computer's name and the log-on name of the user the program runs as.
#pragma once

#include <string>

// The host name; empty when the system does not give one.
std::string computer_name();
// The name of the effective user; empty when the user has no entry.
std::string user_name();
