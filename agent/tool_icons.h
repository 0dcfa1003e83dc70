// The pictures of the Tools page's buttons: one for each volume utility, drawn at every size
// a desktop asks for, so each button says which program it starts.
#pragma once

#include <QIcon>

// The utility by its system name ("VMKREKEY", "VMKRESIZE", "VMKINFO", "VMKMAKE",
// "VMKWATCH"); the agent's own picture for any other name.
QIcon tool_icon(const char* system_name);
