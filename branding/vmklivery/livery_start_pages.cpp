// The pages at the start of the branding wizard: the welcome and its start checks, the
// ends of the road they lead to, the online service's account, the choice of task and
// the confirmation of a new group.
#include "branding/vmklivery/livery_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "engine/online/web_form.h"

using namespace livery;

// Builds the first pages and hands each to the wizard's page map under its id. A page holds no
// logic of its own: its on_activate and on_next closures are stored now and run later, when
// show_page activates the page or next asks it for the following id. The closures share the
// wizard's settings by reference, so the settings must outlive the pages. The way runs from the
// welcome through its start checks to the service account and the task, where the answer splits
// it; a failed check leads to a page that offers only Back.
void C_LIVERY_WIZARD::add_start_pages() {
    C_BRAND_WIZARD_SETTINGS& s = settings_;
    // 130: welcome.
    {
        // Only Next is offered, since the page history begins here and Back would have nowhere to
        // go.
        auto* p = new C_LIVERY_PAGE(PAGE_WELCOME, "Vellumark Branding Wizard", 1950, WIZARD_NEXT);
        QLabel* caption = p->text("Welcome to the Vellumark Branding Wizard", IDC_WELCOME_CAPTION);
        QFont bold = caption->font();
        bold.setBold(true);
        caption->setFont(bold);
        caption->setStyleSheet("color: rgb(70,70,70); background: transparent;");
        p->text("This wizard makes a branding group for your organisation and brands the installed Vellumark "
                "files with it, so that an administrator can recover the volumes your users create. It can "
                "also put the administrator password or a password-reset key on a smartcard.\n\n"
                "Close every open volume before you go on. Click Next to continue.");
        auto* tour = p->add(new QPushButton("Take the &Tour"), IDC_OPEN_ADDRESS);
        tour->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The setting is read at the click, not when the page is built, so a changed address takes
        // effect at once.
        connect(tour, &QPushButton::clicked, this,
                [this] { open_address(machine_setting(k_tour_address_setting, k_tour_default_address)); });
        p->add(new QWidget, IDC_BANNER_PLACE)->hide();
        // Runs on each showing, also when Back returns here. run shows this page through
        // show_page, which records nothing, so without this push the history would lack its first
        // entry.
        p->on_activate = [&s] {
            s.page_history_clear();
            s.page_history_push(PAGE_WELCOME);
        };
        // The first check that fails picks the page: without rights the installation isn't even
        // looked for, and volumes are asked about last. All checks run afresh on every Next, so
        // someone sent to 151 can close the volumes, go Back and try again. The two questions are
        // read from the wizard's members at that moment, so a replacement set after construction
        // counts.
        p->on_next = [this, &s] {
            if (!is_nt() || !admin_rights()) return int(PAGE_NO_RIGHTS);
            s.installed = s.locate();
            if (!s.installed) return int(PAGE_NOT_FOUND);
            if (open_volumes()) return int(PAGE_CLOSE_VOLUMES);
            return int(PAGE_SERVICE_ACCOUNT);
        };
        add(p, PAGE_WELCOME);
    }
    // 109, 106, 151: the ends of the road.
    for (const auto& [id, title, words] :
         {std::tuple{PAGE_NO_RIGHTS, "Administrator Rights Required",
                     "Branding changes the installed Vellumark files. Run the wizard as the administrator "
                     "(for example through sudo)."},
          std::tuple{PAGE_NOT_FOUND, "Vellumark Not Found",
                     "Vellumark is not installed completely on this computer. Install it, then run the "
                     "wizard again."},
          std::tuple{PAGE_CLOSE_VOLUMES, "Please Close Open Volumes",
                     "Volumes are open. Close every open volume, then run the wizard again."}}) {
        // Topic 0 makes help open the file without a topic. With WIZARD_BACK alone, Next stays
        // visible but greyed, and as no on_next is set, next would do nothing here anyway.
        auto* p = new C_LIVERY_PAGE(id, title, 0, WIZARD_BACK);
        p->text(words);
        add(p, id);
    }
    // 142: no page leads here.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_NOT_IMPLEMENTED, "Not Implemented", 0, WIZARD_BACK);
        p->text("This choice is not available.");
        add(p, PAGE_NOT_IMPLEMENTED);
    }
    // 157: the online service's account.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_SERVICE_ACCOUNT, "Internet Administration Account", 1968, WIZARD_BACK_NEXT);
        QLabel* caption = p->text("VellumarkAdmin", IDC_SERVICE_CAPTION);
        QFont bold = caption->font();
        bold.setBold(true);
        caption->setFont(bold);
        caption->setStyleSheet("color: rgb(70,70,70); background: transparent;");
        p->text("With an account at the VellumarkAdmin online service, the group's administrator can reset "
                "passwords over the internet and control password-reset cards. Open the service's site to make "
                "an account, or click Next to go on without one.");
        auto* site = p->add(new QPushButton("&Visit VellumarkAdmin"), IDC_OPEN_ADDRESS);
        site->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(site, &QPushButton::clicked, this,
                [this] { open_address(machine_setting(k_service_site_setting, admin_service_url("/"))); });
        // Nothing is asked or checked here: the button only opens a site, and Next leads on with
        // or without an account.
        p->on_next = [] { return int(PAGE_TASK); };
        add(p, PAGE_SERVICE_ACCOUNT);
    }
    // 139: the task.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_TASK, "Select Branding Task", 1951, WIZARD_BACK_NEXT);
        p->text("What would you like to do?");
        auto* create = p->add(new QRadioButton("Create a &new branding group and brand the installed files"),
                              IDC_TASK_NEW);
        auto* existing = p->add(new QRadioButton("Brand the installed files with an &existing branding group"),
                                IDC_TASK_EXISTING);
        auto* card = p->add(new QRadioButton("&Smartcard tasks"), IDC_TASK_CARD);
        // The three buttons share the page as parent, so Qt keeps them exclusive. Checking one at
        // the start means that one is checked from then on, which the last return of on_next
        // relies on.
        create->setChecked(true);
        // The device is looked at on each showing. If the card choice is greyed while still
        // checked, the mark moves to the new group; otherwise Next would lead to the card pages
        // with no device.
        p->on_activate = [&s, card, create] {
            card->setEnabled(s.device != nullptr);
            if (!card->isEnabled() && card->isChecked()) create->setChecked(true);
        };
        p->on_next = [&s, create, existing] {
            if (create->isChecked()) {
                s.task = BRAND_TASK_NEW_GROUP;
                return int(PAGE_CONFIRM_NEW_GROUP);
            }
            if (existing->isChecked()) {
                s.task = BRAND_TASK_EXISTING_GROUP;
                return int(PAGE_OPEN_BRAND);
            }
            // Reached when neither of the other two is checked, so the card choice is. s.task
            // keeps its earlier value here; only the two branches above set it.
            return int(PAGE_CARD_OPTIONS);
        };
        add(p, PAGE_TASK);
    }
    // 146: a new group.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_CONFIRM_NEW_GROUP, "Please Confirm New Group", 1963, WIZARD_BACK_NEXT);
        p->text("You are about to create a new branding group.");
        p->warning("Volumes made under a new group cannot be recovered with the password of an existing group.",
                   IDC_RED_NOTE);
        p->on_next = [] { return int(PAGE_GROUP_NAME); };
        add(p, PAGE_CONFIRM_NEW_GROUP);
    }
}
