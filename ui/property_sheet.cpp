/*
 * Runs a tabbed dialog whose pages are set up only when first shown. Pages are registered with
 * add_page, showEvent picks the starting tab, and from then on each tab change goes through
 * activate(), which calls the page hooks. active_ holds the index of the page in front and is -1
 * until the first show. OK and Apply share apply(), which stops at the first page that refuses.
 */
#include "ui/property_sheet.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

#include "platform/desktop/browser.h"

C_PROPERTY_PAGE::C_PROPERTY_PAGE(const QString& title, unsigned help_topic) : title_(title), help_topic_(help_topic) {}

// Does nothing while the page is not yet in a sheet.
void C_PROPERTY_PAGE::changed() {
    if (sheet_) sheet_->page_changed();
}

C_PROPERTY_SHEET::C_PROPERTY_SHEET(QWidget* owner, const QString& caption, std::string help_file)
    : QDialog(owner), help_file_(std::move(help_file)) {
    setWindowTitle(caption);
    // No "?" in the title bar: help is the Help button.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    tabs_ = new QTabWidget(this);
    // Every tab shows its whole title: the sheet grows to the width of the tab row rather
    // than cutting titles short behind scroll arrows.
    tabs_->setUsesScrollButtons(false);
    tabs_->setElideMode(Qt::ElideNone);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply |
                                        QDialogButtonBox::Help,
                                    this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addWidget(buttons_);
    apply_button()->setEnabled(false);
    // A refused apply leaves the sheet open, with the refusing page in front.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
        if (apply()) accept();
    });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(apply_button(), &QPushButton::clicked, this, [this] {
        if (apply()) apply_button()->setEnabled(false);
    });
    connect(buttons_, &QDialogButtonBox::helpRequested, this, &C_PROPERTY_SHEET::show_help);
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { activate(index); });
}

void C_PROPERTY_SHEET::add_page(C_PROPERTY_PAGE* page) {
    page->sheet_ = this;
    // A page's position here must equal its tab index, because page() is called with tab indexes.
    // Pages are therefore only ever appended to both.
    pages_.push_back(page);
    const QSignalBlocker quiet(tabs_);  // pages activate once the sheet shows
    tabs_->addTab(page, page->title());
}

// Returns null for an index out of range, including the -1 that active_ starts with.
C_PROPERTY_PAGE* C_PROPERTY_SHEET::page(int index) const {
    return index >= 0 && index < page_count() ? pages_[static_cast<size_t>(index)] : nullptr;
}

int C_PROPERTY_SHEET::current_index() const { return active_; }

// Reaches activate() through currentChanged, so choosing the tab already in front calls no hooks.
void C_PROPERTY_SHEET::set_current(int index) { tabs_->setCurrentIndex(index); }

QPushButton* C_PROPERTY_SHEET::ok_button() const { return buttons_->button(QDialogButtonBox::Ok); }
QPushButton* C_PROPERTY_SHEET::apply_button() const { return buttons_->button(QDialogButtonBox::Apply); }

void C_PROPERTY_SHEET::page_changed() { apply_button()->setEnabled(true); }

int C_PROPERTY_SHEET::run() { return exec() == QDialog::Accepted ? 1 : 0; }

void C_PROPERTY_SHEET::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A sheet hidden and shown again keeps its page and is not started twice.
    if (active_ >= 0) return;
    // A start page out of range falls back to the first: 5 with three pages gives 0.
    const int start = start_page_ >= 0 && start_page_ < page_count() ? start_page_ : 0;
    if (tabs_->currentIndex() != start) {
        // Without the blocker the tab change would call activate(start) as well, and the page
        // would get on_activate twice.
        const QSignalBlocker quiet(tabs_);
        tabs_->setCurrentIndex(start);
    }
    activate(start);
}

void C_PROPERTY_SHEET::activate(int index) {
    // Tab changes before the sheet is visible are ignored; showEvent activates the right page
    // later.
    if (!isVisible()) return;
    if (C_PROPERTY_PAGE* old = page(active_)) old->on_deactivate();
    active_ = index;
    C_PROPERTY_PAGE* now = page(index);
    if (!now) return;
    if (!now->initialised_) {
        // Set before on_init, so a nested activation during on_init cannot initialise the page
        // again.
        now->initialised_ = true;
        now->on_init();
        if (!placed_) {
            placed_ = true;
            if (place_) place_(this);
            // Enter in a page's field must not end the whole sheet.
            ok_button()->setDefault(false);
            ok_button()->setAutoDefault(false);
        }
    }
    now->on_activate();
}

bool C_PROPERTY_SHEET::apply() {
    // Pages never shown are skipped, as their on_init has not run. If page 1 of three refuses,
    // page 0 has already applied, page 2 is not asked, and applied_ keeps its earlier value.
    for (int i = 0; i < page_count(); ++i) {
        C_PROPERTY_PAGE* p = pages_[static_cast<size_t>(i)];
        if (p->initialised_ && !p->on_apply()) {
            set_current(i);
            return false;
        }
    }
    applied_ = true;
    return true;
}

void C_PROPERTY_SHEET::show_help() {
    C_PROPERTY_PAGE* p = page(active_);
    if (!p) return;
    if (help_viewer_)
        help_viewer_(p->help_topic());
    else
        ShowHelp(this, help_file_.c_str(), 1, p->help_topic());
}

void place_on_screen_third(QWidget* sheet) {
    QScreen* screen = sheet->screen() ? sheet->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->geometry();
    const QSize size = sheet->frameGeometry().size();
    // Uses the full screen and the size with the window frame: a 600 by 480 sheet on a 1920 by
    // 1080 screen at the origin goes to x 660, y 200.
    sheet->move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 3);
}

void place_beside_owner(QWidget* dialog, int dx, int dy) {
    // Offsets count from the top-level window holding the parent, even if the parent is a control
    // inside it. Without a parent the dialog is not moved.
    QWidget* owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    if (!owner) return;
    const QPoint corner = owner->frameGeometry().topLeft();
    dialog->move(corner.x() + dx, corner.y() + dy);
}

QLineEdit* secret_edit(QWidget* parent, int id, int max_length) {
    auto* edit = with_id(new QLineEdit(parent), id);
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(max_length);
    return edit;
}
