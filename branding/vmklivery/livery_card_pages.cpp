// The smartcard pages: the administrator password on the card, the card tasks, the
// password-reset entry's name and the card ready to be written.
#include "branding/vmklivery/livery_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "engine/devices/security_device.h"

using namespace livery;

// Two paths meet in these pages. Branding files passes through the store page only, when a device
// is there; the card tasks start at the options page, open a brand and end at the ready page, a
// reset card going by way of its entry name.
void C_LIVERY_WIZARD::add_card_pages() {
    C_BRAND_WIZARD_SETTINGS& s = settings_;
    // 135: the administrator password on the card too.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_STORE_ON_CARD, "Store Password on Smartcard", 1956, WIZARD_BACK_NEXT);
        auto* store = p->add(new QCheckBox("&Store the administrator password on the smartcard"), IDC_STORE_ON_CARD);
        QLabel* device = p->text("", IDC_DEVICE_NAME);
        p->warning("Anyone who holds the smartcard and its PIN can then recover the group's volumes.", IDC_WARNING);
        // The tick follows the settings at each visit, so an earlier answer is shown again.
        p->on_activate = [&s, store, device] {
            store->setChecked(s.card_option != 0);
            device->setText(s.device ? s.device->device_name() : "");
        };
        p->on_next = [&s, store] {
            s.card_option = store->isChecked() ? 1 : 0;
            // The change-of-group page may still come in between before the ready page.
            return next_page_after_task(s);
        };
        add(p, PAGE_STORE_ON_CARD);
    }
    // 141: the card tasks.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_CARD_OPTIONS, "Smartcard Options", 1958, WIZARD_BACK_NEXT);
        auto* password = p->add(new QRadioButton("Store the &administrator password on the smartcard"),
                                IDC_CARD_PASSWORD);
        auto* reset = p->add(new QRadioButton("Prepare a password-&reset card"), IDC_CARD_RESET);
        // One of the two is chosen from the start, so on_next needs to look at this button only:
        // unticked means a reset card.
        password->setChecked(true);
        p->on_activate = [&s, password, reset] {
            // A reset card needs a device that can hold private keys. This is asked again at each
            // visit.
            reset->setEnabled(s.device && (s.device->capabilities() & DEVCAP_PRIVATE_KEYS));
            // A disabled button can stay checked, and on_next would then pick a task the device
            // cannot do, so the choice falls back to the password.
            if (!reset->isEnabled() && reset->isChecked()) password->setChecked(true);
        };
        p->on_next = [&s, password] {
            s.task = password->isChecked() ? BRAND_TASK_CARD_PASSWORD : BRAND_TASK_RESET_CARD;
            // Both tasks need a brand and its password first; the open page then branches on the
            // task set here.
            return int(PAGE_OPEN_BRAND);
        };
        add(p, PAGE_CARD_OPTIONS);
    }
    // 147: ready to update the card.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_READY_CARD, "Ready to Update Smartcard", 0, WIZARD_BACK_NEXT);
        QLabel* group = p->text("", IDC_GROUP_NAME);
        QLabel* serial = p->text("", IDC_SERIAL);
        p->text("Insert the smartcard and click Next.");
        p->on_activate = [&s, p, group, serial] {
            // The loaded brand's own name comes first; the name in the settings serves only when
            // no brand is loaded.
            group->setText(s.brand.is_loaded() ? s.brand.group_name() : QString::fromStdString(s.group_name));
            serial->setText(QString("Serial No. %1").arg(QString::fromStdString(card_serial_text(s.brand))));
            // Coming back to the page must not stop the programs a second time.
            if (p->shown_before()) return;
            s.stop_all_programs();
            s.programs_stopped = true;
        };
        p->on_next = [&s] {
            // The card tasks do not pass the store page, so the option is set here.
            s.card_option = 1;
            return int(PAGE_UPDATING_CARD);
        };
        add(p, PAGE_READY_CARD);
    }
    // 152: the card entry's name.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_ENTRY_NAME, "Smartcard Entry Name", 1965, WIZARD_BACK_NEXT);
        p->text("The name of the password-reset entry on the smartcard:");
        QLineEdit* entry = p->edit(IDC_ENTRY_NAME, 63);
        p->on_activate = [&s, entry] { entry->setText(QString::fromStdString(s.entry_name)); };
        p->on_next = [&s, entry] {
            const std::string text = stripped(entry);
            // A name of blanks counts as empty, since stripped() has trimmed it.
            if (text.empty()) return refuse(entry, k_need_entry_name);
            s.entry_name = text;
            return int(PAGE_EXPIRATION);
        };
        add(p, PAGE_ENTRY_NAME);
    }
}
