// The pages that put files into the installer: the brand for password resets, the file
// browser, the configuration file, the welcome page and the password provider.
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "deployment/rolloutaid/rollout_files.h"
#include "deployment/rolloutaid/rollout_wizard.h"
#include "engine/prompts/prompter.h"
#include "ui/common_ui.h"

namespace {

// Collects the optional files that go into the custom installer, each behind a choice to include
// it. Most pages share one base that ties a check box and a path to two settings and, on Next,
// tests the path only if the box is ticked. Derived pages add their own test through check_file(),
// and those with a live note also judge the file through note_for() while the user is still on the
// page. The configuration page stands apart with three modes, and its stored mode also decides
// where the welcome page goes back to.
QString file_qtext(const std::string& text) { return QString::fromStdString(text); }
std::string file_edit_text(const QLineEdit* edit) { return edit->text().toStdString(); }

// Reads a brand from a brand file or from the resource of a module.
int read_brand(C_BRAND_FILE& brand, const std::string& path) {
    // Both ways fill the same brand object and give a result code, which callers compare with
    // BRAND_SUCCESS and turn into text with brand_error_text().
    return is_module_file(path) ? brand.read_module(path.c_str()) : brand.read_file(path.c_str());
}

// A page with one check box that puts one file into the installer.
class C_OPTIONAL_FILE_PAGE : public C_ROLLOUT_PAGE {
public:
    // Derived pages fill this by position, so neighbouring numbers such as next and back, or
    // path_id and browse_id, can be swapped without the compiler noticing.
    struct LAYOUT {
        int id;
        const char* title;
        unsigned help;
        int next, back;
        const char* text;
        int check_id;
        const char* check_label;
        const char* check_setting;
        int path_id, browse_id;
        const char* path_label;
        const char* path_setting;
        const char* browse_title;
        const char* missing_text;
    };
    C_OPTIONAL_FILE_PAGE(C_ROLLOUT_WIZARD* wizard, const LAYOUT& layout)
        : C_ROLLOUT_PAGE(wizard, layout.id, layout.title, layout.help, layout.next, layout.back), layout_(layout) {
        add_text(layout.text);
        check_ = add_check(layout.check_id, layout.check_label);
        QPushButton* browse;
        path_ = add_path(layout.path_id, layout.browse_id, layout.path_label, &browse);
        // The handler reads the member layout_ and not the constructor's parameter, because it
        // runs long after the constructor has returned.
        connect(browse, &QPushButton::clicked, this, [this] {
            std::string path = file_edit_text(path_);
            if (prompter().choose_file(layout_.browse_title, "All", "*", &path) == PROMPT_ENTERED) {
                path_->setText(file_qtext(path));
                // setText() does not emit textEdited, so a derived page learns of a browsed file
                // only through this hook.
                browsed();
            }
        });
    }
    void load() override {
        check_->setChecked(choices().number(layout_.check_setting) != 0);
        path_->setText(file_qtext(choices().text(layout_.path_setting)));
    }
    void store() override {
        choices().number(layout_.check_setting) = check_->isChecked() ? 1 : 0;
        // The path is kept even when the box is unticked, so ticking it again later brings the old
        // path back.
        choices().text(layout_.path_setting) = file_edit_text(path_);
    }
    int on_next() override {
        // With the box unticked the path is not looked at, so a stale or empty one does not block
        // the user.
        if (check_->isChecked()) {
            if (!regular_file_exists(file_edit_text(path_))) return refuse(layout_.missing_text);
            // Runs only for a file that exists, so overrides need not test for that. A negative
            // result is handed on as it is and keeps the next page from being chosen.
            const int checked = check_file(file_edit_text(path_));
            if (checked < 0) return checked;
        }
        return next_page();
    }

protected:
    // Further checks of a ticked file; -1 after showing why it is refused.
    virtual int check_file(const std::string&) { return 0; }
    // Names the base class because a plain on_next() would come back to this class's override and
    // recurse.
    virtual int next_page() { return C_ROLLOUT_PAGE::on_next(); }
    virtual void browsed() {}

    LAYOUT layout_;
    QCheckBox* check_;
    QLineEdit* path_;
};

// The pages whose file gets a live note in red below it.
class C_NOTED_FILE_PAGE : public C_OPTIONAL_FILE_PAGE {
public:
    C_NOTED_FILE_PAGE(C_ROLLOUT_WIZARD* wizard, const LAYOUT& layout) : C_OPTIONAL_FILE_PAGE(wizard, layout) {
        // The base constructor has already placed the check box and path, so the note lands below
        // them. The stretch must follow it to keep all of them at the top.
        note_ = add_note(1001);
        column()->addStretch(1);
        connect(check_, &QCheckBox::toggled, this, [this] { refresh_note(); });
        // Typing only hides the note, which may no longer fit the path. The file is judged again
        // when the field loses focus, not at every key.
        connect(path_, &QLineEdit::textEdited, note_, &QWidget::hide);
        // Sends the field's events through eventFilter() below; without it, leaving the field
        // would not bring the note back.
        path_->installEventFilter(this);
    }
    // Judges the file afresh whenever the page is shown, as it may have changed on disk meanwhile.
    void activated() override { refresh_note(); }

protected:
    // The note for a ticked, existing file; empty hides it.
    virtual std::string note_for(const std::string& path) = 0;
    void browsed() override { refresh_note(); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only watches the event; the base class's answer is returned, so the field still handles
        // its own loss of focus.
        if (watched == path_ && event->type() == QEvent::FocusOut) refresh_note();
        return C_OPTIONAL_FILE_PAGE::eventFilter(watched, event);
    }

private:
    void refresh_note() {
        const std::string path = file_edit_text(path_);
        std::string note;
        // Paths of four bytes or fewer get no note: "a.ex" is passed over, while "a.exe" with five
        // is judged if it exists. This limit applies to the note only, not to on_next().
        if (check_->isChecked() && path.size() > 4 && regular_file_exists(path)) note = note_for(path);
        note_->setText(file_qtext(note));
        // An empty note hides the label, so unticked, missing and acceptable files all look the
        // same here; a missing one is reported on Next.
        note_->setVisible(!note.empty());
    }
    QLabel* note_;
};

// Reads the brand twice for different ends: into a scratch object for the note, and into
// choices().brand() when the user goes on.
class C_PASSWORD_RESET_PAGE : public C_NOTED_FILE_PAGE {
public:
    explicit C_PASSWORD_RESET_PAGE(C_ROLLOUT_WIZARD* wizard) : C_NOTED_FILE_PAGE(wizard, k_layout) {}

protected:
    std::string note_for(const std::string& path) override {
        // A throwaway object, so that judging a path for the note leaves the brand held in
        // choices() untouched.
        C_BRAND_FILE scratch;
        const int result = read_brand(scratch, path);
        return result == BRAND_SUCCESS ? std::string() : brand_error_text(result);
    }
    int check_file(const std::string& path) override {
        // This read fills the brand that the wizard keeps, so it has to happen even if the note
        // has already found the file good.
        const int result = read_brand(choices().brand(), path);
        if (result != BRAND_SUCCESS) return refuse(brand_error_text(result));
        // Checked only once the brand has been read, so a bad brand file is reported before a
        // version mismatch.
        if (!choices().installed_core_matches_source())
            return refuse(
                "The locally-installed copy of Vellumark is a different version than\rthe installer file "
                "referenced for input. These versions are required\rto match since this utility will reference "
                "some of these files.");
        return 0;
    }

private:
    // Has to be static: it is passed to the base constructor, which runs before any ordinary
    // member of this class exists.
    static constexpr LAYOUT k_layout = {
        PAGE_PASSWORD_RESET,
        "Support for Resetting Passwords",
        1855,
        PAGE_NAVIGATOR,
        PAGE_CREATE_VOLUME,
        "Include your organisation's brand so that every volume your users create carries your administrator "
        "key, and you can reset forgotten passwords. The brand is written into the Vellumark library the "
        "installer installs.",
        1022,
        "Include support for resetting passwords",
        "CustomVmkCoreLib",
        1007,
        1006,
        "Vellumark brand file (or a branded library):",
        "VmkCoreLibFile",
        "Select existing Vellumark brand file:",
        "The specified Vellumark brand file does not exist."};
};

class C_NAVIGATOR_PAGE : public C_NOTED_FILE_PAGE {
public:
    explicit C_NAVIGATOR_PAGE(C_ROLLOUT_WIZARD* wizard) : C_NOTED_FILE_PAGE(wizard, k_layout) {}

protected:
    std::string note_for(const std::string& path) override {
        // Gives the same verdict as check_file() below, but as a note that does not stop the user;
        // keep the two tests alike.
        return is_executable_file(path) ? std::string() : "Not an executable file.";
    }
    int check_file(const std::string& path) override {
        return is_executable_file(path) ? 0 : refuse("The specified file is not a valid EXE file.");
    }

private:
    static constexpr LAYOUT k_layout = {
        PAGE_NAVIGATOR,
        "Include Vellumark Navigator",
        1872,
        PAGE_CONFIG,
        PAGE_PASSWORD_RESET,
        "Vellumark Navigator lets users open and browse volumes on computers where Vellumark is not "
        "installed. The installer can install it with Vellumark.",
        1063,
        "Include Vellumark Navigator",
        "IncludeVellumarkNavigator",
        1062,
        1025,
        "Vellumark Navigator program:",
        "VellumarkNavigatorFilepath",
        "Select existing Vellumark Navigator file:",
        "The specified Vellumark Navigator file does not exist."};
};

// Adds no check_file(), so a ticked file has only to exist as a regular file.
class C_WELCOME_TEXT_PAGE : public C_OPTIONAL_FILE_PAGE {
public:
    explicit C_WELCOME_TEXT_PAGE(C_ROLLOUT_WIZARD* wizard) : C_OPTIONAL_FILE_PAGE(wizard, k_layout) {
        column()->addStretch(1);
    }
    // Mode 1 leads from the configuration page through the policy pages, so Back returns to
    // PAGE_SMARTCARD instead of the layout's PAGE_CONFIG. It reads the stored mode, so the
    // configuration page's store() must have run before.
    int on_back() override { return choices().number("CustomConfigINI") == 1 ? PAGE_SMARTCARD : PAGE_CONFIG; }

private:
    static constexpr LAYOUT k_layout = {
        PAGE_WELCOME_TEXT,
        "Customize the Welcome Page",
        1863,
        PAGE_PASSWORD_PROVIDER,
        PAGE_CONFIG,
        "The installer's first page can show your own welcome text, for example your organisation's rules for "
        "Vellumark, in place of the standard one.",
        1023,
        "Replace the installer's welcome page",
        "CustomWelcome",
        1024,
        1025,
        "Welcome page file:",
        "WelcomeFile",
        "Select custom welcome file:",
        "The specified text file does not exist or is invalid."};
};

class C_PASSWORD_PROVIDER_PAGE : public C_OPTIONAL_FILE_PAGE {
public:
    explicit C_PASSWORD_PROVIDER_PAGE(C_ROLLOUT_WIZARD* wizard) : C_OPTIONAL_FILE_PAGE(wizard, k_layout) {
        column()->addStretch(1);
    }

private:
    // The ids 1024 and 1025 also serve the configuration and welcome pages, so an id names a
    // control only together with its page.
    static constexpr LAYOUT k_layout = {
        PAGE_PASSWORD_PROVIDER,
        "Include Custom Password Provider",
        1862,
        PAGE_INSTALL_PASSWORD,
        PAGE_WELCOME_TEXT,
        "A password provider library supplies volume passwords from another source, such as your "
        "organisation's sign-on system. The installer can install one with Vellumark.",
        1023,
        "Include a custom password provider",
        "CustomPasswordDLL",
        1024,
        1025,
        "Password provider library:",
        "PasswordDLLFile",
        "Select password provider file:",
        "The specified password provider file does not exist or is invalid."};
};

class C_CONFIG_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_CONFIG_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_CONFIG, "Include Custom Configuration File", 1857, PAGE_WELCOME_TEXT,
                         PAGE_NAVIGATOR) {
        add_text(
            "A configuration file sets the policies for new volumes: the encryption methods offered, the "
            "password rules and where volumes are kept.");
        auto* group = new QButtonGroup(this);
        // The position in this list is the button's id in the group and also the stored
        // CustomConfigINI value: 0 skips, 1 builds, 2 uses an existing file. Reordering the rows
        // would change what stored settings mean.
        const struct {
            int id;
            const char* label;
        } radios[] = {{1043, "Skip: install no configuration file"},
                      {1040, "Build a configuration file from the policy pages that follow"},
                      {1042, "Use this existing configuration file:"}};
        int mode = 0;
        for (const auto& r : radios) {
            auto* radio = named(new QRadioButton(r.label, this), r.id);
            group->addButton(radio, mode++);
            column()->addWidget(radio);
        }
        group_ = group;
        QPushButton* browse;
        path_ = add_path(1024, 1025, "Configuration file:", &browse);
        browse_ = browse;
        column()->addStretch(1);
        // Switching buttons emits this twice, once for the one going off and once for the one
        // coming on. That does no harm, as enable_path() looks at the group's state and not at the
        // arguments.
        connect(group, &QButtonGroup::idToggled, this, [this](int, bool) { enable_path(); });
        connect(browse, &QPushButton::clicked, this, [this] {
            std::string path = file_edit_text(path_);
            if (prompter().choose_file("Select custom CONFIG.INI file:", "All", "*", &path) == PROMPT_ENTERED)
                path_->setText(file_qtext(path));
        });
    }
    void load() override {
        const uint32_t mode = choices().number("CustomConfigINI");
        // The group has buttons 0 to 2 only, and button() gives null for any other id. A stored 7
        // therefore selects mode 1.
        group_->button(mode <= 2 ? static_cast<int>(mode) : 1)->setChecked(true);
        path_->setText(file_qtext(choices().text("ConfigINIFile")));
        // Needed for a mode that is already selected, where setChecked() changes nothing and no
        // signal comes.
        enable_path();
    }
    void store() override {
        // checkedId() is -1 while no button is selected; without the lower bound of 0 the cast
        // would store 4294967295.
        choices().number("CustomConfigINI") = static_cast<uint32_t>(std::max(0, group_->checkedId()));
        choices().text("ConfigINIFile") = file_edit_text(path_);
    }
    int on_next() override {
        const int mode = group_->checkedId();
        // Only mode 2 uses the path, so the other modes go on whatever the disabled field holds.
        if (mode == 2 && !regular_file_exists(file_edit_text(path_)))
            return refuse("The specified CONFIG.INI file does not exist or is invalid.");
        // Mode 1 enters the policy pages at PAGE_ENCRYPTION; modes 0 and 2 pass over them.
        return mode == 1 ? PAGE_ENCRYPTION : PAGE_WELCOME_TEXT;
    }

private:
    // Disabling the field keeps its text, so switching to another mode and back does not lose the
    // path.
    void enable_path() {
        const bool own = group_->checkedId() == 2;
        path_->setEnabled(own);
        browse_->setEnabled(own);
    }
    QButtonGroup* group_;
    QLineEdit* path_;
    QPushButton* browse_;
};

}  // namespace

// Hands one page of each kind to the wizard. The path between them comes from the page ids in the
// layouts and in the on_next() and on_back() overrides.
void add_file_pages(C_ROLLOUT_WIZARD* wizard) {
    wizard->add_page(new C_PASSWORD_RESET_PAGE(wizard));
    wizard->add_page(new C_NAVIGATOR_PAGE(wizard));
    wizard->add_page(new C_CONFIG_PAGE(wizard));
    wizard->add_page(new C_WELCOME_TEXT_PAGE(wizard));
    wizard->add_page(new C_PASSWORD_PROVIDER_PAGE(wizard));
}
