// The NT status words a disk's requests complete with, as the errno values the file
// systems above it report.
#pragma once

#include <cstdint>

int unit_status_errno(uint32_t status);
