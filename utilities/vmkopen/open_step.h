// One open or close attempt and what follows it: remembered defaults, the sticky letter,
// the scripts on the drive, sounds and messages, and the new drive shown in the file
// browser.
#pragma once

#include <string>
#include <vector>

#include "engine/common/result_codes.h"
#include "utilities/vmkopen/drive_scripts.h"
#include "utilities/vmkopen/open_options.h"

class C_DRIVER;

constexpr char FILES_OPEN_QUESTION[] =
    "There are files or folders open on the Vellumark drive.\rDo you wish to close anyway?";
extern const char OPEN_CHECK_WARNING[];

// The attempt: mount, or close with the question on open files. owner is the window
// messages belong to (null for none).
VOLUME_ERROR open_close_step(S_OPEN_OPTIONS& options, C_DRIVER& driver, void* owner);

// Whether a close of this run ended because files were open and the answer to closing
// anyway was No (the result is then "cancelled").
bool close_refused_for_open_files();

// The words a failure of the attempt is told in: the result's text, or what it means
// for the run where the code alone would mislead.
std::string failure_text(const S_OPEN_OPTIONS& options, VOLUME_ERROR result);

// The question before a close that files open on the drive refuse: it names the programs
// that hold them, when they are known.
std::string files_open_question(const std::vector<std::string>& programs);

// Explored once per run: the drive folder handed to the desktop's opener.
bool explore_drive(char letter);
// Waits for the drive to show (ticks of 100 ms, or until its folder is mounted), then
// explores it when asked. Keeps an event loop turning where there is one.
void wait_for_drive(const S_OPEN_OPTIONS& options, int ticks);

// The sound files of the results, played from the program's folder.
void play_result_sound(const S_OPEN_OPTIONS& options, bool success);
