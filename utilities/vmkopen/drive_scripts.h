// The scripts a volume may carry in its drive's root, run after an open and before a
// close. A volume can come from anyone, so a script runs only once the person has agreed
// to that very text for that volume; the answer is kept, and a script whose text changes
// is asked about again.
#pragma once

#include <string>

// Script names looked for in the root of a drive, run by /bin/sh.
constexpr char OPEN_SCRIPT[] = "VellumarkOpen.sh";
constexpr char CLOSE_SCRIPT[] = "VellumarkClose.sh";
// The user setting (number, default 1) that lets scripts on a drive run at all.
constexpr char RUN_DRIVE_SCRIPTS_VALUE[] = "RunDriveScripts";
// The user key whose values keep the answers: named "<SHA-256 of the script's text> <script>
// <volume file>", 1 agreed, 0 refused.
constexpr char DRIVE_SCRIPT_ANSWERS_KEY[] = "Software\\Morvane\\Vellumark16\\VMKOPEN\\DriveScripts";
// Longer scripts are not offered: nobody reads them before agreeing.
constexpr size_t DRIVE_SCRIPT_MAX_BYTES = 64 * 1024;

bool drive_scripts_allowed();

// The name of the kept answer for a script of a volume (its canonical file name) with that
// text; empty when the text's digest cannot be made.
std::string drive_script_answer_name(const std::string& volume, const char* name, const std::string& text);

// Starts the script of that name in the root of the drive, when it is there, scripts are
// allowed and the person agreed to its text for this volume (asked now when the prompter
// can ask a person; silent and terminal runs never ask). Does not wait for it. True when
// one was started.
bool run_drive_script(char letter, const char* name, const std::string& volume);
