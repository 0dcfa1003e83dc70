// The pages at the end of the branding wizard: ready (the running programs stop), the
// job's progress and the pages that say it is done.
#include "branding/vmklivery/livery_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

using namespace livery;

void C_LIVERY_WIZARD::add_end_pages() {
    C_BRAND_WIZARD_SETTINGS& s = settings_;
    // 131: ready; the system's programs stop here.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_READY, "Ready to Brand Files", 0, WIZARD_BACK_NEXT);
        p->text("The wizard has what it needs. The Vellumark programs that are running have been stopped; "
                "they start again when the wizard ends.\n\nClick Next to brand the files.");
        // The programs stop on arrival, before Next is clicked, as the page's text says. The flag
        // records it in the settings, and a return to the page does nothing more.
        p->on_activate = [&s, p] {
            if (p->shown_before()) return;
            s.stop_all_programs();
            s.programs_stopped = true;
        };
        p->on_next = [] { return int(PAGE_BRANDING); };
        add(p, PAGE_READY);
    }
    // 132, 148, 150: the final pages.
    for (const auto& [id, title, words] :
         {std::tuple{PAGE_BRANDED, "Branding Successful", "The installed Vellumark files now carry your brand."},
          std::tuple{PAGE_CARD_PASSWORD_DONE, "Smartcard Update Successful",
                     "The administrator password is now on the smartcard."},
          std::tuple{PAGE_RESET_CARD_DONE, "Smartcard Update Successful",
                     "The smartcard is now ready to reset passwords."}}) {
        // The three pages differ in id, title and words only, and Finish is their one way on.
        auto* p = new C_LIVERY_PAGE(id, title, 0, WIZARD_FINISH);
        p->text(words);
        // The warning concerns a card, so the page for branded files goes without it.
        if (id != PAGE_BRANDED) p->warning("Keep the smartcard in a safe place.", IDC_WARNING);
        // Reaching one of these pages means the job is over: the history is cleared, the answers
        // are marked as saved and Cancel turns into Close.
        p->on_activate = [this, &s] {
            s.page_history_clear();
            s.answers_saved = true;
            cancel_becomes_close();
        };
        add(p, id);
    }
    // 138 and 149: the job.
    for (const int id : {int(PAGE_BRANDING), int(PAGE_UPDATING_CARD)}) {
        // Both pages run the same callback; what the job does has to follow from the settings, not
        // from the page.
        auto* p = new C_BRANDING_PROGRESS_PAGE(id, this,
                                               [this](S_JOB_CONTEXT* context) {
                                                   // The context borrows the wizard's settings and does
                                                   // not own them, so the wizard must outlive the job.
                                                   context->settings = &settings_;
                                                   // job is looked up when the page runs it, not when
                                                   // the page is built, so it may be set after this
                                                   // function. With none set, nothing is done.
                                                   if (job) job(context);
                                               });
        add(p, id);
    }
}
