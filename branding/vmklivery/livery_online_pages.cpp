// The online administration pages: the account asked for a new group and for a card,
// and what the online service then does.
#include "branding/vmklivery/livery_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

using namespace livery;

// Two pairs of pages: one that asks for the account and one that explains what the service does
// with it. Both asking pages read and write the same account in the settings, so what is typed on
// one would appear on the other.
void C_LIVERY_WIZARD::add_online_pages() {
    C_BRAND_WIZARD_SETTINGS& s = settings_;
    // 153 and 155: the online account, asked on both pages the same way.
    auto online_page = [&](int id, const char* title, unsigned help, const char* offline_words, int offline_id,
                           const char* online_words, int online_id, int offline_next, int online_next) {
        auto* p = new C_LIVERY_PAGE(id, title, help, WIZARD_BACK_NEXT);
        auto* offline = p->add(new QRadioButton(offline_words), offline_id);
        auto* online = p->add(new QRadioButton(online_words), online_id);
        p->text("Account name:");
        QLineEdit* account = p->edit(IDC_ACCOUNT, 63);
        p->text("Password:");
        QLineEdit* password = p->edit(IDC_ONLINE_PASSWORD, 63, true);
        offline->setChecked(true);
        // The account fields are of use only with the online choice and are greyed out otherwise.
        auto enable = [online, account, password] {
            account->setEnabled(online->isChecked());
            password->setEnabled(online->isChecked());
        };
        connect(online, &QRadioButton::toggled, this, enable);
        // toggled comes only with a change, and the offline button was checked before the signal
        // was connected, so the first state has to be set by hand.
        enable();
        p->on_activate = [&s, account, password] {
            account->setText(QString::fromStdString(s.online_account));
            password->setText(QString::fromStdString(s.online_password));
        };
        // The two next pages are captured by value, because they are parameters that are gone once
        // online_page returns.
        p->on_next = [&s, online, account, password, offline_next, online_next] {
            if (!online->isChecked()) {
                // Choosing offline forgets an account given earlier, so an empty account in the
                // settings means no online administration. The password is overwritten both in the
                // settings and in the field.
                s.online_account.clear();
                wipe(s.online_password);
                wipe_field(password);
                return offline_next;
            }
            const std::string name = stripped(account);
            if (name.empty()) return refuse(account, k_need_account);
            const std::string typed = stripped(password);
            if (typed.empty()) return refuse(password, k_need_online_password);
            // Stored only when both parts are there, so the settings never get a name without its
            // password from this page. Nothing is checked with the service yet.
            s.online_account = name;
            s.online_password = typed;
            return online_next;
        };
        add(p, id);
    };
    // Offline goes straight to the card; online shows the explanation first and then reaches the
    // same card page.
    online_page(PAGE_EXPIRATION, "Smartcard Expiration", 1966, "The card &never expires", IDC_NEVER_EXPIRES,
                "&Controlled by my VellumarkAdmin account", IDC_ONLINE_EXPIRY, PAGE_READY_CARD,
                PAGE_ADMIN_CARD_INFO);
    // Both choices end at the administrator password, the online one by way of its explanation.
    online_page(PAGE_INTERNET_FEATURES, "Internet Administration Features", 1967,
                "Internet administration &disabled", IDC_ONLINE_OFF,
                "Internet administration &enabled (VellumarkAdmin account)", IDC_ONLINE_ON,
                PAGE_ADMIN_PASSWORD, PAGE_ADMIN_INFO);
    // 154 and 156: what the online service does.
    for (const auto& [id, words] :
         {std::pair{PAGE_ADMIN_CARD_INFO,
                    "VellumarkAdmin keeps the card's entry: when the account ends, the card stops resetting "
                    "passwords."},
          std::pair{PAGE_ADMIN_INFO,
                    "VellumarkAdmin registers the group, so that its administrator can reset the passwords of "
                    "the group's volumes over the internet."}}) {
        auto* p = new C_LIVERY_PAGE(id, "Using VellumarkAdmin", 0, WIZARD_BACK_NEXT);
        p->text(words);
        p->warning("The account and its password are checked with the service when the wizard goes to work.",
                   IDC_RED_NOTE);
        // One handler serves both pages: the task tells whether the wizard came from a new group
        // or from a card.
        p->on_next = [&s] { return int(s.task == BRAND_TASK_NEW_GROUP ? PAGE_ADMIN_PASSWORD : PAGE_READY_CARD); };
        add(p, id);
    }
}
