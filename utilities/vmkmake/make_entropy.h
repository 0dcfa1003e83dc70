// Seed material for the random pool gathered while vmkmake runs.
#pragma once

#include <string>

// The times and sizes of the entries of the system drive's root folder (low words each).
void submit_start_entropy();
