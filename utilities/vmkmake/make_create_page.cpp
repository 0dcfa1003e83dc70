// The last page: the choices in one summary, the create step run with a progress bar and
// a cancel that the step honours, and the shortcut to the new volume.
#include "utilities/vmkmake/make_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

#include "engine/common/settings.h"
#include "engine/common/stamp.h"
#include "engine/keys/encryption_types.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "utilities/vmkmake/make_step.h"

namespace make_wizard_pages {

namespace {

// Declared ahead of the class because create() installs its address as the callback; the body has
// to follow the class since it calls the page's members.
int wizard_progress(uintptr_t context, int percent, int code);

// The create step runs synchronously on the GUI thread, inside create(). The window stays alive
// only because each progress callback ends in report(), which pumps the event queue, so clicks and
// timers can arrive in the middle of a run. The creating and cancel_asked flags on the wizard and
// done_ here keep that re-entry in order.
class C_CREATE_PAGE : public C_PAGE {
public:
    explicit C_CREATE_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_CREATE, "Create the volume") {
        summary_ = make_label(this, IDC_SUMMARY);
        summary_->setTextFormat(Qt::PlainText);  // the description is the user's own text
        shortcut_ = make_control<QCheckBox>(this, IDC_SHORTCUT);
        shortcut_->setText("Create a desktop shortcut to open this volume.");
        progress_ = make_control<QProgressBar>(this, IDC_PROGRESS);
        progress_->setRange(0, 100);
        progress_->setValue(0);
        progress_text_ = make_label(this, IDC_PROGRESS_TEXT);
        create_ = make_control<QPushButton>(this, IDC_CREATE);
        create_->setText("Create Volume");
        created_ = make_label(this, IDC_CREATED, "Volume created successfully.");
        created_->hide();
        layout_->addWidget(summary_);
        layout_->addWidget(shortcut_);
        layout_->addWidget(progress_);
        layout_->addWidget(progress_text_);
        layout_->addWidget(create_);
        layout_->addWidget(created_);
        layout_->addStretch();
        connect(create_, &QPushButton::clicked, this, [this] { create(); });
    }
    void initializePage() override {
        char size[64];
        // The size is 64 bits wide but the formatter takes 32, so it is capped first. Without the
        // cap 4294967296 KB would be cut to 0; with it the summary shows the text for 4294967295
        // KB.
        display_size_kb(size, sizeof size, static_cast<uint32_t>(std::min<uint64_t>(options().size_kb, 0xFFFFFFFFu)), 1);
        const std::string& file = options().volume_file.value_or("");
        QString filesystem = QString::fromStdString(
            C_NEWVOL_200::filesystem_name(volume().chosen_filesystem(options().size_kb, file.c_str())));
        if (volume().filesystem() == FS_AUTOMATIC) filesystem += " (automatic)";
        summary_->setText(QString("Description: %1\nFile: %2\nSize: %3\nEncryption: %4\nFile system: %5")
                              .arg(QString::fromStdString(volume().description()), QString::fromStdString(file),
                                   QString(size), QString::fromUtf8(encryption_descrip(volume().encryption_type())),
                                   filesystem));
        shortcut_->setChecked(options().shortcut != 0);
        // Posted rather than called, so creation starts from the event loop after the wizard has
        // finished switching to this page. The base class version is not called; it would do
        // nothing for this page anyway.
        if (options().go) QTimer::singleShot(0, this, [this] { create(); });
    }
    // Keeps Finish disabled until a volume has been made, which in turn keeps validatePage() from
    // making a shortcut to a file that does not exist.
    bool isComplete() const override { return done_; }
    // Runs when Finish is pressed. It returns true whatever becomes of the shortcut, so a failed
    // shortcut cannot hold the wizard open.
    bool validatePage() override {
        options().shortcut = shortcut_->isChecked() ? 1 : 0;
        if (options().shortcut) make_shortcut();
        return true;
    }
    int nextId() const override { return -1; }

    // Called from within the running create step. The event pump comes last: it delivers a waiting
    // Cancel click to reject(), which sets cancel_asked in time for wizard_progress() to read it.
    // Between code 0xFFF0 and code 0xFFFE the Cancel button is disabled.
    void report(int percent, int code) {
        progress_->setValue(std::clamp(percent, 0, 100));
        progress_text_->setText(QString::fromStdString(progress_text(code)));
        if (code == 0xFFF0) wizard_->button(QWizard::CancelButton)->setEnabled(false);
        if (code == 0xFFFE) wizard_->button(QWizard::CancelButton)->setEnabled(true);
        QCoreApplication::processEvents();
    }
    bool cancel_asked() const { return wizard_->cancel_asked; }

private:
    void create() {
        // Events are handled during the run, so a second start, for instance a click next to the
        // /go timer, could otherwise nest one creation inside another.
        if (done_ || wizard_->creating) return;
        create_->setEnabled(false);
        wizard_->button(QWizard::FinishButton)->setEnabled(false);
        wizard_->button(QWizard::BackButton)->setEnabled(false);
        volume().progress = wizard_progress;
        // wizard_progress() casts this value back to C_CREATE_PAGE*, so it must be exactly this
        // page's pointer.
        volume().context = reinterpret_cast<uintptr_t>(this);
        wizard_->creating = true;
        // Clears a cancel left over from an earlier attempt, which would stop the new run at its
        // first progress call. With creating set, reject() only records the wish and does not
        // close the wizard under the running step.
        wizard_->cancel_asked = false;
        const VOLUME_ERROR result = run_create_step(options());
        // Must be false again before the posted reject() below runs, or that call would only set
        // cancel_asked and the wizard would stay open.
        wizard_->creating = false;
        // The callback is taken out once the step returns, so the volume object, which belongs to
        // the options, does not go on calling into a page that may be gone.
        volume().progress = nullptr;
        options().result = result;
        if (options().stopped_by_signal) {
            // Asked to stop: the wizard ends with what the creation answered.
            QTimer::singleShot(0, wizard_, [w = wizard_] { w->reject(); });
            return;
        }
        wizard_->button(QWizard::BackButton)->setEnabled(true);
        if (result != VE_SUCCESS) {
            // Ends the automatic run after a failure. Otherwise coming back to this page would
            // start the same creation again without a click.
            options().go = 0;
            create_->setEnabled(true);
            progress_->setValue(0);
            progress_text_->clear();
            return;
        }
        // Set before completeChanged() is emitted, because the wizard answers that signal by
        // asking isComplete() again and enabling Finish accordingly.
        done_ = true;
        create_->hide();
        created_->show();
        // The volume exists: there is nothing to go back to or cancel, only Finish (which
        // still makes the shortcut).
        wizard_->setButtonLayout({QWizard::HelpButton, QWizard::Stretch, QWizard::CustomButton1,
                                  QWizard::FinishButton});
        wizard_->setButtonText(QWizard::FinishButton, "Finish");
        emit completeChanged();
        if (options().store_on_device && options().device) store_on_device();
        // Clicking the button, instead of closing directly, goes through validatePage(), so the
        // shortcut is made just as for a person. The click works only because completeChanged()
        // has already enabled Finish.
        if (options().finish) QTimer::singleShot(0, wizard_, [w = wizard_] { w->button(QWizard::FinishButton)->click(); });
    }

    // Needs volume_file to be set. A missing password is passed as an empty string. A failure is
    // only reported: the volume and its result stay as they are.
    void store_on_device() {
        const int stored = options().device->store_volume_password(
            wizard_, volume().serial, options().password ? options().password->c_str() : "",
            volume().description().c_str(), options().volume_file->c_str());
        if (stored)
            prompter().message("Your smartcard has been updated to include this volume.", MAKE_CAPTION,
                               PROMPT_ICON::none);
        else
            prompter().message("Smartcard has not been updated.", MAKE_CAPTION, PROMPT_ICON::warning);
    }

    void make_shortcut() {
        const std::string& file = options().volume_file.value();
        std::string name = volume().description();
        // A description of fewer than two bytes is too short for a shortcut name, so the file name
        // without its extension serves: "/home/a/Work.vmkv" gives "Work.vmkv", 9 characters less
        // 5, so "Work".
        if (name.size() < 2) {
            name = std::filesystem::path(file).filename().string();
            const size_t ext = std::strlen(VOLUME_EXTENSION);
            if (name.size() > ext) name.resize(name.size() - ext);
        }
        const std::string folder = program_directory();
        const std::string arguments = "/map=\"" + file + "\" /go";
        create_desktop_shortcut(name.c_str(), (folder + "/vmkopen").c_str(), folder.c_str(), arguments.c_str());
    }

    QLabel* summary_;
    QCheckBox* shortcut_;
    QProgressBar* progress_;
    QLabel* progress_text_;
    QPushButton* create_;
    QLabel* created_;
    // Goes from false to true once, on success, and is not reset; after that create() returns at
    // once.
    bool done_ = false;
};

// Returns 0 to stop the job and 1 to go on. report() has to come first, since a Cancel click is
// only noticed while it handles events.
int wizard_progress(uintptr_t context, int percent, int code) {
    auto* page = reinterpret_cast<C_CREATE_PAGE*>(context);
    page->report(percent, code);
    return page->cancel_asked() ? 0 : 1;
}

}  // namespace

// The page is made without a parent widget, so it belongs to the caller until a wizard takes it.
C_PAGE* new_create_page(C_MAKE_WIZARD* wizard) { return new C_CREATE_PAGE(wizard); }

}  // namespace make_wizard_pages
