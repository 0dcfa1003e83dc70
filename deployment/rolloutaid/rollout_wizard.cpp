/*
 * Keeps one current page and moves between pages by id. The frame asks the page where Next or Back
 * leads, then go_to stores the page being left, loads the target, sets the buttons and shows it.
 * Pages work on one shared state, reached through the wizard, so what one page stores the next can
 * load. A target of zero or less means the wizard stays where it is.
 */
#include "deployment/rolloutaid/rollout_wizard.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "engine/prompts/prompter.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/property_sheet.h"

namespace {

// The pages in the order of the sheet.
constexpr int k_sheet_order[] = {130, 125, 109, 111, 106, 131, 133, 145, 136, 135, 134, 137, 132,
                                 138, 142, 140, 139, 141, 143, 146, 147, 148, 149, 150, 151, 152};

}  // namespace

C_ROLLOUT_PAGE::C_ROLLOUT_PAGE(C_ROLLOUT_WIZARD* wizard, int id, const char* title, unsigned help_context, int next,
                               int back)
    : wizard_(wizard), id_(id), help_context_(help_context), next_(next), back_(back) {
    setObjectName(QString::number(id));
    // The helpers below append to this column, so controls stand on the page in the order a page's
    // constructor adds them.
    column_ = new QVBoxLayout(this);
    // Room for the banner on the left.
    column_->setContentsMargins(qRound(170 * screen_scale_x()), 12, 12, 12);
    auto* heading = named(new QLabel(title, this), 1003);
    heading->setWordWrap(true);
    column_->addWidget(heading);
    set_title_font(this, &title_font_, 1003);
    column_->addSpacing(12);
}

C_ROLLOUT_STATE& C_ROLLOUT_PAGE::state() const { return wizard_->state(); }

void C_ROLLOUT_PAGE::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // Without an environment there is no banner to draw, and the page is painted plain.
    if (!e_app_env) return;
    QPainter painter(this);
    paint_banner(painter, this, e_app_env->banner);
}

QLabel* C_ROLLOUT_PAGE::add_text(const char* text) {
    auto* label = new QLabel(text, this);
    label->setWordWrap(true);
    column_->addWidget(label);
    return label;
}

QCheckBox* C_ROLLOUT_PAGE::add_check(int id, const char* label) {
    auto* box = named(new QCheckBox(label, this), id);
    column_->addWidget(box);
    return box;
}

QLineEdit* C_ROLLOUT_PAGE::add_field(int id, const char* label, int max_length) {
    column_->addWidget(new QLabel(label, this));
    auto* edit = named(new QLineEdit(this), id);
    edit->setMaxLength(max_length);
    column_->addWidget(edit);
    return edit;
}

// Leaves the Browse button unconnected; a caller that wants to handle it passes browse to receive
// the button, or null when it has no use for it.
QLineEdit* C_ROLLOUT_PAGE::add_path(int id, int browse_id, const char* label, QPushButton** browse) {
    column_->addWidget(new QLabel(label, this));
    auto* row = new QHBoxLayout;
    auto* edit = named(new QLineEdit(this), id);
    edit->setMaxLength(259);
    auto* button = named(new QPushButton("Browse...", this), browse_id);
    // The stretch of 1 gives spare width to the field, so the button keeps its natural size.
    row->addWidget(edit, 1);
    row->addWidget(button);
    column_->addLayout(row);
    if (browse) *browse = button;
    return edit;
}

QLabel* C_ROLLOUT_PAGE::add_note(int id) {
    auto* note = named(new QLabel(this), id);
    note->setWordWrap(true);
    QPalette red = note->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    note->setPalette(red);
    note->setAttribute(Qt::WA_TranslucentBackground);
    note->hide();
    column_->addWidget(note);
    return note;
}

// The -1 lets a failed check in on_next end with "return refuse(...)", which next() takes as
// staying on the page.
int C_ROLLOUT_PAGE::refuse(const char* text) const {
    prompter().message(text, k_rollout_caption, PROMPT_ICON::warning);
    return -1;
}

C_ROLLOUT_WIZARD::C_ROLLOUT_WIZARD(C_ROLLOUT_STATE* state, QWidget* owner) : QDialog(owner), state_(state) {
    setObjectName("RolloutAid");
    setWindowTitle(k_wizard_caption);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    if (e_app_env) setWindowIcon(e_app_env->icon);
    stack_ = new QStackedWidget(this);
    back_ = new QPushButton("< &Back", this);
    next_ = new QPushButton("&Next >", this);
    finish_ = new QPushButton("Finish", this);
    cancel_ = new QPushButton("Cancel", this);
    help_ = new QPushButton("Help", this);
    back_->setObjectName("back");
    next_->setObjectName("next");
    finish_->setObjectName("finish");
    cancel_->setObjectName("cancel");
    help_->setObjectName("help");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* b : {back_, next_, finish_, cancel_, help_}) {
        // Push buttons in a dialog are auto-default in Qt, so Enter in a text field would press
        // one of them. Turning this off leaves Enter without effect until Finish is made the
        // default.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(stack_, 1);
    layout->addLayout(buttons);
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    connect(back_, &QPushButton::clicked, this, [this] { back(); });
    // Finish leaves without going through go_to, so the page's controls have to be stored here.
    connect(finish_, &QPushButton::clicked, this, [this] {
        if (current_) current_->store();
        accept();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(help_, &QPushButton::clicked, this, [this] { help(); });
    resize(qRound(500 * screen_scale_x()), qRound(360 * screen_scale_y()));
}

C_ROLLOUT_WIZARD::~C_ROLLOUT_WIZARD() = default;

void C_ROLLOUT_WIZARD::add_page(C_ROLLOUT_PAGE* page) {
    pages_[page->id()] = page;
    stack_->addWidget(page);
    // The order is rebuilt from the sheet's list on each call, so it does not depend on the order
    // of adding. After add_start_pages alone it holds 130, 125, 109, 106, 138, 146, 151.
    order_.clear();
    for (int id : k_sheet_order)
        if (pages_.count(id)) order_.push_back(id);
}

C_ROLLOUT_PAGE* C_ROLLOUT_WIZARD::page(int id) const {
    const auto found = pages_.find(id);
    return found == pages_.end() ? nullptr : found->second;
}

void C_ROLLOUT_WIZARD::go_to(int id) {
    C_ROLLOUT_PAGE* target = page(id);
    // An unknown id is ignored before anything is stored, so the current page stays as it was.
    if (!target) return;
    if (current_) {
        current_->store();
        current_->deactivated();
    }
    // Must come before set_wizard_buttons, which asks the current page which buttons to show.
    current_ = target;
    cancel_->setText("Cancel");  // the final page makes it Close again
    target->load();
    set_wizard_buttons(target->buttons());
    stack_->setCurrentWidget(target);
    target->activated();
}

void C_ROLLOUT_WIZARD::next() {
    if (!current_ || !next_->isVisible() || !next_->isEnabled()) return;
    // Stored before on_next so that its checks can work on the settings. When they pass, go_to
    // stores the same page once more, so a page's store must bear being repeated.
    current_->store();
    const int target = current_->on_next();
    if (target > 0) go_to(target);
}

void C_ROLLOUT_WIZARD::back() {
    // A button counts as visible only once the dialog is shown, so calls made before that do
    // nothing, here and in next().
    if (!current_ || !back_->isVisible() || !back_->isEnabled()) return;
    // Asked before go_to stores the page, so on_back sees the settings as last stored, without the
    // newest edits.
    const int target = current_->on_back();
    if (target > 0) go_to(target);
}

void C_ROLLOUT_WIZARD::help() {
    if (current_) state_->open_help(current_->help_context());
}

void C_ROLLOUT_WIZARD::set_wizard_buttons(int buttons) {
    // Finish takes Next's place; Back shows wherever the page has one.
    const bool finish = buttons & WIZARD_FINISH;
    // Visibility follows the page's own buttons and enabling follows the argument. A page with
    // Back and Next that passes 0 keeps both in view but greyed, so the row does not jump.
    const int shown = current_ ? current_->buttons() : buttons;
    back_->setVisible(shown & WIZARD_BACK);
    back_->setEnabled(buttons & WIZARD_BACK);
    next_->setVisible(!finish && (shown & WIZARD_NEXT));
    next_->setEnabled(buttons & WIZARD_NEXT);
    finish_->setVisible(finish);
    finish_->setEnabled(finish);
    if (finish) finish_->setDefault(true);
}

void C_ROLLOUT_WIZARD::cancel_becomes_close() { cancel_->setText("Close"); }

// Escape and the window's close button arrive here as well as Cancel, so the page can refuse all
// three. The page is deactivated but not stored.
void C_ROLLOUT_WIZARD::reject() {
    if (current_ && !current_->query_cancel()) return;
    if (current_) current_->deactivated();
    // With no current page, a later next, back or help call does nothing.
    current_ = nullptr;
    QDialog::reject();
}

void C_ROLLOUT_WIZARD::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Placed at the first showing only, so a wizard that is hidden and shown again keeps the
    // position the user gave it.
    if (placed_) return;
    placed_ = true;
    place_on_screen_third(this);
}

C_ROLLOUT_WIZARD* make_rollout_wizard(C_ROLLOUT_STATE* state, QWidget* owner) {
    auto* wizard = new C_ROLLOUT_WIZARD(state, owner);
    add_start_pages(wizard);
    add_choice_pages(wizard);
    add_file_pages(wizard);
    add_policy_pages(wizard);
    wizard->add_page(make_progress_page(wizard));
    // The pages must be in before this, since go_to ignores an id it does not know.
    wizard->go_to(PAGE_WELCOME);
    return wizard;
}
