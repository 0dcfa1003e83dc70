// The branding wizard's frame: its buttons, the pages by id, the way from page to page and
// its help. The pages themselves are built in the livery_*_pages files.
#include "branding/vmklivery/livery_wizard.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "branding/branding_job.h"
#include "branding/vmklivery/livery_page.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "platform/processes/person.h"
#include "platform/settings/platform_profile.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/property_sheet.h"

using namespace livery;

// Keeps the wizard's pages in a map by id and moves between them. Next asks the current page's
// on_next for an id, push_page runs it through the settings' history, and show_page leaves the old
// page, swaps the stack and activates the new one; Back takes its id from the same history.
// Progress pages are a separate type: they are told of Back, Cancel and leaving, and steer the
// wizard through the C_WIZARD_HOST methods. run_branding_wizard wraps building and running into
// one result. give_settings_to_person stands apart from the dialog and changes the owner of files
// once the answers are saved.
int give_settings_to_person(const std::string& folder, const PERSON& person) {
    auto give = [&](const std::string& path) {
        struct stat st {};
        // A path that doesn't exist is no failure: there is nothing to hand over.
        if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        // Only what root owns changes hands; an entry that already belongs to someone else keeps
        // its owner.
        if (st.st_uid != 0 || S_ISLNK(st.st_mode)) return 0;
        return lchown(path.c_str(), person.uid, person.gid) == 0 ? 0 : errno;
    };
    // Holds the first errno while both loops go on, so one entry that can't be changed doesn't
    // keep the rest from being handed over.
    int first = 0;
    std::error_code error;
    // Takes the direct entries only, not what lies in subfolders. With the error argument, a
    // folder that can't be opened gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const int e = give(entry.path().string());
        if (!first) first = e;
    }
    // Trailing slashes go, so the prefix test below adds exactly one. With home "/home/ann" and
    // folder "/home/ann/.config/x", the loop handles x, then .config, and stops at the home
    // folder, whose path is no longer than home. "/home/anna/x" doesn't match, because the slash
    // is part of the comparison.
    std::string home = person.home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // The folder and the ones made above it, up to the home folder.
    for (std::filesystem::path at = folder; !at.empty() && at.string().size() > home.size() &&
                                            at.string().compare(0, home.size() + 1, home + "/") == 0;
         at = at.parent_path()) {
        const int e = give(at.string());
        if (!first) first = e;
    }
    return first;
}

C_LIVERY_WIZARD::C_LIVERY_WIZARD(C_BRAND_WIZARD_SETTINGS& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
    setObjectName("vmklivery");
    setWindowTitle(k_livery_caption);
    admin_rights = [] { return is_admin(); };
    open_volumes = [] { return volumes_are_open(); };
    // launch_browser tells of its own failure; the wizard's own message is for an empty address.
    browser = [](const std::string& address) {
        launch_browser(nullptr, address.c_str());
        // Returning 0 whatever happened keeps open_address from adding a second message to the one
        // launch_browser shows.
        return 0;
    };
    job = branding_job;

    stack_ = new QStackedWidget(this);
    stack_->setMinimumSize(qRound(560 * screen_scale_x()), qRound(310 * screen_scale_y()));
    help_button_ = new QPushButton("&Help", this);
    back_ = new QPushButton("< &Back", this);
    next_ = new QPushButton("&Next >", this);
    finish_ = new QPushButton("&Finish", this);
    cancel_ = new QPushButton("Cancel", this);
    next_->setDefault(true);
    finish_->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(help_button_);
    buttons->addStretch(1);
    for (QPushButton* b : {back_, next_, finish_}) buttons->addWidget(b);
    buttons->addSpacing(8);
    buttons->addWidget(cancel_);
    auto* column = new QVBoxLayout(this);
    column->addWidget(stack_);
    column->addLayout(buttons);
    connect(help_button_, &QPushButton::clicked, this, [this] { help(); });
    connect(back_, &QPushButton::clicked, this, [this] { back(); });
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    connect(finish_, &QPushButton::clicked, this, [this] { finish(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });

    // The stack and the buttons must exist by now, since add puts each page into stack_.
    add_start_pages();
    add_group_pages();
    add_brand_file_pages();
    add_card_pages();
    add_online_pages();
    add_end_pages();
    // The stretch has to come after a page's last control to push them all to the top, so it waits
    // until every page is built. Progress pages fail the cast and are left alone.
    for (auto& [id, page] : pages_)
        if (auto* p = dynamic_cast<C_LIVERY_PAGE*>(page)) p->finish_layout();
}

C_LIVERY_WIZARD::~C_LIVERY_WIZARD() {
    // The progress pages join their workers as they go; the secrets typed stay nowhere.
    for (QLineEdit* field : findChildren<QLineEdit*>())
        if (field->echoMode() == QLineEdit::Password) wipe_field(field);
}

void C_LIVERY_WIZARD::add(QWidget* page, int id) {
    // The map only points to the page; the stack becomes its parent and deletes it.
    pages_[id] = page;
    stack_->addWidget(page);
}

QWidget* C_LIVERY_WIZARD::page(int id) const {
    const auto it = pages_.find(id);
    return it == pages_.end() ? nullptr : it->second;
}

C_BRANDING_PROGRESS_PAGE* C_LIVERY_WIZARD::progress_page(int id) const {
    return dynamic_cast<C_BRANDING_PROGRESS_PAGE*>(page(id));
}

void C_LIVERY_WIZARD::leave_current() {
    // Does nothing on ordinary pages, nor before the first page, when current_id_ is -1 and no
    // page is found.
    if (C_BRANDING_PROGRESS_PAGE* progress = progress_page(current_id_)) progress->kill_active();
}

void C_LIVERY_WIZARD::show_page(int id) {
    QWidget* to = page(id);
    // An unknown id returns before leave_current, so the page on show stays as it was.
    if (!to) return;
    leave_current();
    current_id_ = id;
    stack_->setCurrentWidget(to);
    if (auto* p = dynamic_cast<C_LIVERY_PAGE*>(to)) {
        // The buttons are set before activation, so what on_activate does to them is not
        // overwritten.
        set_wizard_buttons(p->buttons());
        p->activate();
    } else if (C_BRANDING_PROGRESS_PAGE* progress = progress_page(id)) {
        progress->set_active();
    }
}

void C_LIVERY_WIZARD::set_wizard_buttons(int buttons) {
    back_->setEnabled(buttons & WIZARD_BACK);
    // Finish takes Next's place; the two are never shown together. WIZARD_BACK alone gives an
    // active Back and a greyed Next, with Finish hidden.
    const bool finish = buttons & WIZARD_FINISH;
    next_->setVisible(!finish);
    finish_->setVisible(finish);
    next_->setEnabled(buttons & WIZARD_NEXT);
    finish_->setEnabled(finish);
    (finish ? finish_ : next_)->setDefault(true);
}

void C_LIVERY_WIZARD::cancel_becomes_close() { cancel_->setText("Close"); }

// Shows the id that the history returns, which need not be taken to equal the one passed in.
void C_LIVERY_WIZARD::push_page(int page_id) { show_page(settings_.page_history_push(page_id)); }

void C_LIVERY_WIZARD::previous_page() {
    const int to = settings_.page_history_pop();
    if (to > 0) show_page(to);
}

// 0 is QDialog's Rejected, so run reports 0 as after a cancel, but query_cancel isn't asked.
void C_LIVERY_WIZARD::end_wizard() { done(0); }

void C_LIVERY_WIZARD::next() {
    // next can also be called directly, not only by a click, so the button's state is checked
    // here.
    if (!next_->isVisible() || !next_->isEnabled()) return;
    auto* p = dynamic_cast<C_LIVERY_PAGE*>(page(current_id_));
    if (!p || !p->on_next) return;
    const int to = p->on_next();
    if (to > 0) push_page(to);
}

void C_LIVERY_WIZARD::back() {
    if (!back_->isEnabled()) return;
    if (C_BRANDING_PROGRESS_PAGE* progress = progress_page(current_id_)) {
        // A progress page handles Back itself; the wizard doesn't touch the history here.
        progress->back();
        return;
    }
    previous_page();
}

void C_LIVERY_WIZARD::cancel() {
    if (C_BRANDING_PROGRESS_PAGE* progress = progress_page(current_id_))
        if (!progress->query_cancel()) return;
    leave_current();
    // Must name the base class: the wizard's own reject calls cancel, so a plain reject() would
    // never end.
    QDialog::reject();
}

// Qt calls reject for Escape and for closing the window, so both ask query_cancel just like the
// button.
void C_LIVERY_WIZARD::reject() { cancel(); }

void C_LIVERY_WIZARD::finish() {
    if (!finish_->isVisible() || !finish_->isEnabled()) return;
    leave_current();
    accept();
}

void C_LIVERY_WIZARD::help() {
    help_used_ = true;
    auto* p = dynamic_cast<C_LIVERY_PAGE*>(page(current_id_));
    const unsigned topic = p ? p->help() : 0;
    if (help_viewer) {
        help_viewer(topic);
        return;
    }
    const std::string file = program_directory() + "/VELLUMARK.CHM";
    ShowHelp(nullptr, file.c_str(), topic ? 1 : 0, topic);
}

void C_LIVERY_WIZARD::open_address(const std::string& address) {
    // An empty address is never passed to browser; it goes straight to the message.
    if (address.empty() || browser(address) != 0) prompter().message(k_browser_error_text, k_caption, PROMPT_ICON::warning);
}

void C_LIVERY_WIZARD::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A show event can come more than once; placing only the first time leaves the window where
    // the person moved it.
    if (placed_) return;
    placed_ = true;
    if (e_app_env) setWindowIcon(e_app_env->icon);
    place_on_screen_third(this);
}

int C_LIVERY_WIZARD::run() {
    show_page(PAGE_WELCOME);
    return exec() == QDialog::Accepted ? 1 : 0;
}

int run_branding_wizard(C_BRAND_WIZARD_SETTINGS& settings, bool* help_used) {
    std::unique_ptr<C_LIVERY_WIZARD> wizard;
    try {
        // Only construction is covered. On -1 *help_used is not written, so the caller must set it
        // beforehand.
        wizard = std::make_unique<C_LIVERY_WIZARD>(settings);
    } catch (const std::exception&) {
        prompter().message("Error creating wizard.", k_caption, PROMPT_ICON::warning);
        return -1;
    }
    const int finished = wizard->run();
    if (help_used) *help_used = wizard->help_used();
    return finished;
}
