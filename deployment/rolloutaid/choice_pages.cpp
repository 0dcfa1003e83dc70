// The pages of the installer's own choices: source and output files, the source's
// password, window title, features, general options, directory, menu name, the
// create-volume parameters and the installation password.
#include <openssl/crypto.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "deployment/rolloutaid/rollout_files.h"
#include "deployment/rolloutaid/rollout_wizard.h"
#include "engine/prompts/prompter.h"
#include "platform/files/text_cut.h"
#include "ui/common_ui.h"
#include "ui/property_sheet.h"

namespace {

// Lets the administrator fill in a custom installer's settings by moving values between input
// fields and the settings that choices() shares across the wizard. On each page load() copies
// named settings into the fields and store() copies them back, where the page has any to keep.
// on_next() checks what was typed and answers with the id of the page to show or with a refusal.
// The first page also reads the chosen source installer, and a flag in state() tells whether that
// installer's password has already been given, which decides if the password page comes next.
QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QLineEdit* edit) { return edit->text().toStdString(); }

// Takes the two paths and picks the route: a source with a password leads to the password page,
// any other straight to the window title.
class C_FILES_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_FILES_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_FILES, "Specify Source and Output Files", 1860, PAGE_WINDOW_TITLE, PAGE_BRANDED) {
        add_text(
            "Choose the original Vellumark installer to start from, and the name of the custom installer "
            "to create. The original is not changed.");
        QPushButton *browse_source, *browse_output;
        source_ = add_path(1004, 1005, "Original Vellumark installer:", &browse_source);
        output_ = add_path(1006, 1007, "New custom installer to create:", &browse_output);
        column()->addStretch(1);
        // The password flag belongs to one source file, so typing another path drops it. Qt emits
        // textEdited for user input only, not for setText(), so load() can refill the field
        // without losing the flag.
        connect(source_, &QLineEdit::textEdited, this, [this] { state().source_password_entered = false; });
        connect(browse_source, &QPushButton::clicked, this, [this] {
            // The dialog gets the field's present text in path, and the field changes only when
            // the answer is PROMPT_ENTERED.
            std::string path = s(source_);
            if (prompter().choose_file("Original Vellumark installer file to copy:", "All", "*", &path) ==
                PROMPT_ENTERED) {
                source_->setText(q(path));
                // setText() does not emit textEdited, so a path chosen by browsing has to drop the
                // flag here itself.
                state().source_password_entered = false;
            }
        });
        connect(browse_output, &QPushButton::clicked, this, [this] {
            std::string path = s(output_);
            if (prompter().choose_save_file("Name of new installer file to create:", "All", "*", &path) ==
                PROMPT_ENTERED)
                output_->setText(q(path));
        });
    }
    void load() override {
        source_->setText(q(choices().text("Infile")));
        output_->setText(q(choices().text("Outfile")));
    }
    void store() override {
        // text() is assigned to, so it gives access to the stored setting itself; the key must
        // match the one load() reads.
        choices().text("Infile") = s(source_);
        choices().text("Outfile") = s(output_);
    }
    // The order matters: the paths are checked first, then the source's settings are read, and
    // only after a successful read is its password looked at.
    int on_next() override {
        const std::string source = s(source_), output = s(output_);
        if (!regular_file_exists(source)) return refuse("The specified source file does not exist.");
        if (same_file(source, output)) return refuse("Source and output files may not be the same file.");
        if (!choices().read_from_setup(source))
            return refuse(
                "Unable to read settings from source file. Please check to be sure you have matching "
                "file versions.");
        // Going back and pressing Next again with the same source does not ask twice, because the
        // flag is still set.
        if (!choices().source_password().empty() && !state().source_password_entered) return PAGE_SOURCE_PASSWORD;
        return PAGE_WINDOW_TITLE;
    }

private:
    QLineEdit *source_, *output_;
};

// Stands between the files page and the window title only for a source with a password. It keeps
// nothing in choices(); its one lasting result is the flag in state().
class C_SOURCE_PASSWORD_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_SOURCE_PASSWORD_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_SOURCE_PASSWORD, "Source Setup Password Required", 1869, PAGE_WINDOW_TITLE,
                         PAGE_FILES) {
        add_text(
            "The original installer you chose is protected by an installation password. Type that password "
            "to use the installer as the source of your custom installer.");
        column()->addWidget(new QLabel("Installation password of the source installer:", this));
        password_ = secret_edit(this, 1023, 127);
        column()->addWidget(password_);
        column()->addStretch(1);
    }
    void activated() override { password_->setFocus(); }
    // The typed password does not stay in the field once the page is left, so a return to it
    // starts empty.
    void deactivated() override { password_->clear(); }
    int on_next() override {
        // The comparison is made on UTF-8 bytes, not characters: a typed "é" counts as two bytes
        // against the stored text.
        QByteArray typed = password_->text().toUtf8();
        const std::string& expected = choices().source_password();
        // The sizes must agree before the bytes are compared, since CRYPTO_memcmp reads
        // expected.size() bytes from both buffers and would run past a shorter entry. Its running
        // time does not depend on where the bytes differ.
        const bool match = static_cast<size_t>(typed.size()) == expected.size() &&
                           CRYPTO_memcmp(typed.constData(), expected.data(), expected.size()) == 0;
        // Wipes the UTF-8 copy before either return, so it must stay ahead of the refusal below.
        OPENSSL_cleanse(typed.data(), static_cast<size_t>(typed.size()));
        if (!match) return refuse("The password is incorrect.");
        state().source_password_entered = true;
        return PAGE_WINDOW_TITLE;
    }

private:
    QLineEdit* password_;
};

// A page of one text that may not be blank.
class C_TEXT_PAGE : public C_ROLLOUT_PAGE {
public:
    // A row of k_text_pages describes a whole page. The page copies the row but not the texts it
    // points to, so these must outlive the page, as string literals do.
    struct LAYOUT {
        int id;
        const char* title;
        unsigned help;
        int next, back;
        const char* text;
        const char* label;
        int field_id;
        const char* setting;
        const char* blank_text;
        // A check box "the user may change it" (0: none).
        int editable_id;
        const char* editable_label;
        const char* editable_setting;
    };
    C_TEXT_PAGE(C_ROLLOUT_WIZARD* wizard, const LAYOUT& layout)
        : C_ROLLOUT_PAGE(wizard, layout.id, layout.title, layout.help, layout.next, layout.back), layout_(layout) {
        add_text(layout.text);
        field_ = add_field(layout.field_id, layout.label);
        // Without an editable_id the pointer stays null, and load() and store() then leave
        // editable_setting, which is null in those rows, alone.
        if (layout.editable_id) editable_ = add_check(layout.editable_id, layout.editable_label);
        column()->addStretch(1);
    }
    void load() override {
        field_->setText(q(choices().text(layout_.setting)));
        // A number other than 0 shows as ticked, and store() writes it back as 1: a stored 5
        // becomes 1.
        if (editable_) editable_->setChecked(choices().number(layout_.editable_setting) != 0);
    }
    void store() override {
        choices().text(layout_.setting) = s(field_);
        if (editable_) choices().number(layout_.editable_setting) = editable_->isChecked() ? 1 : 0;
    }
    int on_next() override {
        if (field_->text().isEmpty()) return refuse(layout_.blank_text);
        // The base class is named because a plain on_next() would call this override again without
        // end.
        return C_ROLLOUT_PAGE::on_next();
    }

private:
    LAYOUT layout_;
    QLineEdit* field_;
    QCheckBox* editable_ = nullptr;
};

// The rows are filled by position, in the order of LAYOUT's fields, with next before back. The
// window title goes back to PAGE_FILES, so the way back passes over the source password page.
const C_TEXT_PAGE::LAYOUT k_text_pages[] = {
    {PAGE_WINDOW_TITLE, "Specify Installer Window Title", 1856, PAGE_FEATURES, PAGE_FILES,
     "Type the title the installer's window shows while it installs Vellumark.", "Window title:", 1020, "WindowCaption",
     "The window title may not be blank.", 0, nullptr, nullptr},
    {PAGE_DIRECTORY, "Specify Default Directory", 1858, PAGE_MENU, PAGE_OPTIONS,
     "Type the folder Vellumark is installed into.", "Default directory:", 1013, "DefaultDir",
     "The default directory may not be blank.", 1012, "The user may change the directory during installation",
     "AllowEditDir"},
    {PAGE_MENU, "Specify Default Menu Name", 1859, PAGE_CREATE_VOLUME, PAGE_DIRECTORY,
     "Type the name of the menu group that holds the Vellumark programs.", "Default menu name:", 1009, "DefaultMenu",
     "The default menu name may not be blank.", 1011, "The user may change the menu name during installation",
     "AllowEditMenu"},
    {PAGE_CREATE_VOLUME, "Specify Create Volume Parameters", 1851, PAGE_PASSWORD_RESET, PAGE_MENU,
     "The installer creates the user's first volume with these volume-creation parameters (for example "
     "/size=\"100MB\").",
     "Create volume parameters:", 1026, "CreateVolumeParameters", "The create volume parameters may not be blank.", 0,
     nullptr, nullptr},
};

// A page of check boxes, each a number setting.
struct CHECK_ITEM {
    int id;
    const char* label;
    // Key of the number setting that the box reads and writes.
    const char* setting;
};

class C_FEATURES_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_FEATURES_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_FEATURES, "Included Installation Features", 1864, PAGE_OPTIONS,
                         PAGE_WINDOW_TITLE) {
        add_text("Choose the parts of Vellumark the custom installer installs.");
        // Boxes are added in the order of k_checks, so boxes_[i] always belongs to k_checks[i];
        // load() and store() rely on this shared index.
        for (const CHECK_ITEM& c : k_checks) boxes_.push_back(add_check(c.id, c.label));
        column()->addStretch(1);
    }
    void load() override {
        for (size_t i = 0; i < std::size(k_checks); ++i)
            boxes_[i]->setChecked(choices().number(k_checks[i].setting) != 0);
    }
    void store() override {
        for (size_t i = 0; i < std::size(k_checks); ++i)
            choices().number(k_checks[i].setting) = boxes_[i]->isChecked() ? 1 : 0;
        // This setting has no box on the page, so store() forces it to 0 whatever value was there
        // before.
        choices().number("InstallGroupActivCard") = 0;
    }

private:
    // A new row is enough to add a feature, as the constructor, load() and store() all run over
    // this table.
    static constexpr CHECK_ITEM k_checks[] = {
        {1016, "Printable user's guide", "InstallGroupManual"},
        {1021, "Desktop shortcuts", "InstallGroupDesktopIcons"},
        {1015, "Administrator files (branding, deployment and password reset)", "InstallGroupAdmin"},
    };
    std::vector<QCheckBox*> boxes_;
};

// Works like the features page for its check boxes and adds a drive letter list, whose entries
// carry the stored number as item data.
class C_OPTIONS_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_OPTIONS_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_OPTIONS, "General Installation Options", 1853, PAGE_DIRECTORY, PAGE_FEATURES) {
        add_text("Choose how Vellumark behaves for the users it is installed for.");
        for (const CHECK_ITEM& c : k_checks) boxes_.push_back(add_check(c.id, c.label));
        column()->addWidget(new QLabel("Preferred drive letter of the primary volume:", this));
        drive_ = named(new QComboBox(this), 1059);
        drive_->addItem("Any", 0);
        // The stored number is the letter's place in the alphabet: D gives 68 - 65 + 1 = 4 and Z
        // gives 26. The 0 of "Any" therefore cannot clash with a letter.
        for (int letter = 'D'; letter <= 'Z'; ++letter) drive_->addItem(QString(QChar(letter)), letter - 'A' + 1);
        column()->addWidget(drive_, 0, Qt::AlignLeft);
        column()->addStretch(1);
    }
    void load() override {
        for (size_t i = 0; i < std::size(k_checks); ++i)
            boxes_[i]->setChecked(choices().number(k_checks[i].setting) != 0);
        // findData() gives -1 for a number not in the list. A stored 3, for example, would be C,
        // which is not offered, so the list shows "Any" and store() then writes 0.
        const int at = drive_->findData(static_cast<int>(choices().number("MapPrimaryDrive")));
        drive_->setCurrentIndex(at < 0 ? 0 : at);
    }
    void store() override {
        for (size_t i = 0; i < std::size(k_checks); ++i)
            choices().number(k_checks[i].setting) = boxes_[i]->isChecked() ? 1 : 0;
        choices().number("MapPrimaryDrive") = static_cast<uint32_t>(drive_->currentData().toInt());
    }

private:
    static constexpr CHECK_ITEM k_checks[] = {
        {1028, "Detect sleep and standby (power management)", "ActivateMonitor"},
        {1029, "Start the Vellumark agent at log-on", "ActivateVMKAGENT"},
        {1030, "Detect smart cards automatically", "EnableSmartcard"},
        {1031, "Play sounds when volumes open and close", "PlaySounds"},
        {1032, "Open volumes as removable drives", "OpenAsRemovable"},
        {1033, "Show a volume's files after opening it", "LaunchExplorer"},
        {1034, "No open-files warning when closing volumes", "ForceUnmapClose"},
    };
    std::vector<QCheckBox*> boxes_;
    QComboBox* drive_;
};

// Holds the optional password of the custom installer. Both password fields can be used only while
// the box is ticked.
class C_INSTALL_PASSWORD_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_INSTALL_PASSWORD_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_INSTALL_PASSWORD, "Specify Installation Password", 1861, PAGE_READY,
                         PAGE_PASSWORD_PROVIDER) {
        add_text(
            "The custom installer can ask for a password before it installs anything, so that only those "
            "who know it can install Vellumark with your settings.");
        require_ = add_check(1019, "Require a password to install");
        column()->addWidget(new QLabel("Password:", this));
        password_ = secret_edit(this, 1017, 127);
        column()->addWidget(password_);
        column()->addWidget(new QLabel("Confirm password:", this));
        confirm_ = secret_edit(this, 1018, 127);
        column()->addWidget(confirm_);
        column()->addStretch(1);
        connect(require_, &QCheckBox::toggled, this, [this](bool on) {
            password_->setEnabled(on);
            confirm_->setEnabled(on);
        });
    }
    void load() override {
        require_->setChecked(choices().number("RequireInstallPassword") != 0);
        password_->setText(q(choices().text("InstallPassword")));
        // Filling the confirmation from the password lets a page that was loaded and not edited
        // pass the comparison in on_next().
        confirm_->setText(password_->text());
        // Set here as well as in the toggled handler, because Qt emits toggled only on a change:
        // loading 0 into an unticked box would leave the fields as they were.
        password_->setEnabled(require_->isChecked());
        confirm_->setEnabled(require_->isChecked());
    }
    void store() override {
        choices().number("RequireInstallPassword") = require_->isChecked() ? 1 : 0;
        // The text is stored whether or not the box is ticked; RequireInstallPassword alone
        // records the choice.
        choices().text("InstallPassword") = s(password_);
    }
    void deactivated() override { confirm_->clear(); }
    int on_next() override {
        // The fields are compared only when a password is required, so a leftover difference in
        // disabled fields does not hold the user up.
        if (require_->isChecked() && password_->text() != confirm_->text())
            return refuse("The password and password confirmation fields do not match.");
        return PAGE_READY;
    }

private:
    QCheckBox* require_;
    QLineEdit *password_, *confirm_;
};

}  // namespace

void add_choice_pages(C_ROLLOUT_WIZARD* wizard) {
    wizard->add_page(new C_FILES_PAGE(wizard));
    wizard->add_page(new C_SOURCE_PASSWORD_PAGE(wizard));
    // One class serves all four text pages, each built from its own row of the table.
    for (const C_TEXT_PAGE::LAYOUT& layout : k_text_pages) wizard->add_page(new C_TEXT_PAGE(wizard, layout));
    wizard->add_page(new C_FEATURES_PAGE(wizard));
    wizard->add_page(new C_OPTIONS_PAGE(wizard));
    wizard->add_page(new C_INSTALL_PASSWORD_PAGE(wizard));
}
