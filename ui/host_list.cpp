/*
 * Collects the volume files of a folder and describes each one from its header, for a picker to
 * show. Listing goes through the reader in g_reader when one is set, otherwise through the
 * built-in header reader. A file the reader refuses stays in the list with the open mark in both
 * texts. A folder that cannot be opened gives an empty list, not an error.
 */
#include "ui/host_list.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/header/header.h"
#include "platform/files/file_names.h"
#include "ui/ui_settings.h"

namespace fs = std::filesystem;

namespace {

VOLUME_SUMMARY_READER g_reader;

// The match is exact and case-sensitive, so "a.VMKV" is passed over for ".vmkv". Sorting is needed
// because a directory is read in no defined order.
std::vector<fs::path> files_with_extension(const std::string& folder, const std::string& extension) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == extension && it->is_regular_file(ec))
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool has_volumes(const std::string& folder) { return !files_with_extension(folder, ".vmkv").empty(); }

std::string with_slash(std::string folder) {
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

std::string cut(std::string text) {
    if (text.size() > HOST_TEXT_LIMIT)
        text.resize(HOST_TEXT_LIMIT);
    return text;
}

}  // namespace

bool read_header_summary(const std::string& path, std::string& description, std::string& serial) {
    C_HEADER header;
    if (header.open(path.c_str(), 1) != VE_SUCCESS)
        return false;
    description = header.description();
    // Room for 256 characters and the ending zero. A header without serial text still counts as
    // read, with an empty serial.
    char text[HOST_TEXT_LIMIT + 1];
    serial = header.GetSerialNumberString(text, sizeof text) ? text : "";
    return true;
}

bool read_volume_summary(const std::string& path, std::string& description, std::string& serial) {
    return g_reader ? g_reader(path, description, serial) : read_header_summary(path, description, serial);
}

void set_volume_summary_reader(VOLUME_SUMMARY_READER reader) { g_reader = std::move(reader); }

std::vector<S_HOST_ITEM> list_volume_files(const std::string& folder) {
    std::vector<S_HOST_ITEM> items;
    for (const char* extension : {".vmkv", ".qvol"}) {
        for (const auto& file : files_with_extension(folder, extension)) {
            S_HOST_ITEM item;
            item.name = file.stem().string();
            item.path = file.string();
            // A readable volume without a serial gets the mark in its serial alone, so is_open(),
            // which looks at the description, stays false for it.
            if (read_volume_summary(item.path, item.description, item.serial)) {
                item.description = cut(item.description);
                item.serial = item.serial.empty() ? HOST_OPEN_MARK : cut(item.serial);
            } else {
                item.description = item.serial = HOST_OPEN_MARK;
            }
            items.push_back(std::move(item));
        }
    }
    return items;
}

std::string load_volume_directory() {
    std::string configured = ui_settings().configured_volume_directory();
    if (!configured.empty())
        return with_slash(in_home_folder(configured));
    const char* home = std::getenv("HOME");
    std::string home_folder = with_slash(home && *home ? home : "/");
    std::string own = home_folder + "Vellumark/";
    // Groups as (own has volumes or home has none) ? own : home. With no volumes in either, own is
    // returned even if that folder does not exist. Only *.vmkv files count here; a folder holding
    // just *.qvol files is taken as having none.
    return has_volumes(own) || !has_volumes(home_folder) ? own : home_folder;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool same_file_path(const std::string& a, const std::string& b) {
    // Resolving first lets "./a.vmkv" and "a.vmkv" match for an existing file. If either path
    // cannot be resolved, the texts are compared as given.
    std::error_code ea, eb;
    fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
    return !ea && !eb ? ca == cb : a == b;
}
