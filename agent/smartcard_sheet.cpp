/*
 * Builds and runs the modal properties sheet for one security device, with one page class per tab.
 * The pages share a single S_SHEET_STATE holding the device, the caller's settings, the command
 * window and a refresh flag; a page that may have changed the card sets the flag and the password
 * page reloads when it is next activated. Device capabilities decide which pages are added and
 * which controls are shown or enabled. Slot events reach the password and About pages as window
 * messages through the command window's event list, which a page must leave before it is
 * destroyed.
 */
#include "agent/smartcard_sheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/agent_messages.h"
#include "agent/command_window.h"
#include "agent/password_dialogs.h"
#include "agent/tray_settings.h"
#include "agent/virtual_card_dialogs.h"
#include "agent/window_list.h"
#include "engine/devices/password_entries.h"
#include "engine/devices/security_device.h"
#include "engine/devices/token_device.h"
#include "engine/devices/token_settings.h"
#include "engine/driver/driver_client.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/instance_bus.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/files/text_cut.h"

namespace {

constexpr char k_caption[] = "Vellumark";
constexpr char k_help_file[] = "VELLUMARK.CHM";
constexpr size_t k_drive_list_room = 32;
constexpr size_t k_path_room = 260;

// Set only while sheet.run() is going on, so a second request can find the sheet and raise it
// instead of building another over the same device.
QPointer<C_PROPERTY_SHEET> g_showing;

void warn(const std::string& text) { prompter().message(text, k_caption, PROMPT_ICON::warning); }

// What the pages share.
struct S_SHEET_STATE {
    C_SECURITY_DEVICE* device;
    C_TOKEN_SETTINGS& settings;
    QPointer<C_COMMAND_WINDOW> window;
    // Raised by the Tools page after a self test, a restart, or a carried-out import or export.
    // C_PASSWORDS_PAGE::reload() lowers it again.
    bool refresh = false;
};

// Gives the number registered for the device event name. The event() handlers compare incoming
// messages with it, so the sender has to register the same name.
uint32_t device_event_message() { return InstanceBus::register_message(DEVICE_EVENTS_MESSAGE); }

// Qt keeps override cursors on a stack, so each set needs exactly one restore. Tying the pair to a
// scope keeps it balanced on every way out of the block.
class C_WAIT_CURSOR {
public:
    C_WAIT_CURSOR() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~C_WAIT_CURSOR() { QApplication::restoreOverrideCursor(); }
};

// ---- Passwords ----

enum : unsigned { ID_ENTRY_EDIT = 105, ID_ENTRY_DELETE = 106, ID_ENTRY_CANCEL = 40013 };

// Shows the card's entries and changes them. Each row stores the address of its entry in the
// global password_entries() list, so rows and list must change together: a row may not outlive its
// entry. Changes go to the card first, and the list and the rows follow only when the card
// accepted them.
class C_PASSWORDS_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_PASSWORDS_PAGE(S_SHEET_STATE& state) : C_PROPERTY_PAGE("Passwords", 1810), state_(state) {
        setObjectName("116");
        auto* layout = new QVBoxLayout(this);
        list_ = with_id(new QTreeWidget(this), 1026);
        list_->setRootIsDecorated(false);
        // The column order is fixed by the indices 0 to 3 in show_entry(); change both together.
        list_->setHeaderLabels({"Filename", "Password", "Description", "Serial Number"});
        const int widths[] = {110, 60, 130, 80};
        for (int i = 0; i < 4; ++i) list_->setColumnWidth(i, widths[i]);
        // Without this policy the tree does not emit customContextMenuRequested, and menu() would
        // never run.
        list_->setContextMenuPolicy(Qt::CustomContextMenu);
        layout->addWidget(list_);
        card_label_ = with_id(new QLabel(this), 1046);
        layout->addWidget(card_label_);
        auto* row = new QHBoxLayout;
        add_ = with_id(new QPushButton("Add...", this), 1045);
        edit_ = with_id(new QPushButton("Edit...", this), 1043);
        delete_ = with_id(new QPushButton("Delete", this), 1044);
        for (QPushButton* b : {add_, edit_, delete_}) row->addWidget(b);
        row->addStretch(1);
        layout->addLayout(row);
    }
    ~C_PASSWORDS_PAGE() override {
        // Leaving the event list comes first, so no slot event can call reload() on a page being
        // destroyed. Emptying the global list then keeps the entries, passwords included, from
        // staying in it after the sheet closes.
        leave_events();
        password_entries().clear();
    }

    void command(unsigned id) {
        if (id == ID_ENTRY_EDIT) edit();
        if (id == ID_ENTRY_DELETE) remove();
    }

protected:
    void on_init() override {
        connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { update_buttons(); });
        connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { edit(); });
        connect(list_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) { menu(at); });
        connect(add_, &QPushButton::clicked, this, [this] { add(); });
        connect(edit_, &QPushButton::clicked, this, [this] { edit(); });
        connect(delete_, &QPushButton::clicked, this, [this] { remove(); });
        reload();
    }
    void on_activate() override {
        // The page listens for slot events only between activation and deactivation. The refresh
        // flag covers what the Tools page did in the meantime.
        if (state_.window) state_.window->device_event_list().add(this);
        if (state_.refresh) reload();
    }
    void on_deactivate() override { leave_events(); }

    bool event(QEvent* e) override {
        // Ordinary Qt events go to the base class. Window messages end here, whether or not they
        // match, and only a slot event makes the list reload.
        if (e->type() != C_WINDOW_MESSAGE::event_type()) return C_PROPERTY_PAGE::event(e);
        const auto* m = static_cast<C_WINDOW_MESSAGE*>(e);
        if (m->message == device_event_message() && m->wparam == DEVICE_EVENT_SLOT) reload();
        return true;
    }

private:
    void leave_events() {
        if (state_.window) state_.window->device_event_list().remove(this);
    }

    bool token() { return state_.device->token_present() != 0; }

    QString password_text(const S_PASSWORD_ENTRY& e) const {
        // The mask has the same eight asterisks for every entry, so it does not give away a
        // password's length.
        return state_.settings.RevealPasswords ? QString::fromUtf8(e.password) : QString(MASKED_PASSWORD_TEXT);
    }

    void show_entry(QTreeWidgetItem* item, const S_PASSWORD_ENTRY& e) {
        item->setText(0, QString::fromUtf8(e.volume_file));
        item->setText(1, password_text(e));
        item->setText(2, QString::fromUtf8(e.description));
        item->setText(3, QString::fromUtf8(e.serial_number));
        // The address of e itself is stored, so e must be the element inside password_entries(),
        // never a local copy. That is why add() passes kept rather than *pending, and edit()
        // passes *e rather than changed.
        item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(&e)));
    }

    // Turns the first selected row back into its list entry, or gives null when nothing is
    // selected. The pointer holds only as long as the entry stays in the list; reload() clears
    // them all.
    S_PASSWORD_ENTRY* selected_entry() const {
        const QList<QTreeWidgetItem*> items = list_->selectedItems();
        if (items.isEmpty()) return nullptr;
        return reinterpret_cast<S_PASSWORD_ENTRY*>(items.first()->data(0, Qt::UserRole).value<quintptr>());
    }

    void reload() {
        // Rows go before the entries they point to, so no row is left holding the address of a
        // cleared entry. With no card present nothing is loaded, and both the list and the view
        // stay empty.
        list_->clear();
        C_PASSWORD_ENTRY_LIST& list = password_entries();
        list.clear();
        if (token()) {
            C_WAIT_CURSOR wait;
            list.load(this, state_.device);
        }
        // The loop variable has to be a reference: show_entry() keeps its address in the row.
        for (S_PASSWORD_ENTRY& e : list) show_entry(new QTreeWidgetItem(list_), e);
        update_card_label();
        update_buttons();
        state_.refresh = false;
    }

    void update_card_label() {
        if (!token()) {
            card_label_->setText(NO_CARD_TEXT);
            return;
        }
        // The card's details are fetched anew before the label is read, since another card may
        // have been inserted since the last call.
        state_.device->load_card_info();
        card_label_->setText(QString::fromUtf8(state_.device->card_label()));
    }

    void update_buttons() {
        // Edit and Delete need a selected row, while Add needs only a card in the reader.
        const bool chosen = selected_entry() != nullptr;
        edit_->setEnabled(chosen);
        delete_->setEnabled(chosen);
        add_->setEnabled(token());
    }

    // An open drive whose volume file is this very file.
    bool presently_open(const std::string& path) const {
        // With no window, no driver or a failed drive query the answer is false, and add() then
        // reports the file as not being a volume.
        C_DRIVER* driver = state_.window ? state_.window->driver() : nullptr;
        char letters[k_drive_list_room] = {};
        if (!driver || driver->list_drives(letters, sizeof letters) != VE_SUCCESS) return false;
        const std::string wanted = canonical_file_name(path);
        // The buffer starts zeroed and is read as one drive letter per byte up to the first zero.
        // With "DF" the loop asks for the volume files of D and F and stops at the third byte. A
        // drive whose file cannot be read is passed over.
        for (size_t i = 0; i < sizeof letters && letters[i]; ++i) {
            char file[k_path_room] = {};
            if (driver->get_volume_file(file, sizeof file, letters[i]) == VE_SUCCESS &&
                canonical_file_name(file) == wanted)
                return true;
        }
        return false;
    }

    // Runs in a fixed order: choose the file, read its header, refuse a duplicate, ask for the
    // password, write to the card, and only then add to the list and the view. Leaving at any step
    // before the last keeps list and view without the new entry.
    void add() {
        C_PASSWORD_ENTRY_LIST& list = password_entries();
        // The duplicate check below needs the card's entries in the list. A selected row shows
        // they are there already; otherwise they are read again, and nothing is added if the list
        // did not load.
        if (!selected_entry()) {
            reload();
            if (!list.loaded()) return;
        }
        std::string path;
        if (prompter().choose_file("Vellumark volume file:", "Vellumark Files (.vmkv)", "*.vmkv", &path) !=
            PROMPT_ENTERED)
            return;
        char serial[DEVICE_SERIAL_BYTES] = {};
        std::string description;
        {
            // The header is confined to this block, so it is destroyed before the entry dialog
            // opens; in add mode that dialog checks the password against the same file.
            C_HEADER header;
            if (header.open(path.c_str(), 1) != VE_SUCCESS) {
                // A volume that is in use also fails to open, so the drives are searched to tell
                // that case from a file that is no volume at all.
                if (presently_open(path))
                    warn("This volume is presently open. Only closed volumes may\rbe added using this utility. "
                         "Please close the volume and try again.");
                else
                    warn("The selected file was not a Vellumark volume.");
                return;
            }
            header.GetSerialNumberString(serial, sizeof serial);
            description = header.description();
        }
        if (list.find(serial)) {
            warn("An entry for this volume already exists. Duplicates are not allowed.");
            return;
        }
        // Only the last part of the path is kept in the entry: "/home/a/x.vmkv" has its last slash
        // at 7, so substr(8) gives "x.vmkv". A path without a slash is taken whole. The dialog
        // still gets the full path, which it needs to check the password.
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        auto pending = std::make_unique<S_PASSWORD_ENTRY>();
        // The volume's serial number serves as both the key and the shown serial number. The
        // password starts empty and is filled in by the dialog.
        pending->set(serial, "", name, description, serial);
        {
            C_ENTRY_DIALOG dialog(this, true, state_.settings.RevealPasswords != 0, path, *pending);
            if (dialog.exec() != QDialog::Accepted) return;
        }
        if (!write(*pending)) {
            warn("The new entry was not written to smartcard.");
            return;
        }
        // The entry goes to the front of the list while its row goes to the bottom of the view.
        // The two orders need not agree, because each row finds its entry by address.
        S_PASSWORD_ENTRY& kept = list.push_front();
        kept.set(pending->key, pending->password, pending->volume_file, pending->description, pending->serial_number);
        show_entry(new QTreeWidgetItem(list_), kept);
        update_card_label();
    }

    // Hands one entry to the device through its entry fields and has it written; true when the
    // device reports a nonzero result. Used for new and changed entries alike, and it leaves the
    // list and the view to the caller.
    bool write(const S_PASSWORD_ENTRY& e) {
        C_SECURITY_DEVICE* device = state_.device;
        device->clear_entry();
        device->set_password(e.password);
        device->set_volume_file(e.volume_file);
        device->set_description(e.description);
        device->set_serial_number(e.serial_number);
        C_WAIT_CURSOR wait;
        const int written = device->write_entry(this);
        // The fields are cleared after a failed write as well, so the password does not stay set
        // in the device object. The result is held in a local until that is done.
        device->clear_entry();
        return written != 0;
    }

    void edit() {
        S_PASSWORD_ENTRY* e = selected_entry();
        if (!e) return;
        // The dialog works on a copy, so cancelling it or failing to write leaves the list entry
        // and its row as they were. The key is carried over with the other fields.
        S_PASSWORD_ENTRY changed;
        changed.set(e->key, e->password, e->volume_file, e->description, e->serial_number);
        {
            // The volume path is empty because only add mode checks the password against the
            // volume file.
            C_ENTRY_DIALOG dialog(this, false, state_.settings.RevealPasswords != 0, std::string(), changed);
            if (dialog.exec() != QDialog::Accepted) return;
        }
        if (!write(changed)) {
            warn("Updated password entry was not written to smartcard.");
            return;
        }
        e->set(changed.key, changed.password, changed.volume_file, changed.description, changed.serial_number);
        show_entry(list_->selectedItems().first(), *e);
    }

    void remove() {
        S_PASSWORD_ENTRY* e = selected_entry();
        if (!e) return;
        char question[400];
        std::snprintf(question, sizeof question, "Delete the smartcard entry for %s?", e->volume_file);
        if (prompter().ok_cancel(question, k_caption, PROMPT_ICON::question) != ANSWER_OK) return;
        // The device learns which entry to delete from the serial number set here, and the entry's
        // key is what is passed.
        state_.device->set_serial_number(e->key);
        if (!state_.device->delete_entry(this)) {
            warn("Unable to delete password entry located on smartcard.");
            return;
        }
        // The row is deleted before its entry is unlinked, since it holds the entry's address.
        // Both stay when the card refuses the deletion.
        delete list_->selectedItems().first();
        password_entries().unlink(e);
        update_buttons();
    }

    void menu(const QPoint& at) {
        if (!list_->itemAt(at)) return;
        // The clicked row is made current first, because edit() and remove() act on the selection
        // and not on the click position.
        list_->setCurrentItem(list_->itemAt(at));
        QMenu menu(this);
        menu.setObjectName("113");
        QAction* edit_item = menu.addAction("Edit");
        QFont bold = edit_item->font();
        bold.setBold(true);
        edit_item->setFont(bold);
        edit_item->setData(ID_ENTRY_EDIT);
        menu.addAction("Delete")->setData(ID_ENTRY_DELETE);
        menu.addSeparator();
        menu.addAction("Cancel")->setData(ID_ENTRY_CANCEL);
        // The click position is relative to the tree's viewport, so it is mapped from there to the
        // screen. exec() gives null when the menu is dismissed without a choice.
        if (QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at))) command(chosen->data().toUInt());
    }

    S_SHEET_STATE& state_;
    QTreeWidget* list_;
    QLabel* card_label_;
    QPushButton *add_, *edit_, *delete_;
};

// ---- Options ----

class C_DEVICE_OPTIONS_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_DEVICE_OPTIONS_PAGE(S_SHEET_STATE& state) : C_PROPERTY_PAGE("Options", 1807), state_(state) {
        setObjectName("115");
        auto* layout = new QVBoxLayout(this);
        reveal_ = with_id(new QCheckBox("Show passwords in the list", this), 1052);
        lockdown_ = with_id(new QCheckBox("Close every volume when the smartcard is removed", this), 1053);
        lockdown_note_ = with_id(new QLabel("(volumes opened with a password kept on the smartcard)", this), 1109);
        cache_label_ = with_id(new QLabel("Keep the PIN for:", this), 1059);
        cache_ = with_id(new QComboBox(this), 1055);
        cache_note_ = with_id(new QLabel("After that time the PIN is asked again.", this), 1060);
        cache_note2_ = with_id(new QLabel("", this), 1061);
        auto* note = with_id(new QLabel("", this), 1112);
        note->hide();
        for (const S_PIN_CACHE_TIME& t : PIN_CACHE_TIMES) cache_->addItem(t.text, t.seconds);
        for (QWidget* w : std::initializer_list<QWidget*>{reveal_, lockdown_, lockdown_note_, cache_label_, cache_,
                                                          cache_note_, cache_note2_, note})
            layout->addWidget(w);
        layout->addStretch(1);
    }

protected:
    void on_init() override {
        const int caps = state_.device->capabilities();
        reveal_->setChecked(state_.settings.RevealPasswords != 0);
        lockdown_->setChecked(state_.settings.LockdownOnRemove != 0);
        // The combo box finds the stored delay by its seconds: 300 gives index 2, and 0 gives
        // index 8, "Until Smartcard Removed". A value not in the table, such as 45, gives -1 and
        // falls back to index 0, so applying the page then stores 60.
        const int at = cache_->findData(state_.settings.PINCacheDelay);
        cache_->setCurrentIndex(at >= 0 ? at : 0);
        // Controls the device does not support are hidden but have still been filled from the
        // settings, because on_apply() reads every control, hidden or not.
        for (QWidget* w : std::initializer_list<QWidget*>{lockdown_, lockdown_note_})
            w->setVisible((caps & DEVCAP_LOCKDOWN) != 0);
        for (QWidget* w : std::initializer_list<QWidget*>{cache_, cache_label_, cache_note_, cache_note2_})
            w->setVisible((caps & DEVCAP_PIN_CACHE) != 0);
        // Connected after the controls are filled: toggled and currentIndexChanged also fire on
        // changes made by code, and would mark the page as changed before anyone touched it.
        connect(reveal_, &QCheckBox::toggled, this, [this] { changed(); });
        connect(lockdown_, &QCheckBox::toggled, this, [this] { changed(); });
        connect(cache_, &QComboBox::currentIndexChanged, this, [this] { changed(); });
    }

    bool on_apply() override {
        C_TOKEN_SETTINGS& s = state_.settings;
        s.RevealPasswords = reveal_->isChecked() ? 1 : 0;
        s.LockdownOnRemove = lockdown_->isChecked() ? 1 : 0;
        s.PINCacheDelay = cache_->currentData().toUInt();
        s.save();
        // Saving alone changes only the stored settings. The device in session is told here as
        // well, so it gets the new values without being opened again.
        state_.device->set_pin_cache_delay(static_cast<int>(s.PINCacheDelay));
        state_.device->set_lockdown_on_remove(static_cast<int>(s.LockdownOnRemove));
        return true;
    }

private:
    S_SHEET_STATE& state_;
    QCheckBox *reveal_, *lockdown_;
    QLabel *lockdown_note_, *cache_label_, *cache_note_, *cache_note2_;
    QComboBox* cache_;
};

// ---- Tools ----

class C_DEVICE_TOOLS_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_DEVICE_TOOLS_PAGE(S_SHEET_STATE& state) : C_PROPERTY_PAGE("Tools", 1806), state_(state) {
        setObjectName("119");
        auto* layout = new QGridLayout(this);
        test_ = with_id(new QPushButton("Run Test", this), 1058);
        restart_ = with_id(new QPushButton("Restart", this), 1076);
        import_ = with_id(new QPushButton("Import...", this), 1070);
        export_ = with_id(new QPushButton("Export...", this), 1071);
        layout->addWidget(test_, 0, 0);
        layout->addWidget(new QLabel("Test reading and writing the smartcard.", this), 0, 1);
        layout->addWidget(restart_, 1, 0);
        layout->addWidget(new QLabel("Restart the smartcard service.", this), 1, 1);
        layout->addWidget(import_, 2, 0);
        layout->addWidget(new QLabel("Import a password list from a backup file.", this), 2, 1);
        layout->addWidget(export_, 3, 0);
        layout->addWidget(new QLabel("Export the password list to a file.", this), 3, 1);
        layout->setRowStretch(4, 1);
    }

protected:
    void on_init() override {
        const int caps = state_.device->capabilities();
        test_->setEnabled((caps & DEVCAP_SELF_TEST) != 0);
        restart_->setEnabled((caps & DEVCAP_RESTART) != 0);
        connect(test_, &QPushButton::clicked, this, [this] {
            if (prompter().ok_cancel("Perform a simple series of read/write tests to the smartcard.\rThese tests will "
                                     "not affect any existing data on your card.\r\rPlease click Ok to proceed.",
                                     k_caption, PROMPT_ICON::question) != ANSWER_OK)
                return;
            state_.device->self_test(this);
            // Set whatever the test's outcome, so the password page reads the card again. Import
            // and export set it only when they were carried out.
            state_.refresh = true;
        });
        connect(restart_, &QPushButton::clicked, this, [this] {
            state_.device->restart();
            state_.refresh = true;
        });
        connect(import_, &QPushButton::clicked, this, [this] {
            if (run_import(this, state_.device)) state_.refresh = true;
        });
        connect(export_, &QPushButton::clicked, this, [this] {
            // The tray settings are read at the moment of the click, so the export uses the
            // minimum password length in force then.
            S_TRAY_SETTINGS agent;
            if (run_export(this, state_.device, agent.password_min_length())) state_.refresh = true;
        });
    }

private:
    S_SHEET_STATE& state_;
    QPushButton *test_, *restart_, *import_, *export_;
};

// ---- Library ----

class C_LIBRARY_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_LIBRARY_PAGE(S_SHEET_STATE& state) : C_PROPERTY_PAGE("Library", 1808), state_(state) {
        setObjectName("117");
        auto* layout = new QGridLayout(this);
        layout->addWidget(new QLabel("PKCS #11 library module:", this), 0, 0, 1, 3);
        path_ = with_id(new QLineEdit(this), 1062);
        browse_ = with_id(new QPushButton("Browse...", this), 1063);
        verify_ = with_id(new QPushButton("Verify", this), 1065);
        layout->addWidget(path_, 1, 0);
        layout->addWidget(browse_, 1, 1);
        layout->addWidget(verify_, 1, 2);
        layout->setRowStretch(2, 1);
    }

protected:
    void on_init() override {
        // textEdited fires only for typing, not for setText(). The Browse handler therefore
        // enables Verify and marks the page changed itself, and on_activate() can fill the field
        // without marking anything.
        connect(path_, &QLineEdit::textEdited, this, [this] {
            changed();
            verify_->setEnabled(!path_->text().isEmpty());
        });
        connect(browse_, &QPushButton::clicked, this, [this] {
            std::string path;
            if (prompter().choose_file("PKCS #11 compatible library:", "Library Files (.so)", "*.so", &path) !=
                PROMPT_ENTERED)
                return;
            path_->setText(QString::fromStdString(path));
            verify_->setEnabled(true);
            changed();
        });
        connect(verify_, &QPushButton::clicked, this, [this] { verify(); });
    }
    void on_activate() override {
        path_->setText(QString::fromStdString(state_.settings.PKCS11Library));
        verify_->setEnabled(!path_->text().isEmpty());
    }
    // Always returns true, so an unusable path does not hold the sheet open: the user is warned
    // and the stored path is emptied. An empty field clears the setting without calling the
    // device.
    bool on_apply() override {
        const std::string path = path_->text().toStdString();
        if (path.empty()) {
            state_.settings.PKCS11Library.clear();
            return true;
        }
        // The cast gives null for a device of another kind, which is then handled like a rejected
        // library.
        auto* library = dynamic_cast<C_PKCS11_LIBRARY_DEVICE*>(state_.device);
        if (library && library->set_library(this, path, 0)) {
            // The stored path is cut to the length utf8_cut_length gives for TOKEN_LIBRARY_MAX; a
            // shorter path is kept whole.
            state_.settings.PKCS11Library = path.substr(0, utf8_cut_length(path, TOKEN_LIBRARY_MAX));
            return true;
        }
        warn("The specified PKCS #11 library module is not valid.");
        state_.settings.PKCS11Library.clear();
        return true;
    }

private:
    // Tries the typed path without touching the settings or marking the page. A missing file is
    // reported before the device is asked to load anything.
    void verify() {
        const std::string path = path_->text().toStdString();
        if (!os_file_exists(path.c_str())) {
            warn("File does not exist.");
            return;
        }
        auto* library = dynamic_cast<C_PKCS11_LIBRARY_DEVICE*>(state_.device);
        if (library && library->set_library(this, path, 1))
            prompter().message("Success! File appears to be a valid library module.", k_caption, PROMPT_ICON::none);
    }

    S_SHEET_STATE& state_;
    QLineEdit* path_;
    QPushButton *browse_, *verify_;
};

// ---- Virtual Smartcard ----

class C_VIRTUAL_CARD_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_VIRTUAL_CARD_PAGE(S_SHEET_STATE& state) : C_PROPERTY_PAGE("Virtual Smartcard", 1809), state_(state) {
        setObjectName("122");
        auto* layout = new QGridLayout(this);
        create_ = with_id(new QPushButton("Create...", this), 1077);
        change_ = with_id(new QPushButton("Change...", this), 1078);
        layout->addWidget(create_, 0, 0);
        layout->addWidget(new QLabel("Make a USB flash drive into a virtual smartcard.", this), 0, 1);
        layout->addWidget(change_, 1, 0);
        layout->addWidget(new QLabel("Change the password (PIN) of a virtual smartcard.", this), 1, 1);
        layout->setRowStretch(2, 1);
    }

protected:
    void on_init() override {
        connect(create_, &QPushButton::clicked, this, [this] {
            // False brings no message from this page; only a completed creation is announced, and
            // the PIN change below works the same way.
            if (run_card_creation(this, state_.device, state_.window))
                prompter().message("Your virtual smartcard has been successfully created.", k_caption,
                                   PROMPT_ICON::none);
        });
        connect(change_, &QPushButton::clicked, this, [this] {
            if (run_card_pin_change(this, state_.device, state_.window))
                prompter().message("Password changed successfully.", k_caption, PROMPT_ICON::none);
        });
    }

private:
    S_SHEET_STATE& state_;
    QPushButton *create_, *change_;
};

// ---- About ----

class C_DEVICE_ABOUT_PAGE : public C_PROPERTY_PAGE {
public:
    explicit C_DEVICE_ABOUT_PAGE(S_SHEET_STATE& state) : C_PROPERTY_PAGE("About", 1805), state_(state) {
        setObjectName("114");
        auto* layout = new QGridLayout(this);
        // A label_id of 0 marks the three library rows, which are shown for every device. The five
        // rows with a label id describe the card; their ten widgets go into card_widgets_, so
        // on_init() can hide them together.
        const struct {
            int label_id, field_id;
            const char* label;
        } rows[] = {
            {0, 1047, "Manufacturer:"}, {0, 1048, "Library:"},    {0, 1049, "Cryptoki version:"},
            {1088, 1046, "Card label:"}, {1089, 1050, "Reader:"},   {1090, 1051, "Memory:"},
            {1091, 1057, "Card manufacturer:"}, {1092, 1056, "Model:"},
        };
        int row = 0;
        for (const auto& r : rows) {
            auto* label = new QLabel(r.label, this);
            if (r.label_id) with_id(label, r.label_id);
            auto* field = with_id(new QLabel(this), r.field_id);
            layout->addWidget(label, row, 0);
            layout->addWidget(field, row, 1);
            if (r.label_id) card_widgets_ << label << field;
            ++row;
        }
        layout->setRowStretch(row, 1);
        layout->setColumnStretch(1, 1);
    }
    ~C_DEVICE_ABOUT_PAGE() override {
        // Unlike the password page, this one listens from on_init() until it is destroyed, so its
        // card details follow slot events even while another tab is in front.
        if (state_.window) state_.window->device_event_list().remove(this);
    }

protected:
    void on_init() override {
        C_SECURITY_DEVICE* d = state_.device;
        text(1047, d->library_manufacturer());
        text(1048, d->library_file());
        text(1049, d->cryptoki_version());
        const bool card = (d->capabilities() & DEVCAP_CARD_INFO) != 0;
        for (QWidget* w : card_widgets_) w->setVisible(card);
        if (card) load_card();
        if (state_.window) state_.window->device_event_list().add(this);
    }

    bool event(QEvent* e) override {
        if (e->type() != C_WINDOW_MESSAGE::event_type()) return C_PROPERTY_PAGE::event(e);
        const auto* m = static_cast<C_WINDOW_MESSAGE*>(e);
        // The capability is checked here too, so a device without card information is never asked
        // for it by an event.
        if (m->message == device_event_message() && m->wparam == DEVICE_EVENT_SLOT &&
            (state_.device->capabilities() & DEVCAP_CARD_INFO))
            load_card();
        return true;
    }

private:
    void text(int id, const char* value) {
        // Looks the field up by object name, which has to be the id in decimal. The search covers
        // only this page's children, so 1046 here does not clash with the card label of the
        // password page. A null value shows as empty text.
        if (auto* label = findChild<QLabel*>(QString::number(id))) label->setText(QString::fromUtf8(value ? value : ""));
    }
    void load_card() {
        C_SECURITY_DEVICE* d = state_.device;
        // Has to run before the getters below, so that they describe the card now in the reader.
        d->load_card_info();
        text(1046, d->card_label());
        text(1050, d->card_reader());
        text(1051, d->card_memory());
        text(1057, d->card_manufacturer());
        text(1056, d->card_model());
    }

    S_SHEET_STATE& state_;
    QList<QWidget*> card_widgets_;
};

}  // namespace

C_PROPERTY_SHEET* smartcard_sheet() { return g_showing.data(); }

void show_smartcard_sheet(QWidget* owner, C_SECURITY_DEVICE* device, C_TOKEN_SETTINGS& settings,
                          C_COMMAND_WINDOW* window) {
    if (!device) return;
    // The running sheet has its own event loop, so a further request can arrive while it is open.
    // That request only brings the sheet forward; its device and settings are not used.
    if (g_showing) {
        g_showing->raise();
        g_showing->activateWindow();
        return;
    }
    // Declared before the sheet and so destroyed after it, which keeps the pages' references valid
    // to the end.
    S_SHEET_STATE state{device, settings, window};
    C_PROPERTY_SHEET sheet(owner, SMARTCARD_SHEET_CAPTION,
                           (window ? window->agent_folder() : std::string(".")) + "/" + k_help_file);
    sheet.setObjectName("SmartcardProperties");
    const int caps = device->capabilities();
    sheet.add_page(new C_PASSWORDS_PAGE(state));
    sheet.add_page(new C_DEVICE_OPTIONS_PAGE(state));
    sheet.add_page(new C_DEVICE_TOOLS_PAGE(state));
    if (caps & DEVCAP_LIBRARY_CHOICE) sheet.add_page(new C_LIBRARY_PAGE(state));
    if (caps & DEVCAP_VIRTUAL_CARD) {
        sheet.add_page(new C_VIRTUAL_CARD_PAGE(state));
        // A one-time request: it is cleared and saved before the sheet runs, so the next opening
        // starts on the usual page.
        if (settings.VirtualSmartcardTabFirst) {
            settings.VirtualSmartcardTabFirst = 0;
            settings.save();
            // Picks the page just added, so this has to stay ahead of adding the About page.
            // Without the library page the count is 4 and the index 3; with it they are 5 and 4.
            sheet.set_start_page(sheet.page_count() - 1);
        }
    }
    sheet.add_page(new C_DEVICE_ABOUT_PAGE(state));
    sheet.set_placement([](C_PROPERTY_SHEET* s) { place_beside_owner(s, 50, -50); });
    // The sheet is a local object, so the pointer is set just before run() blocks and dropped as
    // soon as it returns.
    g_showing = &sheet;
    sheet.run();
    g_showing = nullptr;
}
