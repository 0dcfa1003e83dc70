// The allocator's out-of-memory prompt as a box a person answers: Retry or Cancel. A
// program installs it once its interface is up; runs without one keep the unattended
// answer (the text on standard error, then Cancel).
#pragma once

// Takes over the prompt for this process, keeping a reserve the box can be shown from.
void install_out_of_memory_box();
// Back to the unattended answer (before the interface goes away); frees the reserve.
void remove_out_of_memory_box();
