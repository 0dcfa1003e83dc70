// The volume picker: a combo box of a dialog listing the volume files of a folder, open
// volumes greyed, with the selected volume's folder and description in two labels.
// Controls are named by their ids.
#pragma once

#include <string>

class QComboBox;
class QGridLayout;
class QPushButton;
class QWidget;

// Item data roles of the combo's entries.
enum HOST_ROLE { HOST_ROLE_PATH = 0x0100, HOST_ROLE_DESCRIPTION, HOST_ROLE_SERIAL };

constexpr char HOST_OPEN_TEXT[] = "(volume currently open)";
constexpr char HOST_BROWSE_TITLE[] = "Select folder containing Vellumark volumes:";

// Fills the list from the folder of path (or the default volume folder) and selects the
// entry for path, else the first.
void set_host(QWidget* dialog, int combo_id, const char* path);
void clear_host(QWidget* dialog, int combo_id);
// Shows the selected entry's description (or that it is open) and its folder; without a
// selection the folder of the fallback path, else the default folder.
void host_changed(QWidget* dialog, int combo_id, int folder_id, int description_id, const char* fallback);
// The selected entry's full path; false (and out unchanged) without a selection.
bool get_host_filename(QWidget* dialog, int combo_id, std::string* out);
// Asks for another folder; 1 with folder replaced by the choice (trailing "/"), else 0.
int host_browse(QWidget* owner, std::string* folder);

struct S_HOST_PICKER_IDS {
    int folder, browse, list, status;
};
// The picker's controls on a page, in rows 0 to 2 of the grid: "Folder:" with the folder
// and the browse button, "&Volume:" with the list, and the status line. Returns the list;
// *browse gets the button.
QComboBox* add_host_picker(QWidget* page, QGridLayout* grid, const S_HOST_PICKER_IDS& ids, QPushButton** browse);
