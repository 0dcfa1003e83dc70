// The agent's command window: the hidden window that receives the commands of the icon's
// menu, of the agent's sheets and of other programs, starts the volume utilities with
// their command lines (the agent never opens or closes a volume itself), prepares the
// icon's menu each time it opens, and forwards device notifications to the windows that
// asked for them. On a desktop without a notification area it is shown instead of the
// icon, carrying the same menu.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/tray_settings.h"
#include "agent/window_list.h"

class C_DRIVER;
class C_TRAY_ICON;
class QMenu;
class QPushButton;

// Starts a program (a path) with a command line in the system's form; the result is not
// looked at.
using AGENT_PROGRAM_RUNNER = std::function<void(const std::string& program, const std::string& command_line)>;
// Shows the Tools and Options sheet for the owner over the settings; true when the person
// applied them (OK or Apply), false when the sheet was cancelled untouched.
using OPTIONS_SHEET_HOOK = std::function<bool(QWidget* owner, S_TRAY_SETTINGS& settings)>;

// The command lines the agent starts the utilities with. An empty text when the primary
// volume's path cannot be carried in quotation marks (it holds one, or ends in a
// backslash that would escape the closing one).
std::string open_primary_command_line(const std::string& volume_file, uint32_t primary_drive);
inline constexpr char OPEN_VOLUME_LINE[] = " /map";
inline constexpr char CLOSE_ALL_LINE[] = " /unmap=all  /go";
inline constexpr char CLOSE_VOLUME_LINE[] = " /unmap ";
inline constexpr char SUSPEND_LINE[] = " /suspend ";

inline constexpr char NAVIGATOR_FILE[] = "vellumarknavigator";
inline constexpr char NAVIGATOR_KEY[] = "Software\\Morvane\\Vellumark Navigator";

inline constexpr char EXIT_QUESTION[] = "Are you sure you want to terminate the Vellumark tray utility?";
inline constexpr char NO_PRIMARY_MESSAGE[] =
    "Please set the name of your primary volume in the Vellumark\rsystem tray properties dialog.";
inline constexpr char LOOKUP_ERROR_TEXT[] = "Lookup error";
inline constexpr char AGENT_CAPTION[] = "Vellumark";

class C_COMMAND_WINDOW : public QWidget {
public:
    // The driver and the settings stay the caller's and must outlive the window.
    C_COMMAND_WINDOW(C_DRIVER* driver, S_TRAY_SETTINGS* settings);
    ~C_COMMAND_WINDOW() override;

    // The folder the utilities and the Navigator are looked for in (the agent's own).
    void set_agent_folder(const std::string& folder) { agent_folder_ = folder; }
    const std::string& agent_folder() const { return agent_folder_; }
    void set_program_runner(AGENT_PROGRAM_RUNNER runner) { runner_ = std::move(runner); }
    static void set_options_sheet_hook(OPTIONS_SHEET_HOOK hook);
    // Called once the window is destroyed (WM_DESTROY): the program's loop ends there.
    void set_on_destroy(std::function<void()> on_destroy) { on_destroy_ = std::move(on_destroy); }

    // The Navigator program beside the agent, else in the folder the machine setting names.
    void find_navigator();
    const std::string& navigator_path() const { return navigator_; }

    // Listens for the driver's and the devices' broadcasts and for host mounts coming
    // and going.
    void start_listening();

    // One message, as if posted to the window.
    void handle(uint32_t message, uint64_t wparam, int64_t lparam);
    void command(unsigned id);
    // Gets the icon's menu ready before it shows (WM_INITMENUPOPUP).
    void prepare_menu(QMenu* menu);
    // A menu of this window's (the icon's or the shown window's) that prepare_menu serves.
    void adopt_menu(QMenu* menu);

    // The icon whose notifications (WM_TRAY_NOTIFY) the window passes on.
    void set_tray_icon(C_TRAY_ICON* icon) { tray_icon_ = icon; }

    // Help pages of VELLUMARK.CHM beside the agent: a topic, or the contents for 0.
    void help(unsigned topic);
    bool help_used() const { return help_used_; }

    // Shows the window with the icon's menu, for desktops without a notification area.
    void show_with_menu();
    QMenu* own_menu() const { return own_menu_.get(); }

    C_DRIVER* driver() const { return driver_; }
    // Starts a volume utility (by its system name) from the agent's folder, not waiting.
    void run_utility(const char* system_name, const std::string& line) { run(program(system_name), line); }
    // Shows an open drive's folder in the file manager.
    void explore_drive(char letter);

    C_WINDOW_LIST& device_change_list() { return device_change_list_; }
    C_WINDOW_LIST& device_event_list() { return device_event_list_; }
    bool destroyed() const { return destroyed_; }

protected:
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Closing the shown window is the Exit command: the agent does not linger unseen.
    void closeEvent(QCloseEvent* event) override;

private:
    void run(const std::string& program_file, const std::string& line);
    std::string program(const char* system_name) const;
    void options();
    void explore(unsigned index);

    struct WATCH;
    C_DRIVER* driver_;
    S_TRAY_SETTINGS* settings_;
    std::string agent_folder_;
    std::string navigator_;
    AGENT_PROGRAM_RUNNER runner_;
    std::function<void()> on_destroy_;
    C_WINDOW_LIST device_change_list_, device_event_list_;
    std::unique_ptr<QMenu> own_menu_;
    QPushButton* menu_button_ = nullptr;
    std::vector<QMenu*> menus_;
    std::map<unsigned, char> explore_letters_;  // item position -> its drive letter
    std::unique_ptr<WATCH> watch_;
    C_TRAY_ICON* tray_icon_ = nullptr;
    bool help_used_ = false;
    bool destroyed_ = false;
};
