// Handing parameters to a started program without putting them on its command line,
// where other processes could read them (they may hold a password). The starter writes
// them into a shared block private to the user and named for the starter's process; the
// started program takes them out at start, wipes the block and removes it. A program
// started any other way finds no block of its parent and keeps its own command line.
#pragma once

#include <cstddef>
#include <cstdint>

// The block's size: a blank, at most 498 characters and the zero.
constexpr size_t LAUNCH_BLOCK_SIZE = 500;
extern const char k_launch_block_name[];

// Starts the program (a file name in the running program's folder, or an absolute path;
// the system's program names, "VMKREKEY.EXE", stand for their Linux files) with no
// arguments through run_program, hands it the parameters and waits for it. The program's exit code
// (128 + the signal when one ended it), or an errno value when the hand-over or the start
// failed.
uint32_t VMKRun(const char* program, const char* parameters);

// 1 and the parameters (a leading blank, cut to size - 1 bytes) when the parent left a
// block; 0 and an empty text otherwise. The block is wiped and removed either way.
int VMKRunCommandLineParameters(char* out, size_t size);
