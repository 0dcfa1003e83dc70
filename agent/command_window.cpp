/*
 * Receives commands and notifications as numbered messages and turns them into program starts,
 * menu updates or forwarded posts. Bus listeners post into the window's own queue, event() unpacks
 * each post and handle() sorts it; menu ids go on to command(), which starts utilities through
 * run(). prepare_menu() rebuilds the drive submenu and records which letter each position showed,
 * and explore() later reads that record, so a drive item works only after its menu was prepared.
 * Once the destroy message has been handled, every further message is dropped.
 */
#include "agent/command_window.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent/agent_messages.h"
#include "agent/mount_watch.h"
#include "agent/tray_icon.h"
#include "agent/tray_menu.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/browser.h"
#include "platform/desktop/instance_bus.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/registry.h"

namespace {

// One hook serves all windows. While it is empty, options() does nothing.
OPTIONS_SHEET_HOOK g_options_sheet;

// Room for the letters the driver lists and the closing zero: 26 letters need 27 characters.
constexpr size_t k_drive_list_room = 32;
constexpr size_t k_explore_list_room = 33;
constexpr size_t k_path_room = 260;

bool file_exists(const std::string& path) { return !path.empty() && os_file_exists(path.c_str()); }

// The drive folder's parent: mounts there are the driver's, which it announces itself.
bool under_drives_root(const std::string& mount_point) {
    // The slash is checked after the prefix so that a neighbour with a longer name does not match.
    // With root "/x/drives", "/x/drives/D" is under it, while "/x/drives2" and "/x/drives" itself
    // are not.
    const std::string root = drives_root();
    return !root.empty() && mount_point.size() > root.size() && mount_point.compare(0, root.size(), root) == 0 &&
           mount_point[root.size()] == '/';
}

}  // namespace

std::string open_primary_command_line(const std::string& volume_file, uint32_t primary_drive) {
    if (volume_file.find('"') != std::string::npos || (!volume_file.empty() && volume_file.back() == '\\')) return {};
    std::string drive;
    // The letter goes in before the closing space, at index 4 of " /d= ". Drive 22 gives 22 + 64 =
    // 86, which is 'V', so the option reads " /d=V ". Zero, or a number above 26, leaves the
    // option out and names no drive.
    if (primary_drive >= 1 && primary_drive <= 26) {
        drive = " /d= ";
        drive.insert(4, 1, static_cast<char>(primary_drive + 64));
    }
    return " /map=\"" + volume_file + "\" " + drive + " /go ";
}

// Defined here so that the header needs neither the bus nor the mount watch.
struct C_COMMAND_WINDOW::WATCH {
    InstanceBus bus;
    std::unique_ptr<C_MOUNT_WATCH> mounts;
};

C_COMMAND_WINDOW::C_COMMAND_WINDOW(C_DRIVER* driver, S_TRAY_SETTINGS* settings)
    : QWidget(nullptr, Qt::Window), driver_(driver), settings_(settings), agent_folder_(installation_directory()) {
    setObjectName("VellumarkInvisibleWindowClass");
    setWindowTitle(QString());
}

// Defaulted here and not in the header, because destroying the WATCH pointer needs the complete
// type.
C_COMMAND_WINDOW::~C_COMMAND_WINDOW() = default;

void C_COMMAND_WINDOW::set_options_sheet_hook(OPTIONS_SHEET_HOOK hook) { g_options_sheet = std::move(hook); }

void C_COMMAND_WINDOW::find_navigator() {
    // Cleared first, so a Navigator removed since the last search does not stay on offer in the
    // menu.
    navigator_.clear();
    const std::string beside = agent_folder_ + "/" + NAVIGATOR_FILE;
    if (file_exists(beside)) {
        navigator_ = beside;
        return;
    }
    std::string folder;
    if (read_registry_text(SettingsHive::machine, NAVIGATOR_KEY, "Directory", &folder) && !folder.empty()) {
        const std::string installed = folder + "/" + NAVIGATOR_FILE;
        // A path of 260 characters or more is treated as not found.
        if (installed.size() < k_path_room && file_exists(installed)) navigator_ = installed;
    }
}

void C_COMMAND_WINDOW::start_listening() {
    // A second call changes nothing; otherwise each broadcast would be listened for twice.
    if (watch_) return;
    watch_ = std::make_unique<WATCH>();
    watch_->bus.listen(DEVICE_CHANGE_MESSAGE, [this](uint64_t w, int64_t l) {
        post_window_message(this, WM_DEVICECHANGE_MESSAGE, w, l);
    });
    // The id is obtained from the message's name at run time. handle() asks for it by the same
    // name, so both sides compare the same number.
    const uint32_t device_event = InstanceBus::register_message(DEVICE_EVENTS_MESSAGE);
    watch_->bus.listen(DEVICE_EVENTS_MESSAGE, [this, device_event](uint64_t w, int64_t l) {
        post_window_message(this, device_event, w, l);
    });
    watch_->mounts = std::make_unique<C_MOUNT_WATCH>([this](bool arrived, const std::string& mount_point) {
        // Passing these on as well would announce one drive twice, once from the driver and once
        // from the mount table.
        if (under_drives_root(mount_point)) return;
        handle(WM_DEVICECHANGE_MESSAGE, arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, 0);
    });
}

bool C_COMMAND_WINDOW::event(QEvent* e) {
    if (e->type() == C_WINDOW_MESSAGE::event_type()) {
        const auto* m = static_cast<C_WINDOW_MESSAGE*>(e);
        handle(m->message, m->wparam, m->lparam);
        return true;
    }
    return QWidget::event(e);
}

void C_COMMAND_WINDOW::handle(uint32_t message, uint64_t wparam, int64_t lparam) {
    // Because the flag is set before on_destroy_ is called, a second destroy message stops here
    // and the callback runs at most once.
    if (destroyed_) return;
    if (message == WM_COMMAND_MESSAGE) {
        // The command id is the low 16 bits: 0x00019C41 gives 0x9C41, which is 40001, the Exit
        // command.
        command(static_cast<unsigned>(wparam & 0xFFFF));
    } else if (message == WM_INITMENUPOPUP_MESSAGE) {
        // Only a menu of ours: the word is a pointer and may have come from outside.
        QMenu* menu = menu_from_word(wparam);
        // Only the address is compared with the adopted menus; it is not followed unless it
        // matches one.
        if (std::find(menus_.begin(), menus_.end(), menu) != menus_.end()) prepare_menu(menu);
    } else if (message == WM_TRAY_NOTIFY) {
        if (tray_icon_) tray_icon_->on_notify(static_cast<unsigned>(wparam), static_cast<uint32_t>(lparam));
    } else if (message == WM_DEVICECHANGE_MESSAGE) {
        device_change_list_.post_all(message, wparam, lparam);
    } else if (message == InstanceBus::register_message(DEVICE_EVENTS_MESSAGE)) {
        device_event_list_.post_all(message, wparam, lparam);
    } else if (message == WM_DESTROY_MESSAGE) {
        destroyed_ = true;
        hide();
        if (on_destroy_) on_destroy_();
    }
}

std::string C_COMMAND_WINDOW::program(const char* system_name) const {
    const char* file = linux_program_file(system_name);
    // A system name without a Linux file name of its own is used as the file name unchanged.
    return agent_folder_ + "/" + (file ? file : system_name);
}

void C_COMMAND_WINDOW::run(const std::string& program_file, const std::string& line) {
    // A runner that was set replaces the real start completely, so callers can take over how
    // programs are run.
    if (runner_) {
        runner_(program_file, line);
        return;
    }
    run_program(program_file.c_str(), line.c_str(), false, nullptr);
}

void C_COMMAND_WINDOW::options() {
    // A cancelled sheet stores nothing: saving would write every default it showed as
    // the person's own choice.
    if (g_options_sheet && g_options_sheet(this, *settings_)) settings_->save();
}

void C_COMMAND_WINDOW::command(unsigned id) {
    switch (id) {
    case ID_TRAY_EXIT:
        // Yes goes through handle() instead of ending the program directly, so Exit and a destroy
        // message from another program take the same path.
        if (prompter().question(EXIT_QUESTION, AGENT_CAPTION, PROMPT_ICON::question) == ANSWER_YES)
            handle(WM_DESTROY_MESSAGE, 0, 0);
        return;
    case ID_TRAY_OPEN_PRIMARY: {
        // With no primary volume set, the person is led to the options sheet and the command ends
        // there. A path entered in the sheet is used the next time the command is given.
        if (settings_->map_primary_filepath.empty()) {
            prompter().message(NO_PRIMARY_MESSAGE, AGENT_CAPTION, PROMPT_ICON::none);
            options();
            return;
        }
        const std::string line =
            open_primary_command_line(settings_->map_primary_filepath, settings_->map_primary_drive);
        if (line.empty()) {
            prompter().message("The primary volume's file name cannot be handed to VMKOPEN:\r" +
                                   settings_->map_primary_filepath,
                               AGENT_CAPTION, PROMPT_ICON::error);
            return;
        }
        run(program("VMKOPEN"), line);
        return;
    }
    case ID_TRAY_CLOSE_ALL:
        run(program("VMKOPEN"), CLOSE_ALL_LINE);
        return;
    case ID_TRAY_CLOSE_VOLUME:
        run(program("VMKOPEN"), CLOSE_VOLUME_LINE);
        return;
    case ID_TRAY_OPEN_VOLUME:
        run(program("VMKOPEN"), OPEN_VOLUME_LINE);
        return;
    case ID_TRAY_OPTIONS:
        options();
        return;
    case ID_TRAY_SUSPEND:
        run(program("VMKWATCH"), SUSPEND_LINE);
        return;
    case ID_TRAY_NAVIGATOR:
        // The item is hidden while no Navigator is known, but the id can still arrive as a posted
        // command.
        if (!navigator_.empty()) run(navigator_, "");
        return;
    case ID_TRAY_FIND_NAVIGATOR:
        find_navigator();
        return;
    default:
        // Both ends count: 5000 is position 0 and 5100 is position 100. Any other unknown id is
        // ignored.
        if (id >= ID_TRAY_EXPLORE_DRIVE && id <= ID_TRAY_EXPLORE_DRIVE_LAST) explore(id - ID_TRAY_EXPLORE_DRIVE);
        return;
    }
}

// The item keeps the letter it showed: a drive closed since then is not opened, and no
// other drive that has moved up in the list takes its place.
void C_COMMAND_WINDOW::explore(unsigned index) {
    const auto it = explore_letters_.find(index);
    if (it == explore_letters_.end() || !driver_) return;
    char letters[k_explore_list_room] = {};
    if (driver_->list_drives(letters, sizeof letters) != VE_SUCCESS) return;
    // The letter is never zero, since prepare_menu() stops at the zero that ends the list, so
    // strchr cannot match the terminator by mistake.
    if (!std::strchr(letters, it->second)) return;
    explore_drive(it->second);
}

void C_COMMAND_WINDOW::explore_drive(char letter) {
    const std::string folder = drive_folder(letter);
    if (!folder.empty()) launch_browser(nullptr, folder.c_str());
}

void C_COMMAND_WINDOW::adopt_menu(QMenu* menu) {
    // Adopting a menu twice keeps one entry. The list holds plain pointers and does not own the
    // menus.
    if (std::find(menus_.begin(), menus_.end(), menu) == menus_.end()) menus_.push_back(menu);
}

void C_COMMAND_WINDOW::prepare_menu(QMenu* menu) {
    if (QAction* navigator = menu_item(menu, ID_TRAY_NAVIGATOR)) navigator->setVisible(!navigator_.empty());

    char letters[k_drive_list_room] = {};
    // Open means that there is a driver, that it answered, and that it listed at least one letter.
    // Otherwise the items that act on open volumes are greyed.
    const bool open = driver_ && driver_->list_drives(letters, sizeof letters) == VE_SUCCESS && letters[0];
    for (unsigned id : {ID_TRAY_CLOSE_VOLUME, ID_TRAY_CLOSE_ALL, ID_TRAY_SUSPEND, ID_TRAY_EXPLORE})
        if (QAction* item = menu_item(menu, id)) item->setEnabled(open);

    QAction* explore_item = menu_item(menu, ID_TRAY_EXPLORE);
    if (!explore_item) return;
    // setMenu() does not take ownership, and the submenu's parent is the long-lived menu, so
    // without this delete every opening would leave one more submenu behind. Deleting null on the
    // first pass does nothing.
    delete explore_item->menu();
    auto* submenu = new QMenu(menu);
    explore_item->setMenu(submenu);
    // Emptied before the driver is asked again, so a failed listing leaves no letters from the
    // previous opening for explore() to find.
    explore_letters_.clear();
    char again[k_drive_list_room] = {};
    if (!driver_ || driver_->list_drives(again, sizeof again) != VE_SUCCESS) return;
    // Stops at the zero that ends the list or at the last id set aside for drives, whichever comes
    // first.
    for (unsigned i = 0; again[i] && ID_TRAY_EXPLORE_DRIVE + i <= ID_TRAY_EXPLORE_DRIVE_LAST; ++i) {
        const char letter = again[i];
        QString text;
        char path[k_path_room] = {};
        // A drive whose file cannot be read is still listed, with the error text, and can still be
        // explored by its letter.
        if (driver_->get_volume_file(path, sizeof path, letter) == VE_SUCCESS) {
            std::string name = path;
            // Either separator ends the folder part. "/data/Work.vmkv" on drive D is shown as "D:
            // work.vmkv".
            const size_t slash = name.find_last_of("/\\");
            if (slash != std::string::npos) name.erase(0, slash + 1);
            text = QString("%1:  ").arg(QChar(letter)) + QString::fromStdString(name).toLower();
        } else {
            text = QString::fromUtf8(LOOKUP_ERROR_TEXT);
        }
        // "&" in a file name is shown as it is, not taken as a shortcut mark.
        QAction* item = submenu->addAction(text.replace('&', "&&"));
        const unsigned id = ID_TRAY_EXPLORE_DRIVE + i;
        item->setObjectName(QString::number(id));
        explore_letters_[i] = letter;
        // The choice comes back as an ordinary command: the second item posts 5001, and command()
        // calls explore(1).
        connect(item, &QAction::triggered, this, [this, id] { post_window_message(this, WM_COMMAND_MESSAGE, id, 0); });
    }
}

void C_COMMAND_WINDOW::show_with_menu() {
    // The menu and the layout are built on the first call only; later calls just show the window
    // again.
    if (!own_menu_) {
        own_menu_ = std::make_unique<QMenu>();
        fill_tray_menu(own_menu_.get(), this);
        adopt_menu(own_menu_.get());
        setWindowTitle(AGENT_CAPTION);
        auto* layout = new QVBoxLayout(this);
        auto* text = new QLabel("Vellumark is running. Its commands are in this menu.", this);
        layout->addWidget(text);
        menu_button_ = new QPushButton("Menu", this);
        menu_button_->setObjectName("menu");
        menu_button_->setMenu(own_menu_.get());
        layout->addWidget(menu_button_);
    }
    show();
}

void C_COMMAND_WINDOW::contextMenuEvent(QContextMenuEvent* e) {
    if (own_menu_) own_menu_->popup(e->globalPos());
}

void C_COMMAND_WINDOW::closeEvent(QCloseEvent* e) {
    // The close is refused first, so answering No leaves the window open. Yes hides it through the
    // destroy message.
    e->ignore();
    command(ID_TRAY_EXIT);
}

void C_COMMAND_WINDOW::help(unsigned topic) {
    // The main program reads this flag on its way out and makes a last help call only when it is
    // set.
    help_used_ = true;
    const std::string file = agent_folder_ + "/VELLUMARK.CHM";
    ShowHelp(this, file.c_str(), topic ? 1 : 0, topic);
}
