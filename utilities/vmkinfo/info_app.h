// What one run of vmkinfo is asked to show, read from the hand-over block or the command
// line: the volume file and the shell switch.
#pragma once

#include <string>

#include "engine/common/result_codes.h"

struct S_INFO_APP {
    std::string volume_file;  // SHOWVOLUME, fully pathed; empty for the last one used
    std::string list_file;    // the file the volume list was last filled for
    int shell = 0;            // taken and ignored: nothing is remembered anyway
};

// Reads the keywords of the line (raw, before preparation); CONFIG.INI's section for the
// program fills what the line leaves out. A SHOWVOLUME value that cannot name a file is
// left out, and its fault is the result (VE_SUCCESS otherwise).
VOLUME_ERROR parse_info_line(const std::string& line, S_INFO_APP* app);
