// The pages around the choices: the welcome page and its start checks, the three dead
// ends, the branding question, the Ready page and the final page.
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "deployment/rolloutaid/rollout_wizard.h"
#include "platform/settings/registry.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"

namespace {

// The tutorial button's picture (32 x 32): a page with a play mark.
QIcon tutorial_icon() {
    QPixmap pixmap(32, 32);
    // A new pixmap holds undefined pixels, so it is cleared before drawing; the corners outside
    // the rounded page then stay transparent.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(18, 42, 86), 2));
    p.setBrush(QColor(235, 240, 250));
    p.drawRoundedRect(QRectF(3, 5, 26, 22), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(18, 42, 86));
    // A triangle pointing right: its left edge runs from y 12 to 22 and its tip lies at x 22,
    // halfway down at y 16.
    const QPointF play[] = {{12, 10}, {12, 22}, {22, 16}};
    p.drawPolygon(play, 3);
    return QIcon(pixmap);
}

// The click handler keeps the state pointer, so the state must outlive the page. Passing the page
// as the context ends the connection when the page is destroyed.
QPushButton* tutorial_button(QWidget* page, int id, C_ROLLOUT_STATE* state) {
    auto* button = new QPushButton(tutorial_icon(), "Deployment &Tutorial", page);
    button->setObjectName(QString::number(id));
    button->setIconSize(QSize(32, 32));
    QObject::connect(button, &QPushButton::clicked, page, [state] {
        std::string address;
        // Read at each click, so a changed setting counts at once. A value that cannot be read and
        // one that is empty both lead to the default address.
        if (!read_registry_text(SettingsHive::machine, k_settings_root, k_tutorial_address_value, &address) ||
            address.empty())
            address = k_tutorial_address_default;
        if (state->system.open_address) state->system.open_address(address);
    });
    return button;
}

// The entry to the wizard and the gate before the choices: its Next leads on only when the start
// checks pass, and otherwise to the dead end that explains the first one that failed.
class C_WELCOME_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_WELCOME_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_WELCOME, "Vellumark Deployment Wizard", 1871, PAGE_BRANDED, 0) {
        add_text(
            "This wizard makes a custom Vellumark installer for your organisation. The installer it creates "
            "sets up Vellumark with the options, policies and files you choose here, so that your users need "
            "not make these choices themselves.");
        add_text("You need the original Vellumark installer of the version installed on this computer.");
        column()->addSpacing(12);
        column()->addWidget(tutorial_button(this, 1015, &state()), 0, Qt::AlignLeft);
        column()->addStretch(1);
        add_text("To continue, click Next.");
    }
    int buttons() const override { return WIZARD_NEXT; }
    int on_back() override { return -1; }
    // The checks run in a fixed order and the first failure decides. Without rights and with a
    // volume open, the user sees the rights page (109), not the volumes page (151). An unset
    // administrator call counts as no rights, while an unset volumes_open counts as no open
    // volume.
    int on_next() override {
        const ROLLOUT_SYSTEM& system = state().system;
        if (!system.administrator || !system.administrator()) return PAGE_NO_RIGHTS;
        if (!choices().installed()) return PAGE_NOT_FOUND;
        if (system.volumes_open && system.volumes_open()) return PAGE_OPEN_VOLUMES;
        return PAGE_BRANDED;
    }
};

// A page with only a text and Back to the welcome page.
class C_DEAD_END_PAGE : public C_ROLLOUT_PAGE {
public:
    // Back returns to the welcome page, whose Next repeats every check. This is how a user who has
    // closed the volumes gets on without starting the wizard again.
    C_DEAD_END_PAGE(C_ROLLOUT_WIZARD* wizard, int id, const char* title, const char* text)
        : C_ROLLOUT_PAGE(wizard, id, title, 0, -1, PAGE_WELCOME) {
        add_text(text);
        column()->addStretch(1);
    }
    int buttons() const override { return WIZARD_BACK; }
    int on_next() override { return -1; }
};

// The end of a successful run. With both directions at -1 and Finish as its single button, there
// is no way back into the choices from here.
class C_FINISHED_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_FINISHED_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_FINISHED, "Installer Created Successfully", 0, -1, -1) {
        add_text("The custom Vellumark installer was created:");
        output_ = named(new QLabel(this), 1027);
        output_->setWordWrap(true);
        output_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column()->addWidget(output_);
        add_text("Give this file to your users to install Vellumark with the settings you chose.");
        column()->addStretch(1);
        add_text("Click Finish to close the wizard.");
    }
    int buttons() const override { return WIZARD_FINISH; }
    // The path is fetched on arrival, because the page is built with the wizard, before the user
    // has entered one.
    void load() override { output_->setText(QString::fromStdString(choices().text("Outfile"))); }
    // go_to resets the button to Cancel on each page change and calls activated last, so Close set
    // here stays.
    void activated() override { wizard()->cancel_becomes_close(); }

private:
    QLabel* output_;
};

class C_BRANDED_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_BRANDED_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_BRANDED, "Have You Branded Vellumark?", 1850, PAGE_FILES, PAGE_WELCOME) {
        add_text(
            "Before you make a custom installer, brand Vellumark for your organisation if you want to be able "
            "to recover your users' volumes. Volumes made with a branded installation carry an administrator "
            "key that lets you reset a forgotten password.");
        add_text(
            "If you have not branded Vellumark yet, start the branding tool now and come back to this "
            "wizard when it has finished.");
        auto* brand = named(new QPushButton("Start the &Branding Tool", this), 1039);
        column()->addWidget(brand, 0, Qt::AlignLeft);
        column()->addSpacing(8);
        column()->addWidget(tutorial_button(this, 1015, &state()), 0, Qt::AlignLeft);
        column()->addStretch(1);
        connect(brand, &QPushButton::clicked, this, [this] {
            // The wizard's native window id goes along in decimal on the command line; the leading
            // space is part of that line.
            const std::string line = " /window=" + std::to_string(static_cast<unsigned long>(this->wizard()->winId()));
            // The tool is started without waiting, so the wizard stays usable beside it. Any
            // non-zero result brings the message; the -1 from refuse has no meaning in a click
            // handler and is dropped.
            if (state().system.start_program && state().system.start_program("BRAND", line) != 0)
                refuse("The branding tool could not be started.");
        });
    }
};

// Stops the running programs as soon as it shows, not on Next, since its text already tells the
// user that they have been closed.
class C_READY_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_READY_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_READY, "Ready to Create Custom Installer", 1867, PAGE_PROGRESS,
                         PAGE_INSTALL_PASSWORD) {
        add_text("The wizard has all it needs to create your custom installer.");
        add_text(
            "The running Vellumark programs have been closed so that their files can be copied. The "
            "notification-area agent starts again when this wizard ends.");
        column()->addStretch(1);
        add_text("Click Next to create the installer.");
    }
    void activated() override {
        // Once per wizard: going Back and coming here again does not stop the programs a second
        // time.
        if (stopped_) return;
        stopped_ = true;
        // Override cursors are stacked in Qt, so this must be paired with the restore below or the
        // wait cursor would remain for the whole program.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        choices().stop_all_programs();
        QApplication::restoreOverrideCursor();
        // Read by finish_rollout after the wizard has ended in whatever way, so the agent also
        // comes back when the user cancels from here on.
        choices().restart() = true;
    }
    int on_next() override {
        // Set by Next alone; cancelling on this page leaves the flag as it was.
        choices().save() = true;
        return PAGE_PROGRESS;
    }

private:
    bool stopped_ = false;
};

}  // namespace

// The order of these calls does not shape the user's path. That comes from the ids each page
// returns for Next and Back, and the listing comes from the sheet order.
void add_start_pages(C_ROLLOUT_WIZARD* wizard) {
    wizard->add_page(new C_WELCOME_PAGE(wizard));
    wizard->add_page(new C_FINISHED_PAGE(wizard));
    wizard->add_page(new C_DEAD_END_PAGE(
        wizard, PAGE_NO_RIGHTS, "Administrator Rights Required",
        "You need administrator rights on this computer to create a custom Vellumark installer. Start this "
        "wizard again as an administrator (for example through sudo).\n\nClick Cancel to exit."));
    wizard->add_page(new C_DEAD_END_PAGE(
        wizard, PAGE_NOT_FOUND, "Vellumark Not Found",
        "Vellumark is not installed on this computer, or its installation is incomplete. The wizard needs the "
        "installed files of the same version as the installer you want to customise.\n\nInstall Vellumark, "
        "then start this wizard again. Click Cancel to exit."));
    wizard->add_page(new C_DEAD_END_PAGE(
        wizard, PAGE_OPEN_VOLUMES, "Please Close Open Volumes",
        "One or more Vellumark volumes are open. Close every volume before you create a custom installer, "
        "then click Back and Next again."));
    wizard->add_page(new C_BRANDED_PAGE(wizard));
    wizard->add_page(new C_READY_PAGE(wizard));
}
