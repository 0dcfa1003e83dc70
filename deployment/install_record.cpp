/*
 * Keeps the setup's record as newline-separated lists in the machine settings, and a marker file
 * that ties a folder to its own path. Reading splits a stored text into lines; adding reads the
 * stored list, appends what is new and writes the whole text back. The marker is checked by
 * building the expected text again and comparing.
 */
#include "deployment/install_record.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"
#include "platform/settings/settings_store.h"

namespace {

constexpr char k_files_value[] = "Files";
constexpr char k_entries_value[] = "Entries";
constexpr char k_folders_value[] = "Folders";
constexpr char k_marker_title[] = "Vellumark installation folder";

// Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives a and b. The
// callers' front() relies on no line being empty.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> listed(const SettingsTree& tree, const char* value) {
    const SettingValue* v = tree.find(k_install_record_key, value);
    return v && v->type == SettingType::text ? lines_of(v->text) : std::vector<std::string>();
}

int add_lines(SettingsTree& tree, const char* value, const std::vector<std::string>& more) {
    std::vector<std::string> lines = listed(tree, value);
    for (const std::string& line : more) {
        // A name with a newline would come back as two lines. The refusal comes before the set, so
        // this list stays as it was.
        if (line.empty() || line.find('\n') != std::string::npos) return EINVAL;
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
    }
    SettingValue v;
    v.name = value;
    v.text = joined(lines);
    return tree.set(k_install_record_key, v, true);
}

std::string marker_text(const std::string& folder) {
    return std::string(k_marker_title) + "\n" + canonical_file_name(folder) + "\n";
}

}  // namespace

S_INSTALL_RECORD read_install_record() {
    S_INSTALL_RECORD record;
    SettingsTree tree;
    if (SettingsStore(SettingsHive::machine).load(&tree) != 0) return record;
    record.files = listed(tree, k_files_value);
    for (const std::string& entry : listed(tree, k_entries_value))
        if (entry.front() == '/') record.entries.push_back(entry);
    for (const std::string& folder : listed(tree, k_folders_value))
        if (folder.front() == '/') record.folders.push_back(folder);
    return record;
}

// Changes the tree alone; saving it is up to the caller. An error in a later list leaves the
// earlier ones already extended in the tree.
int add_to_install_record(SettingsTree& machine, const S_INSTALL_RECORD& more) {
    if (int e = add_lines(machine, k_files_value, more.files)) return e;
    if (int e = add_lines(machine, k_entries_value, more.entries)) return e;
    return add_lines(machine, k_folders_value, more.folders);
}

int write_folder_marker(const std::string& folder) {
    return replace_file(folder + "/" + k_folder_marker, marker_text(folder), 0644);
}

bool folder_holds_marker(const std::string& folder) {
    const std::string marker = folder + "/" + k_folder_marker;
    struct stat st {};
    // lstat does not follow links, so a symbolic link under the marker's name is refused.
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string text;
    // The text names the folder, so a marker copied or moved to another path no longer matches.
    return read_small_file(marker, 4096, &text) == 0 && text == marker_text(folder);
}
