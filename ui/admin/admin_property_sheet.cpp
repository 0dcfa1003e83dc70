// The password-reset sheet's frame: the shared state, the pages, OK on the active page.
#include "ui/admin/admin_property_sheet.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>

#include "engine/header/header.h"
#include "engine/reset/admin_reset.h"
#include "platform/desktop/browser.h"
#include "platform/desktop/module_resources.h"
#include "ui/admin/admin_page.h"
#include "ui/admin/contact_page.h"
#include "ui/admin/local_reset_page.h"
#include "ui/admin/remote_reset_page.h"

namespace {

// The brand of the volume: the copy in its header (version 0x300 and later).
void load_volume_brand(S_ADMIN_STATE& state) {
    // Failure is silent here: when the volume does not open or its header is older, the function
    // returns with the brand cleared, and the sheet is still built.
    state.brand.clear();
    state.admin_key.clear();
    C_HEADER header;
    if (header.open(state.volume_path.c_str(), 1) != VE_SUCCESS) return;
    if (header.header_version() < 0x300) return;
    if (const uint8_t* data = header.backdoor_branddata()) state.brand.read_record(data, BRAND_RECORD_SIZE);
}

// The help file beside libvmkcore.so.
std::string core_help_file() {
    // The address of a function in the library leads to the library's own file, so the help is
    // looked for beside it and not beside the program that loaded it.
    const std::string core = module_file_of(reinterpret_cast<const void*>(&reset_password_with_admin_data));
    return (std::filesystem::path(core).parent_path() / "VELLUMARK.CHM").string();
}

}  // namespace

// The path and brand must be in the state before a page is made: the pages keep a reference to it,
// and the brand decides whether the remote page exists.
C_ADMIN_SHEET::C_ADMIN_SHEET(QWidget* owner, const char* volume_path)
    : QDialog(owner), state_(std::make_unique<S_ADMIN_STATE>()) {
    setObjectName("AdminPropertySheet");
    state_->volume_path = volume_path ? volume_path : "";
    state_->help_file = core_help_file();
    load_volume_brand(*state_);

    char caption[64];
    std::snprintf(caption, sizeof caption, admin_text::sheet_caption_format, "Vellumark");
    setWindowTitle(caption);

    pages_ = new QTabWidget(this);
    pages_->setObjectName(QString::number(IDC_ADMIN_PAGES));
    // The contact page comes first: it reads the volume facts the other pages use.
    std::vector<C_ADMIN_PAGE*> made = {new C_CONTACT_PAGE(*state_, pages_), new C_LOCAL_RESET_PAGE(*state_, pages_)};
    // The sheet has two tabs without an online account and three with one, so the remote page can
    // only stand at index 2, which is ADMIN_PAGE_REMOTE.
    if (state_->has_online_account()) made.push_back(new C_REMOTE_RESET_PAGE(*state_, pages_));
    for (C_ADMIN_PAGE* p : made) pages_->addTab(p, p->title());

    ok_ = new QPushButton("OK", this);
    ok_->setObjectName(QString::number(IDC_ADMIN_OK));
    // Enter in a password edit must not reset anything.
    ok_->setAutoDefault(false);
    ok_->setDefault(false);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName(QString::number(IDC_ADMIN_CANCEL));
    // A push button in a QDialog is auto-default unless told otherwise, so Enter could press this
    // one instead.
    cancel->setAutoDefault(false);
    auto* help = new QPushButton("Help", this);
    help->setObjectName(QString::number(IDC_ADMIN_HELP));
    help->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    buttons->addWidget(help);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);
    layout->addLayout(buttons);

    // Adding the first tab already made it current, before currentChanged was connected, so the
    // first page is started by hand.
    page(0)->ensure_started();
    connect(pages_, &QTabWidget::currentChanged, this, [this](int index) {
        if (C_ADMIN_PAGE* p = page(index)) p->ensure_started();
    });
    connect(ok_, &QPushButton::clicked, this, [this] { press_ok(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(help, &QPushButton::clicked, this, [this] {
        if (auto* p = page(pages_->currentIndex())) ShowHelp(this, state_->help_file.c_str(), 1, p->help_topic());
    });
}

// Members are destroyed before the QDialog base deletes its children, so without the explicit
// delete the pages would outlive state_ and refer to freed memory.
C_ADMIN_SHEET::~C_ADMIN_SHEET() {
    // Pages refer to the state: they go first.
    delete pages_;
    pages_ = nullptr;
}

int C_ADMIN_SHEET::page_count() const { return pages_->count(); }

// The cast holds because only C_ADMIN_PAGE objects are added as tabs. An index out of range gives
// null, which callers check.
C_ADMIN_PAGE* C_ADMIN_SHEET::page(int index) const { return static_cast<C_ADMIN_PAGE*>(pages_->widget(index)); }

void C_ADMIN_SHEET::activate(int index) { pages_->setCurrentIndex(index); }

void C_ADMIN_SHEET::press_ok() {
    C_ADMIN_PAGE* active = page(pages_->currentIndex());
    if (active && active->apply()) accept();
}

// Placing happens on the first showing only, so a sheet that is hidden and shown again stays where
// the person moved it.
void C_ADMIN_SHEET::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (placed_) return;
    placed_ = true;
    // 75 pixels right of and above the top-left corner of the owner's own parent.
    QWidget* owner = parentWidget();
    // An owner without a parent is the anchor itself, and without an owner Qt chooses the place.
    // An anchor at (400, 300) puts the sheet at (475, 225).
    QWidget* anchor = owner && owner->parentWidget() ? owner->parentWidget()->window() : owner;
    if (anchor) move(anchor->frameGeometry().topLeft() + QPoint(75, -75));
}

int AdminPropertySheet(QWidget* owner, const char* volume_path) {
    C_ADMIN_SHEET sheet(owner, volume_path);
    sheet.exec();
    // The result is taken from the state, not from exec(), so a sheet closed without a reset
    // returns the initial 0.
    const int result = sheet.state().result;
    ShowHelp(&sheet, sheet.state().help_file.c_str(), 2, 0);
    return result;
}
