// The sizes a unit's worker transfers in: its transfer buffers, how many are in flight at
// once, its helper threads, and the reads a requesting thread may serve itself.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t VDISK_TRANSFER_BUFFER = 65536;
constexpr size_t VDISK_TRANSFER_STEP = 4096;
// Transfer buffers kept in flight at once: a large request is still served in chunks of
// one buffer each, but the host works on several of them at a time.
constexpr size_t VDISK_TRANSFER_SLOTS = 16;
// Most helper threads that encrypt and decrypt the chunks of one unit's transfers.
constexpr unsigned VDISK_CRYPT_HELPERS = 7;
// The smallest volume header ends here; no write may reach below it. (Writes start at the
// unit's data offset, the end of its own header, which is at least this.)
constexpr uint64_t VDISK_WRITE_FLOOR = 1024;
// Reads up to this size may run on the requesting thread (see begin_direct_read).
constexpr uint32_t VDISK_DIRECT_READ_LIMIT = 32768;
// A small read that misses the host's page cache brings in the aligned span around it.
constexpr size_t VDISK_READ_AROUND = 65536;
