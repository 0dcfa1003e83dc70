/*
 * Builds the Tools and Options sheet from five pages that edit one shared settings object, and
 * answers whether the person applied it. Each page fills its controls in on_init, marks the sheet
 * changed when the person edits something, and copies the controls back in on_apply. The volume
 * and tool pages change nothing themselves but start utilities through the command window, which
 * also posts them device changes. Only one sheet exists at a time. The functions at the end handle
 * starting at log-on, the driver's state text and the check of a stored primary path.
 */
#include "agent/options_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>

#include "agent/agent_messages.h"
#include "agent/command_window.h"
#include "agent/smartcard_sheet.h"
#include "agent/tool_icons.h"
#include "agent/tray_settings.h"
#include "agent/window_list.h"
#include "engine/brand/library_brand.h"
#include "engine/devices/security_device.h"
#include "engine/devices/token_settings.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/browser.h"
#include "platform/disks/host_drives.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/files/text_cut.h"
#include "platform/processes/program_names.h"
#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"

namespace {

// Points at a sheet on the stack of show_tools_and_options() while that call runs, and is null
// otherwise.
QPointer<C_PROPERTY_SHEET> g_showing;

constexpr size_t k_options_drive_list_room = 32;
constexpr size_t k_options_path_room = 260;
constexpr char k_help_file[] = "VELLUMARK.CHM";


// True when path lies inside folder (not the folder itself).
bool inside(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    // The slash at the end keeps neighbours apart: "/mnt/ab" is not inside "/mnt/a". The root
    // folder already ends in one and gets no second.
    const std::string base = folder.back() == '/' ? folder : folder + "/";
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0;
}

// ---- Primary Volume ----

class C_PRIMARY_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_PRIMARY_PAGE(S_TRAY_SETTINGS& settings) : C_PROPERTY_PAGE("Primary Volume", 1800), settings_(settings) {
        setObjectName("109");
        auto* layout = new QGridLayout(this);
        layout->addWidget(new QLabel("Primary volume file:", this), 0, 0, 1, 2);
        file_ = with_id(new QLineEdit(this), 1003);
        // The field counts characters, while the stored path is limited in bytes, so on_apply()
        // has to cut the UTF-8 text once more.
        file_->setMaxLength(static_cast<int>(k_options_path_room - 1));
        layout->addWidget(file_, 1, 0);
        browse_ = with_id(new QToolButton(this), 1004);
        browse_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
        browse_->setIconSize(QSize(16, 16));
        layout->addWidget(browse_, 1, 1);
        layout->addWidget(new QLabel("Drive:", this), 2, 0, 1, 2);
        drive_ = with_id(new QComboBox(this), 1006);
        drive_->addItem("Any", 0);
        // Each entry carries its drive number, counted from A as 1: 4 shows 'A' + 3, which is D,
        // and 26 shows Z. A to C are not offered.
        for (int n = 4; n <= 26; ++n) drive_->addItem(QString(QChar('A' + n - 1)), n);
        layout->addWidget(drive_, 3, 0);
        startup_ = with_id(new QCheckBox("Prompt to open this volume each time you log in.", this), 1027);
        layout->addWidget(startup_, 4, 0, 1, 2);
        layout->setRowStretch(5, 1);
    }

protected:
    void on_init() override {
        startup_->setChecked(settings_.map_primary_on_startup != 0);
        file_->setText(QString::fromStdString(settings_.map_primary_filepath));
        const int at = drive_->findData(static_cast<int>(settings_.map_primary_drive));
        // A stored number without an entry, such as 2, is not found and is shown as "Any".
        drive_->setCurrentIndex(at >= 0 ? at : 0);
        // Connected after the controls are filled, so that showing the stored values does not
        // already mark the sheet as changed.
        connect(browse_, &QToolButton::clicked, this, [this] { browse(); });
        connect(file_, &QLineEdit::textEdited, this, [this] { changed(); });
        connect(drive_, &QComboBox::currentIndexChanged, this, [this] { changed(); });
        connect(startup_, &QCheckBox::toggled, this, [this] { changed(); });
    }

    void on_activate() override {
        const std::string& current = settings_.map_primary_filepath;
        // When the path at hand is too short or its file is missing, the stored value is read
        // again and taken over if it passes usable_stored_primary(). Otherwise the field keeps
        // what it has.
        if (current.size() < 3 || !os_file_exists(current.c_str())) {
            std::string stored;
            SettingsStore(SettingsHive::user).read_text(TRAY_SETTINGS_KEY, "MapPrimaryFilepath", &stored);
            if (usable_stored_primary(stored)) {
                // The cut keeps to at most 259 bytes without splitting a UTF-8 character. The
                // result goes into the shared settings at once, without waiting for Apply.
                settings_.map_primary_filepath = stored.substr(0, utf8_cut_length(stored, k_options_path_room - 1));
                file_->setText(QString::fromStdString(settings_.map_primary_filepath));
            }
        }
        file_->deselect();
    }

    bool on_apply() override {
        settings_.map_primary_on_startup = startup_->isChecked() ? 1 : 0;
        settings_.map_primary_drive = static_cast<uint32_t>(drive_->currentData().toInt());
        const std::string path = file_->text().toStdString();
        // This changes the settings in memory only. They are written by the Options page's
        // on_apply() and by the command window after an applied sheet.
        settings_.map_primary_filepath = path.substr(0, utf8_cut_length(path, k_options_path_room - 1));
        return true;
    }

private:
    void browse() {
        std::string path;
        if (prompter().choose_file("Select Primary Volume", "Vellumark Volume Files", "*.vmkv *.qvol", &path) !=
            PROMPT_ENTERED)
            return;
        file_->setText(QString::fromStdString(path));
        // Text set by the program does not raise textEdited, so the change has to be reported
        // here.
        changed();
    }

    S_TRAY_SETTINGS& settings_;
    QLineEdit* file_;
    QToolButton* browse_;
    QComboBox* drive_;
    QCheckBox* startup_;
};

// ---- Open Volumes ----

enum : unsigned { ID_OPEN_EXPLORE = 40011, ID_OPEN_CLOSE = 40012, ID_OPEN_CLOSE_ALL = 118, ID_OPEN_CANCEL = 40013 };

class C_OPEN_VOLUMES_PAGE : public C_PROPERTY_PAGE {
public:
    C_OPEN_VOLUMES_PAGE(C_COMMAND_WINDOW* window, S_TRAY_SETTINGS& settings)
        : C_PROPERTY_PAGE("Open Volumes", 1801), window_(window), settings_(settings) {
        setObjectName("111");
        auto* layout = new QVBoxLayout(this);
        list_ = with_id(new QTreeWidget(this), 1026);
        list_->setRootIsDecorated(false);
        list_->setHeaderLabels({"Drive", "Volume File"});
        list_->setColumnWidth(0, 50);
        list_->setColumnWidth(1, 260);
        list_->setContextMenuPolicy(Qt::CustomContextMenu);
        layout->addWidget(list_);
    }
    ~C_OPEN_VOLUMES_PAGE() override {
        // Leaves the list, so that the window does not post device changes to a page that is gone.
        // The guarded pointer is null when the window went first.
        if (window_) window_->device_change_list().remove(this);
    }

    // What the menu item does for the item in that row.
    void menu_command(unsigned id, int row) {
        // A row that no longer exists gives null, and the command is dropped.
        QTreeWidgetItem* item = list_->topLevelItem(row);
        if (!item || !window_) return;
        // The letter comes from the item's data, not from the text shown in the column.
        const char letter = static_cast<char>(item->data(0, Qt::UserRole).toInt());
        switch (id) {
        case ID_OPEN_EXPLORE: window_->explore_drive(letter); return;
        case ID_OPEN_CLOSE: {
            char line[96];
            // Drive D with sound on and force off gives " /unmap=D: /sound=1 /force=0 /go ". Even
            // two ten-digit numbers make only 51 characters, well within the buffer.
            std::snprintf(line, sizeof line, " /unmap=%c: /sound=%u /force=%u /go ", letter, settings_.map_dlg_sound,
                          settings_.unmap_force);
            window_->run_utility("VMKOPEN", line);
            return;
        }
        case ID_OPEN_CLOSE_ALL: window_->run_utility("VMKOPEN", CLOSE_ALL_LINE); return;
        default: return;
        }
    }

protected:
    void on_init() override {
        // From here on the window posts device changes to this page; the destructor ends that.
        if (window_) window_->device_change_list().add(this);
        connect(list_, &QTreeWidget::itemDoubleClicked, this,
                [this](QTreeWidgetItem* item) { menu_command(ID_OPEN_EXPLORE, list_->indexOfTopLevelItem(item)); });
        connect(list_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) { menu(at); });
    }
    // The list is read afresh each time the page comes forward, as volumes may have been opened or
    // closed meanwhile.
    void on_activate() override { refill(); }

    bool event(QEvent* e) override {
        // Window messages end here whether or not they matter to the page; all other events go to
        // the base class. Only an arrival or a completed removal rereads the list.
        if (e->type() != C_WINDOW_MESSAGE::event_type()) return C_PROPERTY_PAGE::event(e);
        const auto* m = static_cast<C_WINDOW_MESSAGE*>(e);
        if (m->message == WM_DEVICECHANGE_MESSAGE &&
            (m->wparam == DBT_DEVICEARRIVAL || m->wparam == DBT_DEVICEREMOVECOMPLETE))
            refill();
        return true;
    }

private:
    void refill() {
        // Cleared before the driver is asked, so without a driver or an answer the page shows an
        // empty list and not the old one.
        list_->clear();
        C_DRIVER* driver = window_ ? window_->driver() : nullptr;
        char letters[k_options_drive_list_room] = {};
        if (!driver || driver->list_drives(letters, sizeof letters) != VE_SUCCESS) return;
        // Stops at the zero or at the end of the buffer, so a list that filled it completely would
        // not be overrun.
        for (size_t i = 0; i < sizeof letters && letters[i]; ++i) {
            auto* item = new QTreeWidgetItem(list_);
            item->setText(0, QString("%1:").arg(QChar(letters[i])));
            // The letter is kept as a number beside the text, for menu_command() to read back.
            item->setData(0, Qt::UserRole, static_cast<int>(letters[i]));
            char path[k_options_path_room] = {};
            // Linux paths keep their case: a lower-cased path would name another file.
            item->setText(1, driver->get_volume_file(path, sizeof path, letters[i]) == VE_SUCCESS
                                 ? QString::fromStdString(path)
                                 : QString::fromUtf8(LOOKUP_ERROR_TEXT));
        }
    }

    void menu(const QPoint& at) {
        QTreeWidgetItem* item = list_->itemAt(at);
        // A click below the last row opens no menu, since its commands need a drive.
        if (!item) return;
        QMenu menu(this);
        menu.setObjectName("112");
        QAction* explore = menu.addAction("Explore");
        // Bold marks the default command, the one a double click on the row also runs.
        QFont bold = explore->font();
        bold.setBold(true);
        explore->setFont(bold);
        explore->setData(ID_OPEN_EXPLORE);
        menu.addAction("Close")->setData(ID_OPEN_CLOSE);
        menu.addAction("Close All")->setData(ID_OPEN_CLOSE_ALL);
        menu.addSeparator();
        menu.addAction("Cancel")->setData(ID_OPEN_CANCEL);
        const int row = list_->indexOfTopLevelItem(item);
        // exec() waits for the choice and returns null when the menu is dismissed. Cancel returns
        // its own id, which menu_command() does not act on.
        if (QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at))) menu_command(chosen->data().toUInt(), row);
    }

    QPointer<C_COMMAND_WINDOW> window_;
    S_TRAY_SETTINGS& settings_;
    QTreeWidget* list_;
};

// ---- Tools ----

struct TOOL {
    int button;
    // The system name serves twice, to pick the button's icon and to start the utility.
    const char* program;
    int title_id;
    const char* title;
};
// The rows appear in this order, not in the order of the button ids. A tool added here gets its
// button, title and start command without further code.
constexpr TOOL k_tools[] = {
    {1015, "VMKREKEY", 1020, "Change Volume Password"},
    {1016, "VMKRESIZE", 1021, "Resize Volume"},
    {1017, "VMKINFO", 1022, "View or Change Properties"},
    {1019, "VMKMAKE", 1023, "Create New Volume"},
    {1018, "VMKWATCH", 1024, "Volume Activity Monitor"},
};

class C_TOOLS_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_TOOLS_PAGE(C_COMMAND_WINDOW* window) : C_PROPERTY_PAGE("Tools", 1802), window_(window) {
        setObjectName("110");
        auto* layout = new QGridLayout(this);
        QFont title_font(font());
        title_font.setBold(true);
        int row = 0;
        for (const TOOL& tool : k_tools) {
            auto* button = with_id(new QToolButton(this), tool.button);
            button->setIcon(tool_icon(tool.program));
            button->setIconSize(QSize(32, 32));
            // Points at a string literal in the constant table, so the handler may keep it for as
            // long as the button lives.
            const char* program = tool.program;
            connect(button, &QToolButton::clicked, this, [this, program] { start(program); });
            auto* title = with_id(new QLabel(tool.title, this), tool.title_id);
            title->setFont(title_font);
            title->setStyleSheet("color: #464646; background: transparent;");
            layout->addWidget(button, row, 0);
            layout->addWidget(title, row, 1);
            ++row;
        }
        layout->setColumnStretch(1, 1);
        layout->setRowStretch(row, 1);
    }

private:
    void start(const char* program) {
        if (!window_) return;
        // The sheet's native window id is handed over as a decimal number, or 0 when the page is
        // in no sheet.
        const unsigned long handle = sheet() ? static_cast<unsigned long>(sheet()->winId()) : 0;
        window_->run_utility(program, " /window=" + std::to_string(handle));
    }

    QPointer<C_COMMAND_WINDOW> window_;
};

// ---- Options ----

class C_OPTIONS_PAGE : public C_PROPERTY_PAGE {
public:
    C_OPTIONS_PAGE(S_TRAY_SETTINGS& settings, C_COMMAND_WINDOW* window)
        : C_PROPERTY_PAGE("Options", 1803), settings_(settings), window_(window) {
        setObjectName("136");
        auto* layout = new QVBoxLayout(this);
        sound_ = with_id(new QCheckBox("Play sounds", this), 1012);
        explore_ = with_id(new QCheckBox("Show the files in a file window after opening", this), 1013);
        removable_ = with_id(new QCheckBox("Open volumes as removable media", this), 1014);
        force_ = with_id(new QCheckBox("Do not warn about open files when closing", this), 1002);
        for (QCheckBox* box : {sound_, explore_, removable_, force_}) layout->addWidget(box);
        layout->addWidget(new QLabel("Security device:", this));
        // The list takes the page's width, its longest choice being wider than the room left
        // beside a button; the device's options follow below it.
        devices_ = with_id(new QComboBox(this), 1039);
        devices_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        layout->addWidget(devices_);
        auto* row = new QHBoxLayout;
        options_ = with_id(new QPushButton("Options...", this), 1041);
        row->addStretch(1);
        row->addWidget(options_);
        layout->addLayout(row);
        layout->addStretch(1);
    }

protected:
    void on_init() override {
        sound_->setChecked(settings_.map_dlg_sound != 0);
        explore_->setChecked(settings_.map_dlg_explore != 0);
        removable_->setChecked(settings_.map_dlg_removable != 0);
        force_->setChecked(settings_.unmap_force != 0);
        // Runs before the handlers are connected and sets the button's state itself, so opening
        // the page reports no change.
        fill_devices();
        for (QCheckBox* box : {sound_, explore_, removable_, force_})
            connect(box, &QCheckBox::toggled, this, [this] { changed(); });
        connect(devices_, &QComboBox::currentIndexChanged, this, [this] {
            // Each choice both marks the sheet changed and decides anew whether the device has
            // options to show.
            changed();
            update_options_button();
        });
        connect(options_, &QPushButton::clicked, this, [this] { device_options(); });
    }

    bool on_apply() override {
        settings_.map_dlg_sound = sound_->isChecked() ? 1 : 0;
        settings_.map_dlg_explore = explore_->isChecked() ? 1 : 0;
        settings_.map_dlg_removable = removable_->isChecked() ? 1 : 0;
        settings_.unmap_force = force_->isChecked() ? 1 : 0;
        const int data = devices_->currentIndex() >= 0 ? devices_->currentData().toInt() : 0;
        // 0 and 1 stand for the two words and any other value is stored as its digits, so a device
        // of type 7 would be stored as "7". The device types must therefore stay clear of 0 and 1.
        // An empty selection counts as 0.
        settings_.external_security_device = data == 0 ? "DISABLED" : data == 1 ? "AUTODETECT" : std::to_string(data);
        // Writes the whole settings object, with what other pages have already put into it, not
        // just this page's values.
        settings_.save();
        return true;
    }

private:
    void fill_devices() {
        // Clearing, filling and selecting would each raise currentIndexChanged. They are kept
        // quiet here, which is why the button is updated by hand at the end.
        const QSignalBlocker quiet(devices_);
        devices_->clear();
        devices_->addItem("Disabled", 0);
        bool any_autodetectable = false;
        for (int type = DEVICE_SPHINX; type <= DEVICE_DEEPNET; ++type) {
            C_SECURITY_DEVICE* device = create_security_device(type, 0);
            // A type that cannot be created is left out of the list. Each device that was created
            // is released in the same pass, whether it was listed or not.
            if (!device) continue;
            if (device->is_selectable()) {
                devices_->addItem(QString::fromUtf8(device->device_name()), type);
                any_autodetectable |= device->is_autodetectable() != 0;
            }
            device->release();
        }
        if (!any_autodetectable) devices_->insertItem(1, AUTODETECT_ITEM_TEXT, 1);
        const std::string& chosen = settings_.external_security_device;
        int at = 0;
        if (chosen == "AUTODETECT") {
            at = devices_->findData(1);
        } else if (chosen != "DISABLED") {
            C_DEVICE_HOLDER holder;
            if (C_SECURITY_DEVICE* device = holder.device()) {
                // A device in use that is not among the selectable ones is not found; -1 then
                // becomes 0, and "Disabled" is shown.
                at = std::max(0, devices_->findData(device->device_type()));
                device->release();
            }
        }
        devices_->setCurrentIndex(at);
        update_options_button();
    }

    void update_options_button() {
        bool enable = false;
        const int type = devices_->currentIndex() >= 0 ? devices_->currentData().toInt() : 0;
        // The first two choices are not devices, so the button stays grey for them. For the others
        // a device is created only to ask whether it has options, and released at once.
        if (type >= DEVICE_SPHINX) {
            if (C_SECURITY_DEVICE* device = create_security_device(type, 0)) {
                enable = device->has_options() != 0;
                device->release();
            }
        }
        options_->setEnabled(enable);
    }

    void device_options() {
        const int type = devices_->currentData().toInt();
        C_SECURITY_DEVICE* device = create_security_device(type, 0);
        if (!device) return;
        device->show_options(this);
        // The session is opened before the token settings are loaded and stays open while the
        // smartcard sheet is shown. It has to end before the device is released, since
        // end_session() is called on that same device.
        device->begin_session(this);
        C_TOKEN_SETTINGS token_settings(0);
        token_settings.load();
        show_smartcard_sheet(this, device, token_settings, window_);
        device->end_session();
        device->release();
        token_settings.save();
    }

    S_TRAY_SETTINGS& settings_;
    QPointer<C_COMMAND_WINDOW> window_;
    QCheckBox *sound_, *explore_, *removable_, *force_;
    QComboBox* devices_;
    QPushButton* options_;
};

// ---- About ----

class C_ABOUT_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_ABOUT_PAGE(C_COMMAND_WINDOW* window) : C_PROPERTY_PAGE("About", 1804), window_(window) {
        setObjectName("107");
        auto* layout = new QVBoxLayout(this);
        title_ = with_id(new QLabel(PRODUCT_TITLE_TEXT, this), 1037);
        state_ = with_id(new QLabel(this), 1025);
        group_ = with_id(new QLabel(this), 1113);
        logon_ = with_id(new QCheckBox("&Run this system tray utility automatically each time you log in.", this),
                       1000);
        tour_ = with_id(new QPushButton("&Video Tour...", this), 1107);
        for (QWidget* w : std::initializer_list<QWidget*>{title_, state_, group_, logon_})
            layout->addWidget(w);
        layout->addWidget(tour_, 0, Qt::AlignLeft);
        layout->addStretch(1);
    }

protected:
    void on_init() override {
        uint16_t words[4] = {};
        C_DRIVER* driver = window_ ? window_->driver() : nullptr;
        // No window, no driver and a failed version call all lead to the same "not loaded" text.
        // The words stay zero then and are not read.
        const bool answered = driver && driver->get_version(words);
        state_->setText(QString::fromStdString(driver_state_text(answered, words)));
        const char* group = brand_dh_groupname();
        // The name may be null, so an empty text takes its place, and the label is hidden unless
        // there is a name to show.
        group_->setText(QString("Group: %1").arg(QString::fromUtf8(group ? group : "")));
        group_->setVisible(group && *group);
        // The box shows the autostart entry itself and not a value from the tray settings, so it
        // follows changes made outside the agent.
        logon_->setChecked(starts_at_logon());
        // clicked is raised by the person and not by setChecked().
        connect(logon_, &QCheckBox::clicked, this, [this] { changed(); });
        connect(tour_, &QPushButton::clicked, this, [] {
            // The built-in address is filled in first, and the machine-wide setting is then read
            // over it.
            std::string address = PRODUCT_TOUR_DEFAULT;
            read_registry_text(SettingsHive::machine, k_settings_root, PRODUCT_TOUR_VALUE, &address);
            launch_browser(nullptr, address.c_str());  // which says so when it fails
        });
    }

    bool on_apply() override {
        // Not reported, as the other settings the sheet cannot write.
        set_start_at_logon(logon_->isChecked(),
                           installation_directory() + "/" + linux_program_file("VMKAGENT"));
        return true;
    }

private:
    QPointer<C_COMMAND_WINDOW> window_;
    QLabel *title_, *state_, *group_;
    QCheckBox* logon_;
    QPushButton* tour_;
};

}  // namespace

C_PROPERTY_SHEET* tools_and_options_sheet() { return g_showing.data(); }

bool show_tools_and_options(C_COMMAND_WINDOW* window, S_TRAY_SETTINGS& settings) {
    // While the sheet runs, messages still arrive, and starting the agent a second time asks for
    // this sheet again. The open one is then brought forward, and false keeps this second caller
    // from saving settings that are still being edited.
    if (g_showing) {
        g_showing->raise();
        g_showing->activateWindow();
        return false;
    }
    C_PROPERTY_SHEET sheet(nullptr, TOOLS_SHEET_CAPTION,
                           (window ? window->agent_folder() : installation_directory()) + "/" + k_help_file);
    sheet.setObjectName("ToolsAndOptions");
    sheet.add_page(new C_PRIMARY_PAGE(settings));
    sheet.add_page(new C_OPEN_VOLUMES_PAGE(window, settings));
    sheet.add_page(new C_TOOLS_PAGE(window));
    sheet.add_page(new C_OPTIONS_PAGE(settings, window));
    sheet.add_page(new C_ABOUT_PAGE(window));
    sheet.set_placement([](C_PROPERTY_SHEET* s) { place_on_screen_third(s); });
    // Set before run(), which returns only when the sheet is closed, so a request arriving
    // meanwhile finds it.
    g_showing = &sheet;
    sheet.run();
    g_showing = nullptr;
    return sheet.applied();
}

std::string autostart_file() { return user_autostart_folder() + "/" + AUTOSTART_FILE; }

bool starts_at_logon() { return autostart_enabled(AUTOSTART_FILE); }

int set_start_at_logon(bool on, const std::string& agent_path) {
    // The lower-case word works because read_agent_words() folds the line to capitals. A start at
    // log-on can thus also open the primary volume.
    return set_autostart(AUTOSTART_FILE, on, agent_path, "/winstart", "Vellumark system tray utility");
}

std::string driver_state_text(bool answered, const uint16_t words[4]) {
    if (!answered) return "(Driver Not Loaded)";
    char text[64];
    // The numbers are taken from the end: words 7, 0, 2, 5 give "v5.02.007". The word at index 1
    // is not shown. Three five-digit values still fit in the buffer.
    std::snprintf(text, sizeof text, "Driver Loaded, v%u.%02u.%03u", static_cast<unsigned>(words[3]),
                  static_cast<unsigned>(words[2]), static_cast<unsigned>(words[0]));
    return text;
}

bool usable_stored_primary(const std::string& path) {
    // Paths of four characters or fewer are refused before anything is looked up.
    if (path.size() <= 4) return false;
    // Under the drive folder or on a listed host drive, the place alone is enough and the file is
    // not looked for. A path anywhere else counts only if the file exists now.
    if (inside(path, drives_root())) return true;
    for (const S_HOST_DRIVE& drive : host_drives())
        if (inside(path, drive.mount_point)) return true;
    return os_file_exists(path.c_str()) != 0;
}
