// The free space of a volume image: written with random bytes, or only reserved.
#pragma once

#include <cstdint>

#include "engine/volume/format_progress.h"
#include "engine/common/result_codes.h"

class HostFile;

// Writes sectors of random bytes at offset, reporting the percent done and the minutes
// left; the file ends behind them. 20 when a write fails (21 at a FAT host's 4 GB file
// limit), 101 without memory, 2 on a cancel.
VOLUME_ERROR fill_host_file(HostFile& file, uint64_t offset, uint64_t sectors, PROGRESS_ROUTINE progress,
                            uintptr_t context);

// Reserves sectors at offset without writing them, a gigabyte at a time; the file ends
// behind them. 20 when the host cannot hold them (21 beyond 3 GB), 2 on a cancel.
VOLUME_ERROR extend_host_file(HostFile& file, uint64_t offset, uint64_t sectors, PROGRESS_ROUTINE progress,
                              uintptr_t context);

// Minutes left of a fill of total sectors after done sectors in ms milliseconds: a
// first guess from the size (a gigabyte a minute) until 30 seconds have passed or one
// percent is done, then the pace so far; at least 1.
int fill_minutes_left(uint64_t total, uint64_t done, uint64_t ms);

// The result of a failed write of the image at a host file position.
VOLUME_ERROR host_write_error(int error, uint64_t position);
