// The system's resource routines over the resource trailer of a module file. A module is
// named by the path of its file; null means the running program.
//
// Texts handed back are process-heap texts (heap_text); the caller frees them with heap_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The file that holds the code at address (a function or object of the module); empty when
// it cannot be told.
std::string module_file_of(const void* address);

// First 4 bytes (little-endian) of an RCDATA resource; false when missing or shorter.
int read_rcdata_dword(const char* name, uint32_t* out, const char* module);
// The resource as a zero-terminated text (size + 1 bytes); null when missing.
char* load_rcdata_text(const char* name, const char* module);
// The resource as text into buffer, cut to the smaller of size and resource size + 1; the
// buffer is emptied first; false when missing.
int copy_rcdata_text(const char* name, char* buffer, size_t size, const char* module);
// Copies the smaller of size and the resource size; 0 when missing.
size_t copy_rcdata_bytes(const char* name, void* buffer, size_t size, const char* module);

// The version resource ("#16", "#1"): "VMKVER01", le32 file version high and low words,
// le32 product version high and low words; then, in records that carry one, the internal
// name as le16 length and that many bytes (at most 259). A record of 24 bytes has no name.
constexpr size_t k_version_record_size = 24;
constexpr size_t k_internal_name_limit = 259;
void make_version_record(uint64_t file_version, uint64_t product_version,
                         uint8_t out[k_version_record_size]);
// Writes the version resource into a file (errno values); an internal name longer than
// 259 bytes gives EINVAL.
int set_file_version(const std::string& path, uint64_t file_version, uint64_t product_version,
                     const std::string& internal_name = {});

// The file version: major and minor in the high 32 bits, build and revision in the low 32;
// 0 when the file has no version resource or cannot be read.
uint64_t get_file_version(const char* file);
// The internal name of the version resource; false when the file has no version resource,
// true with an empty name for a record without one.
bool get_file_internal_name(const char* file, std::string* name);
// "a.b.c.d" in the same form: a in bits 48-63, b in 32-47, c in 16-31, d in 0-15; missing
// numbers count as 0.
uint64_t parse_version_text(const char* text);

// Loads the library, calls its DllGetVersion with a 20-byte version record and answers the
// major version in the high 16 bits and the minor in the low 16; 0 when the library or the
// entry point is missing or the call fails. The library is released again.
unsigned get_dll_version(const char* library);
