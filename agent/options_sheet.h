// The agent's Tools and Options sheet: the primary volume, the open volumes, the volume
// utilities, the utilities' defaults with the security device, and the driver's state with
// the start at log-on. One sheet at a time: a second request brings it to the front.
#pragma once

#include <QPointer>

#include <cstdint>
#include <functional>
#include <string>

#include "ui/common_ui.h"
#include "ui/property_sheet.h"

class C_COMMAND_WINDOW;
struct S_TRAY_SETTINGS;
class QWidget;

inline constexpr char TOOLS_SHEET_CAPTION[] = "Vellumark Tools and Options";
inline constexpr char PRODUCT_TITLE_TEXT[] = "Vellumark for Linux, version " VELLUMARK_VERSION_TEXT;
// The product tour's address: the machine setting ProductTourAddress, else this.
inline constexpr char PRODUCT_TOUR_VALUE[] = "ProductTourAddress";
inline constexpr char PRODUCT_TOUR_DEFAULT[] = "https://vellumark.example/tour/";
inline constexpr char AUTOSTART_FILE[] = "VellumarkSystemTray.desktop";
inline constexpr char AUTODETECT_ITEM_TEXT[] = "Auto-detect compatible device and begin using it.";

// Shows the sheet modally over the settings (brings it to the front when it is showing).
// True when the settings were applied (OK or Apply) and are to be stored; false when the
// sheet was cancelled untouched or was already showing (that one stores its own).
bool show_tools_and_options(C_COMMAND_WINDOW* window, S_TRAY_SETTINGS& settings);
// The sheet showing now, or null.
C_PROPERTY_SHEET* tools_and_options_sheet();

// The person's own entry that starts the agent at log-on:
// $XDG_CONFIG_HOME/autostart/VellumarkSystemTray.desktop.
std::string autostart_file();
// True when the agent starts at log-on: by the person's own entry, or by the shared one an
// installation for every user wrote, unless the person's own entry hides it.
bool starts_at_logon();
// On: writes the own entry (the agent with /winstart), or removes an own entry that only
// hid the shared one. Off: removes the own entry, or, while the shared one would start the
// agent, writes an own entry with Hidden=true. 0 or an errno value.
int set_start_at_logon(bool on, const std::string& agent_path);

// "Driver Loaded, v3.03.088" from the driver's four version words, or "(Driver Not Loaded)".
std::string driver_state_text(bool answered, const uint16_t words[4]);

// A stored primary volume file the Primary Volume page takes on activation: longer than 4
// characters, and existing unless it lies on a removable drive or in a drive folder (those
// may simply not be there yet).
bool usable_stored_primary(const std::string& path);
