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
// Reads up to this size may run on the requesting thread (see begin_direct_read): any
// read a drive folder asks at once, where the host file is read through its page cache
// (the host reads ahead of a stream, and the requesting threads decrypt side by side);
// only small ones where it is read unbuffered, as the worker keeps many of those in flight.
constexpr uint32_t VDISK_DIRECT_READ_LIMIT = 1 << 20;
constexpr uint32_t VDISK_DIRECT_UNBUFFERED_LIMIT = 32768;
// A requesting thread reads and decrypts in pieces of this size, in a buffer of its own.
constexpr size_t VDISK_DIRECT_CHUNK = 131072;
// A small read that misses the host's page cache brings in the aligned span around it.
constexpr size_t VDISK_READ_AROUND = 65536;
