/*
 * Takes the person from confirmation to removal, with the removal itself on a worker thread. Once
 * the window is up, pages change through show_page, which also sets the buttons and state each
 * page needs. A press on the ready page passes a row of checks, closes volumes and stops programs,
 * then shows the progress page, which queues the start of the job. The worker's reports come back
 * as queued calls to on_command, so widgets are touched on the wizard's thread alone. The wizard
 * owns the job's plan and context and reads what stayed behind only after joining the thread. The
 * emptied folder goes last, after the wizard has ended.
 */
#include "deployment/remove/remove_wizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>

#include "branding/installation.h"
#include "engine/common/result_codes.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/instance_bus.h"
#include "platform/files/folder_removal.h"
#include "platform/settings/platform_profile.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"

// One page: the banner on the left, the title (control 1003) and the page's controls.
class C_REMOVE_PAGE : public QWidget {
public:
    // The page id becomes the object name, so page 130 can be found as "130". The wide left
    // margin, 170 scaled to the screen, keeps the column clear of the banner painted there.
    C_REMOVE_PAGE(int id, const char* title) {
        setObjectName(QString::number(id));
        title_ = named(new QLabel(title, this), 1003);
        column_ = new QVBoxLayout(this);
        column_->setContentsMargins(qRound(170 * screen_scale_x()), 12, 12, 12);
        column_->addWidget(title_);
        column_->addSpacing(16);
    }
    QVBoxLayout* column() const { return column_; }
    // Appends to the column, so the order of calls is the order on screen. The label is returned
    // for callers that later hide it or change its text.
    QLabel* add_text(const char* text) {
        auto* label = new QLabel(text, this);
        label->setWordWrap(true);
        column_->addWidget(label);
        return label;
    }
    void make_title_font() { set_title_font(this, &title_font_, 1003); }
    void set_title(const char* title) { title_->setText(title); }

protected:
    // The banner comes from the application environment; without one the page is painted plain.
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (!e_app_env) return;
        QPainter painter(this);
        paint_banner(painter, this, e_app_env->banner);
    }

private:
    QLabel* title_;
    QVBoxLayout* column_;
    QFont title_font_;
};

namespace {

// Hands the worker's reports to the wizard's thread.
class C_WIZARD_RECEIVER : public C_PROGRESS_RECEIVER {
public:
    explicit C_WIZARD_RECEIVER(std::function<void(uint32_t, int64_t)> deliver) : deliver_(std::move(deliver)) {}
    // Runs on the worker's thread, so the function it hands the report to must not touch widgets
    // directly. The report's text is dropped; only the code and its value go on.
    void post_progress(uint32_t code, int64_t value, const std::string&) override { deliver_(code, value); }

private:
    std::function<void(uint32_t, int64_t)> deliver_;
};

constexpr char k_ready_text[] =
    "This will remove Vellumark from this computer: its programs, settings, shortcuts and file types. Vellumark "
    "programs that are running are closed, and so are all open volumes, once you press Uninstall.\n\nVolume files "
    "outside the Vellumark directory are not removed.";
constexpr char k_no_rights_text[] =
    "You must be an administrator to uninstall Vellumark. Run the uninstaller as root, for example with sudo.";
constexpr char k_not_found_text[] = "Vellumark is not installed on this computer, so there is nothing to uninstall.";

}  // namespace

// Builds every page up front but starts nothing. The installation is only pointed to, so it must
// outlive the wizard, and with it the worker.
C_REMOVE_WIZARD::C_REMOVE_WIZARD(C_INSTALLATION* installation, QWidget* parent)
    : QDialog(parent), installation_(installation) {
    setObjectName("vmkremove");
    setWindowTitle(k_uninstall_caption);
    if (e_app_env) setWindowIcon(e_app_env->icon);
    // A replacement must be in place before the window is first shown, since showEvent already
    // asks it.
    has_admin_rights = [] { return is_admin() != 0; };

    stack_ = new QStackedWidget(this);
    // Each page goes into the map under its id and into the stack, which becomes its parent and
    // deletes it. Code that shows a page relies on it being in both.
    auto add = [&](int id, const char* title) {
        auto* page = new C_REMOVE_PAGE(id, title);
        page->setMinimumSize(qRound(560 * screen_scale_x()), qRound(300 * screen_scale_y()));
        pages_[id] = page;
        stack_->addWidget(page);
        return page;
    };

    C_REMOVE_PAGE* ready = add(PAGE_READY, "Ready to Uninstall Vellumark");
    ready->add_text(k_ready_text);
    confirm_ = named(new QCheckBox("Check to confirm your intention to delete Vellumark.", ready), 1002);
    ready->column()->addSpacing(8);
    ready->column()->addWidget(confirm_);
    volume_note_ = named(ready->add_text(k_volume_warning), 1001);
    volume_note_->setStyleSheet("color: rgb(255, 0, 0); background: transparent;");
    volume_note_->hide();
    // Starts empty and hidden; stop_programs fills in the reason when a volume will not close.
    close_note_ = named(ready->add_text(""), 1008);
    close_note_->setStyleSheet("color: rgb(255, 0, 0); background: transparent;");
    close_note_->hide();
    ready->column()->addStretch(1);

    C_REMOVE_PAGE* done = add(PAGE_DONE, k_done_title);
    done_text_ = done->add_text(k_done_text);
    // Two lines when something stayed: the list below must not squeeze them.
    done_text_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    driver_note_ = named(done->add_text(k_driver_still_loaded), 1004);
    driver_note_->hide();
    left_title_ = done->add_text("These items could not be removed:");
    left_title_->hide();
    left_list_ = named(new QListWidget(done), 1005);
    left_list_->hide();
    done->column()->addWidget(left_list_);
    done->column()->addStretch(1);

    C_REMOVE_PAGE* no_rights = add(PAGE_NO_RIGHTS, "Administrator Rights Required");
    no_rights->add_text(k_no_rights_text);
    no_rights->column()->addStretch(1);

    C_REMOVE_PAGE* working = add(PAGE_UNINSTALLING, "Uninstalling Vellumark...");
    progress_ = named(new QProgressBar(working), 1006);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    status_ = named(new QLabel(working), 1007);
    status_->setWordWrap(true);
    working->column()->addSpacing(8);
    working->column()->addWidget(progress_);
    working->column()->addWidget(status_);
    working->column()->addStretch(1);

    C_REMOVE_PAGE* not_found = add(PAGE_NOT_FOUND, "Vellumark Not Found");
    not_found->add_text(k_not_found_text);
    not_found->column()->addStretch(1);

    back_ = new QPushButton("< &Back", this);
    back_->setObjectName("back");
    next_ = new QPushButton("&Next >", this);
    next_->setObjectName("next");
    finish_ = new QPushButton("Finish", this);
    finish_->setObjectName("finish");
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("cancel");
    // Push buttons in a dialog are auto-default unless told otherwise, and then Enter presses one.
    // Turned off, a stray Enter cannot start the removal.
    for (QPushButton* b : {back_, next_, finish_, cancel_}) b->setAutoDefault(false);
    connect(back_, &QPushButton::clicked, this, [this] { back(); });
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    connect(finish_, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* b : {back_, next_, finish_, cancel_}) buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(stack_);
    layout->addLayout(buttons);

    QPointer<C_REMOVE_WIZARD> self(this);
    // The worker calls this function, which only queues the report on the application's thread.
    // The guarded pointer is tested there, when the report is delivered, so one that arrives after
    // the wizard is gone is dropped.
    receiver_ = std::make_unique<C_WIZARD_RECEIVER>([self](uint32_t code, int64_t value) {
        QMetaObject::invokeMethod(
            qApp, [self, code, value] { if (self) self->on_command(code, value); }, Qt::QueuedConnection);
    });
    plan_.installation = installation_;
    stack_->setCurrentWidget(pages_.at(PAGE_READY));
    set_buttons(false, true, false);
}

C_REMOVE_WIZARD::~C_REMOVE_WIZARD() {
    // The job cannot be stopped halfway; it ends on its own.
    if (worker_.joinable()) worker_.join();
}

int C_REMOVE_WIZARD::current_page() const {
    for (const auto& [id, page] : pages_)
        if (stack_->currentWidget() == page) return id;
    // No page has the id 0, so comparisons with a page id simply fail.
    return 0;
}

QWidget* C_REMOVE_WIZARD::page(int id) const {
    const auto it = pages_.find(id);
    return it == pages_.end() ? nullptr : it->second;
}

void C_REMOVE_WIZARD::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window can be shown more than once, for instance when restored after being minimized.
    // Without this, a later show would move it and throw the person back to the first page, even
    // during a removal.
    if (placed_) return;
    placed_ = true;
    place_at_third(this);
    // Someone without the rights to remove the system is told so at once, before they are
    // asked to confirm anything.
    show_page(is_nt() && !has_admin_rights() ? PAGE_NO_RIGHTS : PAGE_READY);
}

// Cancel is left out on purpose of the arguments: its state follows the job, and the pages that
// change it do so themselves.
void C_REMOVE_WIZARD::set_buttons(bool back, bool next, bool finish) {
    back_->setVisible(back);
    next_->setVisible(next);
    finish_->setVisible(finish);
    back_->setEnabled(back);
    next_->setEnabled(next);
    finish_->setEnabled(finish);
}

// The id must be one the constructor added, as at() throws for any other. The page is made current
// before its own set-up runs, so code called from there sees it through current_page().
void C_REMOVE_WIZARD::show_page(int id) {
    C_REMOVE_PAGE* page = pages_.at(id);
    stack_->setCurrentWidget(page);
    page->make_title_font();
    switch (id) {
    case PAGE_READY: ready_page_active(); break;
    case PAGE_UNINSTALLING: uninstall_page_active(); break;
    case PAGE_DONE: done_page_active(); break;
    default: set_buttons(true, false, false); break;  // the dead ends lead back only
    }
}

// Runs each time the page is shown, also on the way back from a dead end, so the button's text and
// the volume warning are renewed each time.
void C_REMOVE_WIZARD::ready_page_active() {
    set_buttons(false, true, false);
    next_->setText("Uninstall >");
    // The warning counts volume files anywhere in the folder's tree, since any of them
    // would go with it.
    const bool volumes = installation_->volumes_in_program_directory ||
                         (installation_->directory.size() > 3 && folder_holds_volume_files(installation_->directory));
    volume_note_->setVisible(volumes);
    // Kept for start_job: ticking the box counts as consent to losing volume files only if the
    // warning was on the page.
    volume_warning_shown_ = volumes;
}

// The checks go from the harmless to the final: a running file browser, the box, the rights, the
// presence of an installation, and only then the stopping of programs. A failed check leaves
// volumes and programs as they were.
void C_REMOVE_WIZARD::next() {
    if (current_page() != PAGE_READY) return;
    if (InstanceBus::find_window(k_navigator_class)) {
        prompter().message(k_close_navigator, k_uninstall_caption, PROMPT_ICON::warning);
        return;
    }
    if (!confirm_->isChecked()) {
        prompter().message(k_confirm_needed, k_uninstall_caption, PROMPT_ICON::warning);
        return;
    }
    if (is_nt() && !has_admin_rights()) {
        // The ready page had renamed this button "Uninstall >". The name is put back before
        // leaving, and ready_page_active sets it again if the person returns.
        next_->setText("&Next >");
        show_page(PAGE_NO_RIGHTS);
        return;
    }
    if (!installation_->installed) {
        next_->setText("&Next >");
        show_page(PAGE_NOT_FOUND);
        return;
    }
    // Only now, asked and confirmed, is anything stopped. A volume that will not close
    // stays open and nothing is removed: the person can save their work and try again.
    if (!stop_programs()) return;
    next_->setText("&Next >");
    show_page(PAGE_UNINSTALLING);
}

bool C_REMOVE_WIZARD::stop_programs() {
    // The waits keep the window painted, and with it the button pressable: one stop at a time.
    if (stopping_) return false;
    stopping_ = true;
    close_note_->hide();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const int closed = installation_->close_all_volumes();
    // What counts is whether a volume is still open, not the code returned: a nonzero answer with
    // nothing left open is a success. Programs are stopped only after that, so a refused close
    // leaves them running for the volume still in use.
    const bool still_open = volumes_are_open();
    if (!still_open) installation_->stop_all_programs();
    QApplication::restoreOverrideCursor();
    stopping_ = false;
    if (!still_open) return true;
    // vmkopen answers 2 when files open on a drive refused the close; a result code of its
    // own says what else stood in the way.
    std::string why = k_volume_busy;
    // Codes from 100 up are looked up for a description. A close that returned 150 would give the
    // fixed sentence, the description of 150 and "(150)"; a lower code other than VE_CANCELLED is
    // shown as a bare number.
    if (closed >= 100)
        why = std::string(k_volume_not_closed) + " " + error_descrip(closed) + " (" + std::to_string(closed) + ")";
    else if (closed != VE_CANCELLED)
        why = std::string(k_volume_not_closed) + " the program that closes volumes could not do it (" +
              std::to_string(closed) + ")";
    close_note_->setText(QString::fromStdString(why + "\n" + k_nothing_removed));
    close_note_->show();
    return false;
}

void C_REMOVE_WIZARD::back() {
    const int id = current_page();
    // Only the two dead ends lead back; from any other page the call does nothing.
    if (id == PAGE_NO_RIGHTS || id == PAGE_NOT_FOUND) show_page(PAGE_READY);
}

void C_REMOVE_WIZARD::uninstall_page_active() {
    // Only a disabled Finish; the removal cannot be cancelled once it runs.
    set_buttons(false, false, true);
    // set_buttons has just enabled Finish along with showing it, so it is disabled afterwards. The
    // disabled Cancel is also what reject() looks at until the worker exists.
    finish_->setEnabled(false);
    cancel_->setEnabled(false);
    status_->clear();
    progress_->setValue(0);
    QPointer<C_REMOVE_WIZARD> self(this);
    // Queued, so the press on Uninstall is fully handled before the job starts. The start then
    // takes the same way through on_command as the worker's reports.
    QMetaObject::invokeMethod(
        this, [self] { if (self) self->on_command(PROGRESS_START, 0); }, Qt::QueuedConnection);
}

// Everything the job reads is filled in before the thread is created, because from then on the
// worker uses plan_ and context_ without a lock.
void C_REMOVE_WIZARD::start_job() {
    if (worker_.joinable()) return;  // one removal per run
    job_done_ = false;
    // Needs both the warning and the tick. Volume files that turn up after the ready page was
    // shown are not covered: the flag stays false for them.
    plan_.volumes_confirmed = volume_warning_shown_ && confirm_->isChecked();
    if (e_app_env) {
        plan_.desktop = e_app_env->desktop;
        plan_.startup = e_app_env->startup;
        plan_.programs = e_app_env->programs;
        plan_.common_startup = e_app_env->common_startup;
        plan_.common_programs = e_app_env->common_programs;
    }
    context_.result = JOB_RUNNING;
    // A plain pointer; receiver_ keeps ownership and lives as long as the wizard, whose destructor
    // waits for the worker.
    context_.page = receiver_.get();
    context_.message.clear();
    status_->setText("Uninstalling...");
    worker_ = std::thread([this] { uninstall_job(&context_, &plan_); });
}

void C_REMOVE_WIZARD::on_command(uint32_t code, int64_t value) {
    switch (code) {
    case PROGRESS_START: start_job(); break;
    // Clamped while still 64 bits wide, then narrowed: 250 becomes 100 and -5 becomes 0, so no
    // value can wrap into a false position.
    case PROGRESS_PERCENT: progress_->setValue(static_cast<int>(std::clamp<int64_t>(value, 0, 100))); break;
    case PROGRESS_DONE: job_done(); break;
    default: break;
    }
}

void C_REMOVE_WIZARD::job_done() {
    // After the join the worker no longer writes to plan_, so its list of leftovers can be read
    // freely. It also makes job_running() false.
    if (worker_.joinable()) worker_.join();  // reporting done was its last act
    job_done_ = true;
    progress_->setValue(100);
    status_->setText("Uninstall completed.");
    cancel_->setText("Close");
    cancel_->setEnabled(true);
    QPointer<C_REMOVE_WIZARD> self(this);
    // The timer is bound to the wizard, so it does not fire if the window is closed and destroyed
    // during the delay.
    QTimer::singleShot(done_page_delay_ms, this, [self] {
        if (!self) return;
        self->self_delete_ = true;
        self->show_page(PAGE_DONE);
    });
}

void C_REMOVE_WIZARD::done_page_active() {
    // Finish alone ends the wizard: a Close beside it would do the same.
    set_buttons(false, false, true);
    cancel_->hide();
    // Asked only now, after the job, so the note speaks of a driver that outlived the removal.
    driver_note_->setVisible(installation_driver_running(installation_->directory));
    left_list_->clear();
    for (const REMOVAL_LEFT& item : plan_.left)
        left_list_->addItem(QString::fromStdString(item.path + ": " + item.reason));
    left_title_->setVisible(!plan_.left.empty());
    left_list_->setVisible(!plan_.left.empty());
    // The page says what happened: success only when nothing stayed behind.
    pages_.at(PAGE_DONE)->set_title(plan_.left.empty() ? k_done_title : k_incomplete_title);
    done_text_->setText(plan_.left.empty() ? k_done_text : k_incomplete_text);
}

// Cancel, Escape and the window's close button all come through here; Finish goes through accept()
// instead. The last condition covers the short time when the progress page is up but the queued
// start has not yet created the worker.
void C_REMOVE_WIZARD::reject() {
    // The removal runs to its end; closing the window meanwhile is refused.
    if (stopping_ || job_running() || (current_page() == PAGE_UNINSTALLING && !cancel_->isEnabled())) return;
    // Closing during the delay before the closing page is still a completed removal, and the timer
    // that would have set the flag will not get to it.
    if (job_done_) self_delete_ = true;
    QDialog::reject();
}

// Empty and relative paths are turned down, so "opt/vellumark" gives false without touching the
// disk. A folder that is already gone counts as success; one with anything left in it makes rmdir
// fail and stays.
bool remove_installation_folder(const std::string& directory) {
    if (directory.empty() || directory[0] != '/' || !folder_removal_refusal(directory).empty()) return false;
    return ::rmdir(directory.c_str()) == 0 || errno == ENOENT;  // only when empty
}

// Returns 0 whether the removal was completed, cancelled or never begun.
int run_remove_program(const char* command_line) {
    bool self_delete = false;
    std::string directory;
    {
        // The nested scopes fix the order of destruction: first the wizard, which waits for its
        // worker, then the installation, then the environment. The folder's path and the flag are
        // copied out because their owners are gone by the time they are used.
        C_APP_ENV environment(command_line);
        e_app_env = &environment;
        C_INSTALLATION installation;
        directory = installation.directory;
        {
            C_REMOVE_WIZARD wizard(&installation);
            wizard.exec();
            self_delete = wizard.self_delete();
        }
        e_app_env = nullptr;
    }
    // The job took the installation's files, this program's among them when it is one of
    // them; a copy run from anywhere else (a build tree) is not the installation's to delete.
    if (self_delete) remove_installation_folder(directory);
    return 0;
}
