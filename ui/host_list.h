// The volume files a picker offers: every *.vmkv of a folder, then every *.qvol, each
// with the description and serial text of its header. A volume whose header cannot be
// read (the normal case while it is open as a drive) is marked open.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Description and serial of an open volume; a serial alone for a volume without one.
constexpr char HOST_OPEN_MARK[] = "\xFF";
constexpr size_t HOST_TEXT_LIMIT = 256;

struct S_HOST_ITEM {
    std::string name;  // file name without its extension
    std::string path;
    std::string description;
    std::string serial;
    bool is_open() const { return description == HOST_OPEN_MARK; }
};

// Reads a volume header read-only: false when it cannot be opened or read.
using VOLUME_SUMMARY_READER =
    std::function<bool(const std::string& path, std::string& description, std::string& serial)>;

// The built-in reader: the volume's header opened read-only, which shares the file with
// readers only, so a volume the driver holds open is refused.
bool read_header_summary(const std::string& path, std::string& description, std::string& serial);
// The reader in force.
bool read_volume_summary(const std::string& path, std::string& description, std::string& serial);
// Replaces the reader (an empty function restores the built-in one).
void set_volume_summary_reader(VOLUME_SUMMARY_READER reader);

std::vector<S_HOST_ITEM> list_volume_files(const std::string& folder);

// The folder volumes are looked for in by default, with a trailing "/": the configured
// one, else ~/Vellumark/ when it holds volumes or the home folder holds none, else the
// home folder.
std::string load_volume_directory();
// The folder part of a path, with its trailing "/"; empty when the path has none.
std::string folder_of(const std::string& path);
// Two paths name the same file (canonical paths compared exactly).
bool same_file_path(const std::string& a, const std::string& b);
