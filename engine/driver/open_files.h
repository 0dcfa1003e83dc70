// The library's check, before a volume on a drive is closed, whether anything on the
// drive is in use. Whatever cannot be established counts as in use.
#pragma once

// The user setting that lists, separated by ';', the full paths of shell programs whose
// holds on a drive do not count (none by default).
inline constexpr char k_shell_programs_setting[] = "ShellPrograms";

extern "C" {
// Drive index 0 is A. Non-zero when a program runs from the drive, when an interactive
// program holds a file or works in a folder there, when nothing is mounted at the drive's
// folder, or when the check cannot be made.
int IsOpenFilesOnDrive(int drive);
}
