/*
 * Leads the user through a resize in three pages that share one S_RESIZE_JOB by reference. The
 * first page picks the volume and unlocks it, leaving the open header in the job; the second
 * writes the new size and the fill choice; the third hands the job to resize_step. The resize runs
 * on the user interface thread, and its progress callback processes events so that the window
 * stays alive. Cancel therefore only sets a flag on the wizard while a resize runs, and the
 * callback passes it on. With GO and a complete command line the wizard opens directly on the
 * third page, with sizes from resize_preview.
 */
#include "utilities/vmkresize/resize_wizard.h"

#include <openssl/crypto.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>
#include <QWizard>
#include <algorithm>

#include "engine/common/settings.h"
#include "engine/common/stamp.h"
#include "engine/devices/security_device.h"
#include "engine/driver/driver_client.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "platform/desktop/instance_bus.h"
#include "platform/files/file_names.h"
#include "ui/common_ui.h"
#include "ui/host_list.h"
#include "ui/host_picker.h"
#include "ui/secret_text.h"

namespace {

std::string size_text(uint64_t kb) {
    char text[64];
    display_size_kb(text, sizeof text, static_cast<uint32_t>(std::min<uint64_t>(kb, UINT32_MAX)), 1);
    return text;
}

unsigned help_topic(int page) {
    switch (page) {
    case PAGE_RESIZE_VOLUME: return 1900;
    case PAGE_RESIZE_SIZE: return 1901;
    case PAGE_RESIZE_RUN: return 1902;
    default: return 0;
    }
}

void wipe_wizard_text(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Copies the box's text through a stack buffer that is wiped before returning. The returned string
// is one more copy of the password, which isComplete wipes after its check.
std::string secret_of(const QLineEdit* box) {
    char buffer[PASSWORD_MAX_LENGTH + 1] = {};
    copy_secret(box->text(), buffer, sizeof buffer);
    std::string text = buffer;
    OPENSSL_cleanse(buffer, sizeof buffer);
    return text;
}

// Holds what the pages share. The job is only referenced, so it has to outlive the wizard.
class C_RESIZE_WIZARD : public QWizard {
public:
    explicit C_RESIZE_WIZARD(S_RESIZE_JOB& job) : job(job) {}
    S_RESIZE_JOB& job;
    bool resizing = false;
    bool cancel_asked = false;

    // Cancel while the resize runs stops the job at its next progress report instead.
    void reject() override {
        // Escape and closing the window arrive here as well as the Cancel button. Closing the
        // dialog now would end it while resize_step is still running further up the call stack.
        if (resizing) {
            cancel_asked = true;
            return;
        }
        QWizard::reject();
    }
};

class C_PAGE : public QWizardPage {
public:
    C_PAGE(C_RESIZE_WIZARD* wizard, int id, const char* title) : wizard_(wizard) {
        setObjectName(QString::number(id));
        setTitle(title);
        layout_ = new QVBoxLayout(this);
    }

protected:
    S_RESIZE_JOB& job() const { return wizard_->job; }
    C_RESIZE_WIZARD* wizard_;
    QVBoxLayout* layout_;
};

class C_VOLUME_PAGE : public C_PAGE {
public:
    explicit C_VOLUME_PAGE(C_RESIZE_WIZARD* w) : C_PAGE(w, PAGE_RESIZE_VOLUME, "Volume and password") {
        auto* grid = new QGridLayout;
        auto* folder = named(new QLabel(this), IDC_RESIZE_FOLDER);
        folder->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        folder->setMinimumWidth(280);
        auto* browse = named(new QPushButton("...", this), IDC_RESIZE_BROWSE);
        volumes_ = named(new QComboBox(this), IDC_RESIZE_VOLUME_LIST);
        auto* status = named(new QLabel(this), IDC_RESIZE_STATUS);
        password_ = named(new QLineEdit(this), IDC_RESIZE_PASSWORD);
        password_->setEchoMode(QLineEdit::Password);
        password_->setMaxLength(PASSWORD_MAX_LENGTH);
        auto* volume_label = new QLabel("&Volume:", this);
        volume_label->setBuddy(volumes_);
        auto* password_label = new QLabel("&Password:", this);
        password_label->setBuddy(password_);
        grid->addWidget(new QLabel("Folder:", this), 0, 0);
        grid->addWidget(folder, 0, 1);
        grid->addWidget(browse, 0, 2);
        grid->addWidget(volume_label, 1, 0);
        grid->addWidget(volumes_, 1, 1, 1, 2);
        grid->addWidget(status, 2, 1, 1, 2);
        grid->addWidget(password_label, 3, 0);
        grid->addWidget(password_, 3, 1, 1, 2);
        layout_->addLayout(grid);
        layout_->addStretch();

        connect(volumes_, &QComboBox::currentIndexChanged, this, [this] { volume_changed(); });
        connect(password_, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
        // Browsing starts in the folder of the selected volume, or in the stored volume directory
        // when none is selected. A false result from host_browse leaves the list as it is.
        connect(browse, &QPushButton::clicked, this, [this] {
            const std::string file = selected_volume();
            std::string where = file.empty() ? load_volume_directory() : folder_of(file);
            if (!host_browse(this, &where)) return;
            set_host(this, IDC_RESIZE_VOLUME_LIST, where.c_str());
            volume_changed();
        });
        bus_.listen(DEVICE_CHANGE_MESSAGE, [this](uint64_t event, int64_t) {
            if (event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE) reload();
        });

        std::string last_volume, last_drive;
        read_defaults(&last_volume, &last_drive);
        // A volume named in the job takes precedence over the last one used.
        const std::string& start = job().volume_file.empty() ? last_volume : job().volume_file;
        {
            // Filling the list changes its index, which would run volume_changed in the middle of
            // the constructor. The signal is held back and host_changed is called once afterwards.
            const QSignalBlocker block(volumes_);
            set_host(this, IDC_RESIZE_VOLUME_LIST, start.empty() ? nullptr : start.c_str());
        }
        host_changed(this, IDC_RESIZE_VOLUME_LIST, IDC_RESIZE_FOLDER, IDC_RESIZE_STATUS, start.c_str());
        if (!job().password.empty()) password_->setText(QString::fromStdString(job().password));
    }

    void initializePage() override {
        // When GO can pass the page, the device is not asked, so the password already in the box
        // is the one used.
        if (job().go && isComplete()) {
            // next() waits for the event loop because the wizard is still entering this page. The
            // page number is checked again when the timer fires, in case the wizard has moved on
            // by then.
            QTimer::singleShot(0, wizard_, [w = wizard_] {
                if (w->currentId() == PAGE_RESIZE_VOLUME) w->next();
            });
        } else {
            ask_device();
        }
        // Typing starts in the password box, not on the folder button before it (the
        // wizard focuses the page's first control once this returns).
        QTimer::singleShot(0, password_, [box = password_] { box->setFocus(); });
    }

    // Runs at each change of the password box, so it only tests that a volume is selected and the
    // password has a valid form. Whether it opens the volume is found out in validatePage.
    bool isComplete() const override {
        if (selected_volume().empty()) return false;
        std::string password = secret_of(password_);
        const bool valid = password_valid(password.c_str()) != 0;
        wipe_wizard_text(password);
        return valid;
    }

    // Unlocks the volume when the user presses Next. On success the header stays open in the job,
    // and its sizes feed the next page.
    bool validatePage() override {
        job().volume_file = selected_volume();
        job().set_password(secret_of(password_));
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const VOLUME_ERROR result = resize_authenticate(job(), wizard_);
        QApplication::restoreOverrideCursor();
        if (result == VE_SUCCESS) return true;
        // GO carries on only while everything goes through.
        job().go = 0;
        if (result != VE_CANCELLED) prompter().message(error_descrip(result), RESIZE_CAPTION, PROMPT_ICON::none);
        // The rejected password is selected, so typing replaces it.
        password_->setFocus();
        password_->selectAll();
        return false;
    }

    int nextId() const override { return PAGE_RESIZE_SIZE; }

private:
    std::string selected_volume() const {
        std::string file;
        // The cast is needed because get_host_filename takes a non-const widget while isComplete,
        // which calls this, is const.
        get_host_filename(const_cast<C_VOLUME_PAGE*>(this), IDC_RESIZE_VOLUME_LIST, &file);
        return file;
    }

    void volume_changed() {
        host_changed(this, IDC_RESIZE_VOLUME_LIST, IDC_RESIZE_FOLDER, IDC_RESIZE_STATUS, job().volume_file.c_str());
        ask_device();
        emit completeChanged();
    }

    // A configured device fills the password of the selected volume, or empties the box.
    void ask_device() {
        // Without a device the box keeps what the user typed.
        if (!job().device) return;
        // The index is -1 when nothing is selected; the serial is then empty and the box is
        // cleared, so one volume's password does not stay beside another.
        const std::string serial = volumes_->currentIndex() >= 0
                                       ? volumes_->currentData(HOST_ROLE_SERIAL).toByteArray().toStdString()
                                       : std::string();
        std::string item;
        if (!serial.empty() && job().device->fill_password_item(this, item, serial.c_str()))
            password_->setText(QString::fromStdString(item));
        else
            clear_secret_edit(password_);
        wipe_wizard_text(item);
    }

    void reload() {
        // The selection is read before the list is refilled, so the same volume can be chosen
        // again after a drive arrives or goes. Signals are blocked during the refill, and
        // volume_changed then runs once for the final state.
        const std::string selected = selected_volume();
        {
            const QSignalBlocker block(volumes_);
            set_host(this, IDC_RESIZE_VOLUME_LIST, selected.empty() ? nullptr : selected.c_str());
        }
        volume_changed();
    }

    QComboBox* volumes_;
    QLineEdit* password_;
    InstanceBus bus_;
};

class C_SIZE_PAGE : public C_PAGE {
public:
    explicit C_SIZE_PAGE(C_RESIZE_WIZARD* w) : C_PAGE(w, PAGE_RESIZE_SIZE, "New size") {
        auto* form = new QFormLayout;
        current_ = named(new QLabel(this), IDC_RESIZE_CURRENT);
        minimum_ = named(new QLabel(this), IDC_RESIZE_MINIMUM);
        maximum_ = named(new QLabel(this), IDC_RESIZE_MAXIMUM);
        form->addRow("Current size:", current_);
        form->addRow("Minimum size:", minimum_);
        form->addRow("Maximum size:", maximum_);
        auto* row = new QHBoxLayout;
        size_ = named(new QLineEdit(this), IDC_RESIZE_SIZE);
        // Ten digits are enough for the largest 32-bit value, 4294967295.
        size_->setMaxLength(10);
        size_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), size_));
        unit_ = named(new QComboBox(this), IDC_RESIZE_UNIT);
        // The order matters: typed_kb uses the index as the power of 1024, so kilobytes must be 0,
        // megabytes 1 and gigabytes 2.
        unit_->addItems({"Kilobytes", "Megabytes", "Gigabytes"});
        unit_->setCurrentIndex(UNIT_MB);
        row->addWidget(size_);
        row->addWidget(unit_);
        form->addRow("New size:", row);
        preinit_ = named(new QCheckBox(RESIZE_PREINIT_TEXT, this), IDC_RESIZE_PREINIT);
        form->addRow(preinit_);
        note_ = named(new QLabel(RESIZE_PREINIT_NOTE, this), IDC_RESIZE_PREINIT_NOTE);
        note_->setWordWrap(true);
        form->addRow(note_);
        layout_->addLayout(form);
        layout_->addStretch();
        connect(size_, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
        connect(unit_, &QComboBox::currentIndexChanged, this, &QWizardPage::completeChanged);
    }

    // Reads the sizes that resize_authenticate stored when the first page was passed, so it relies
    // on that page having succeeded.
    void initializePage() override {
        current_->setText(QString::fromStdString(size_text(job().current_kb)));
        minimum_->setText(QString::fromStdString(size_text(job().minimum_kb)));
        const bool compressed = job().host_compressed != 0;
        maximum_->setText(compressed ? QString(RESIZE_HOST_COMPRESSED)
                                     : QString::fromStdString(size_text(job().maximum_kb)));
        // The box is the opposite of job.quick: checked means that new space is filled. A
        // compressed host forces it on and locks it.
        preinit_->setChecked(compressed || !job().quick);
        preinit_->setEnabled(!compressed);
        note_->setVisible(compressed);
        // The size from the command line is only filled into an empty box, so a size the user
        // typed survives going back and forth. MAX is shown as the volume's maximum in kilobytes.
        if (job().size_given && !job().size_unreadable && size_->text().isEmpty()) {
            uint64_t value = job().maximum_kb;
            int unit = UNIT_KB;
            if (job().new_size_kb != RESIZE_SIZE_MAX) units_for_size(job().new_size_kb, &value, &unit);
            size_->setText(QString::number(value));
            unit_->setCurrentIndex(unit);
        }
        emit completeChanged();
    }

    // The size typed, in KB; 0 when it is not one the volume can take.
    uint64_t typed_kb() const {
        bool ok = false;
        const uint64_t value = size_->text().toULongLong(&ok);
        // Bounding the value first keeps the shift, at most 20 bits, inside 64 bits. An empty box
        // fails the conversion and also gives 0.
        if (!ok || value > UINT32_MAX) return 0;
        // 2 with gigabytes chosen is 2 << 20 = 2097152 KB; 1500 with megabytes is 1500 << 10 =
        // 1536000 KB.
        const uint64_t kb = value << (10 * unit_->currentIndex());
        // The current size is turned down too, since it would change nothing, and Next stays
        // disabled.
        if (kb > UINT32_MAX || kb < job().minimum_kb || kb > job().maximum_kb || kb == job().current_kb) return 0;
        return kb;
    }

    bool isComplete() const override { return typed_kb() != 0; }

    bool validatePage() override {
        const uint64_t kb = typed_kb();
        if (kb == 0) return false;
        job().new_size_kb = kb;
        job().size_given = true;
        // Cleared because the typed size replaces an unreadable one from the command line;
        // check_resize_size would otherwise still refuse the run.
        job().size_unreadable = false;
        job().quick = preinit_->isChecked() ? 0 : 1;
        return true;
    }

    int nextId() const override { return PAGE_RESIZE_RUN; }

private:
    QLabel* current_;
    QLabel* minimum_;
    QLabel* maximum_;
    QLineEdit* size_;
    QComboBox* unit_;
    QCheckBox* preinit_;
    QLabel* note_;
};

// Declared ahead because C_RUN_PAGE passes it to resize_step, while its body needs the complete
// class.
int resize_progress(uintptr_t context, int percent, int code);

class C_RUN_PAGE : public C_PAGE {
public:
    explicit C_RUN_PAGE(C_RESIZE_WIZARD* w) : C_PAGE(w, PAGE_RESIZE_RUN, "Expand Volume") {
        text_ = named(new QLabel(this), IDC_RESIZE_TEXT);
        text_->setWordWrap(true);
        text_->setTextFormat(Qt::PlainText);
        progress_ = named(new QProgressBar(this), IDC_RESIZE_PROGRESS);
        progress_->setRange(0, 100);
        progress_->setValue(0);
        time_ = named(new QLabel(this), IDC_RESIZE_TIME);
        button_ = named(new QPushButton(this), IDC_RESIZE_BUTTON);
        done_text_ = named(new QLabel(this), IDC_RESIZE_DONE);
        done_text_->hide();
        auto* row = new QHBoxLayout;
        row->addStretch();
        row->addWidget(button_);
        row->addStretch();
        layout_->addWidget(text_);
        layout_->addSpacing(12);
        layout_->addLayout(row);
        layout_->addWidget(progress_);
        layout_->addWidget(time_);
        layout_->addWidget(done_text_);
        layout_->addStretch();
        connect(button_, &QPushButton::clicked, this, [this] { resize(); });
    }

    void initializePage() override {
        uint64_t kb = job().new_size_kb;
        // MAX can still be in the job when the wizard opened on this page. It is resolved here for
        // the text only; resize_step resolves it again from the limits it reads.
        if (kb == RESIZE_SIZE_MAX) kb = job().maximum_kb;
        shrink_ = kb < job().current_kb;
        const char* verb = shrink_ ? "Shrink Volume" : "Expand Volume";
        setTitle(verb);
        button_->setText(verb);
        const std::string text = std::string(shrink_ ? "Ready to shrink volume from " : "Ready to expand volume from ") +
                                 size_text(job().current_kb) + " to " + size_text(kb) + ".\n\nPlease click the " +
                                 verb + " button to begin.";
        text_->setText(QString::fromStdString(text));
        done_text_->setText(shrink_ ? "Volume shrunk successfully." : "Volume expanded successfully.");
        // Done from the event loop so that it comes after the wizard's own handling of buttons and
        // focus for the new page.
        QTimer::singleShot(0, this, [this] {
            if (QAbstractButton* finish = wizard_->button(QWizard::FinishButton)) finish->setEnabled(false);
            button_->setFocus();
        });
    }

    // Keeps Finish disabled until a resize has succeeded.
    bool isComplete() const override { return done_; }
    int nextId() const override { return -1; }

    void report(int percent, int code) {
        progress_->setValue(std::clamp(percent, 0, 100));
        time_->setText(QString::fromStdString(progress_text(code)));
        // Repaints the window and delivers clicks during the resize. This is how Cancel reaches
        // reject(), and also why resize() has to guard against being entered again.
        QCoreApplication::processEvents();
    }
    bool cancel_asked() const { return wizard_->cancel_asked; }

private:
    void resize() {
        if (done_ || wizard_->resizing) return;
        button_->setEnabled(false);
        wizard_->button(QWizard::FinishButton)->setEnabled(false);
        wizard_->button(QWizard::BackButton)->setEnabled(false);
        time_->setText(QString::fromStdString(progress_text(0xFFFF)));
        wizard_->resizing = true;
        // Reset so that a cancel from an earlier attempt does not stop this one at its first
        // report.
        wizard_->cancel_asked = false;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // The wizard as owner makes the step count as one with a window, and the page itself
        // travels as the callback's context. The step uses the header from the first page if it is
        // still there, else it unlocks the volume again.
        const VOLUME_ERROR result = resize_step(job(), wizard_, resize_progress, reinterpret_cast<uintptr_t>(this));
        QApplication::restoreOverrideCursor();
        // Lowered before the outcome is looked at, so that Cancel closes the wizard again after a
        // failure as well.
        wizard_->resizing = false;
        // resize_step has already shown its message, so the page only returns to its ready state.
        // The button may be clicked again, or the user can go back and choose another size.
        if (result != VE_SUCCESS) {
            button_->setEnabled(true);
            wizard_->button(QWizard::BackButton)->setEnabled(true);
            progress_->setValue(0);
            time_->clear();
            return;
        }
        // Set before completeChanged is emitted, because the wizard answers that signal by asking
        // isComplete.
        done_ = true;
        progress_->setValue(100);
        time_->clear();
        button_->hide();
        // The invitation to click a button that is gone gives way to the outcome.
        text_->hide();
        done_text_->show();
        wizard_->button(QWizard::CancelButton)->setEnabled(false);
        wizard_->button(QWizard::BackButton)->setEnabled(false);
        wizard_->setButtonText(QWizard::FinishButton, "Close");
        emit completeChanged();
        // The click is queued so that it happens after this handler has returned.
        if (job().finish) QTimer::singleShot(0, wizard_, [w = wizard_] { w->button(QWizard::FinishButton)->click(); });
    }

    QLabel* text_;
    QProgressBar* progress_;
    QLabel* time_;
    QPushButton* button_;
    QLabel* done_text_;
    bool shrink_ = false;
    bool done_ = false;
};

// Returns 1 to go on and 0 to stop. The flag is read after report(), so a Cancel click delivered
// by that same report already counts.
int resize_progress(uintptr_t context, int percent, int code) {
    auto* page = reinterpret_cast<C_RUN_PAGE*>(context);
    page->report(percent, code);
    return page->cancel_asked() ? 0 : 1;
}

}  // namespace

std::unique_ptr<QWizard> make_resize_wizard(S_RESIZE_JOB& job, unsigned long /*window*/) {
    // Presumes a cancel: a wizard closed before any resize returns this value, and resize_step
    // overwrites it with the real result.
    job.result = VE_CANCELLED;
    auto wizard = std::make_unique<C_RESIZE_WIZARD>(job);
    wizard->setObjectName("vmkresize");
    wizard->setWindowTitle(RESIZE_CAPTION);
    // The wizard takes ownership of its pages.
    wizard->setPage(PAGE_RESIZE_VOLUME, new C_VOLUME_PAGE(wizard.get()));
    wizard->setPage(PAGE_RESIZE_SIZE, new C_SIZE_PAGE(wizard.get()));
    wizard->setPage(PAGE_RESIZE_RUN, new C_RUN_PAGE(wizard.get()));
    // The last page can only come first when nothing is left to ask: GO, a volume, a password and
    // a readable size must all be there. If one is missing the wizard starts on the first page.
    const bool at_last =
        job.go && !job.volume_file.empty() && !job.password.empty() && job.size_given && !job.size_unreadable;
    if (at_last) {
        // The last page tells what will happen: it needs the sizes the first page would
        // have read.
        resize_preview(job);
        wizard->setStartId(PAGE_RESIZE_RUN);
    } else {
        wizard->setStartId(PAGE_RESIZE_VOLUME);
    }
    set_wizard_frame(wizard.get(), program_directory() + "/VELLUMARK.CHM", help_topic);
    wizard->resize(540, 400);
    return wizard;
}

VOLUME_ERROR run_resize_wizard(S_RESIZE_JOB& job, unsigned long window) {
    // The wizard asks and tells: nothing of it is silent.
    C_UI::silent(0);
    std::unique_ptr<QWizard> wizard = make_resize_wizard(job, window);
    place_at_third(wizard.get());
    // Blocks until the wizard closes. How it was closed is not looked at, because job.result
    // already tells: cancelled if no resize was tried, else the result of the last attempt.
    wizard->exec();
    return static_cast<VOLUME_ERROR>(job.result);
}
