// One run of the deployment wizard, from the program's start to its end: the frame's
// record and the settings are made, the wizard runs, and at its end the help windows are
// closed, the agent is started again when the Ready page stopped it, and the settings are
// saved when an installer was created.
#pragma once

#include <string>

class C_ROLLOUT_STATE;

// Runs the wizard modal and returns the program's exit code (0).
int run_rollout_aid(const std::string& command_line);

// What happens once the wizard has ended.
void finish_rollout(C_ROLLOUT_STATE& state);
