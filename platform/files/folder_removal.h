// Removing what an installation left in its folders, run as root. The walk never follows
// a symbolic link (a link is removed, its target stays), never enters another file system
// (a drive folder or any other mount inside the folder is left as it is), and refuses the
// root folder, top-level folders and home folders outright. Every entry that should have
// gone and did not is reported with the reason, never passed over.
#pragma once

#include <string>
#include <vector>

struct REMOVAL_LEFT {
    std::string path;
    std::string reason;
};

struct REMOVAL_RULES {
    // Entries whose names start with '.' stay, silently (they are not the installation's).
    bool keep_dot_names = true;
    // Volume files (*.vmkv, with their ":Backup" side files) go only when this is set;
    // otherwise they stay and are reported.
    bool remove_volume_files = false;
    // Also remove the folder itself once it is empty.
    bool remove_folder = false;
};

// Why the folder may not be emptied, in words; empty when it may. Refused: a path that is
// not absolute, a symbolic link, something other than a folder, the root folder, a
// top-level folder (/usr, /home, ...), and a folder that is or holds a home folder of an
// account or of the person this process works for.
std::string folder_removal_refusal(const std::string& folder);

// True for the name of a volume file or of its ":Backup" side file, in any case.
bool is_volume_file_name(const std::string& name);

// Deletes the folder's contents by the rules. A refused or missing folder is reported and
// nothing is touched. Returns true when everything that was to go has gone; *left gets
// what stayed against the rules' intent (in the order met).
bool remove_folder_contents(const std::string& folder, const REMOVAL_RULES& rules, std::vector<REMOVAL_LEFT>* left);

// Deletes the named entries of the folder (names relative to it, "/" between folders), then
// each folder on their way that is left empty, never the folder itself. The same guards: no
// link is followed on the way (a link that is named goes itself), nothing on another file
// system is touched, and a name that could leave the folder (absolute, or with an empty, "."
// or ".." part) is reported and skipped; volume files go only by the rules. A name already
// gone is no fault. The folder must be an absolute path to a folder, not a link. True when
// everything named is gone.
bool remove_listed_entries(const std::string& folder, const std::vector<std::string>& names, const REMOVAL_RULES& rules,
                           std::vector<REMOVAL_LEFT>* left);

// True when a file of the folder's tree (by the same walk: no links followed, no other file
// system entered, dot names skipped) is a volume file.
bool folder_holds_volume_files(const std::string& folder);
