// The pages of the branding group: its name, the administrator password (rated as it is
// typed), the contact, the new-volume message, and what becomes of a brand already there.
#include "branding/vmklivery/livery_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QPainter>

#include <openssl/crypto.h>

#include <algorithm>

#include "engine/keys/password_quality.h"

using namespace livery;

namespace {

// The password rating of page 137: five pictures of 250 x 16, red to green; blank while
// nothing is typed.
class C_STRENGTH_METER : public QWidget {
public:
    // The object name is the control's number as text, by which the widget can be found. The fixed
    // size is what the widths in paintEvent are worked out from.
    explicit C_STRENGTH_METER(QWidget* parent) : QWidget(parent) {
        setObjectName(QString::number(IDC_STRENGTH));
        setFixedSize(250, 16);
    }
    // -1: nothing typed, nothing rated.
    void rate(int rating) {
        // Keeps the rating within -1 to 4, as paintEvent uses it to index tables of five: 7
        // becomes 4 and -3 becomes -1.
        rating_ = rating < 0 ? -1 : std::min(rating, 4);
        // The property lets code outside the class read the rating, which is otherwise private.
        setProperty("rating", rating_);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        static const QColor k_colours[] = {QColor(200, 0, 0), QColor(230, 120, 0), QColor(220, 200, 0),
                                           QColor(120, 190, 0), QColor(0, 140, 0)};
        static const char* const k_words[] = {"Very weak", "Weak", "Fair", "Strong", "Very strong"};
        QPainter p(this);
        p.fillRect(rect(), palette().base());
        // Each step fills a fifth of the width: rating 0 fills 50 of the 250 pixels, rating 2
        // fills 150 and rating 4 all of them. At -1 only the base colour and the frame are drawn.
        if (rating_ >= 0) p.fillRect(QRect(0, 0, (rating_ + 1) * width() / 5, height()), k_colours[rating_]);
        p.setPen(palette().text().color());
        // A one-pixel outline is drawn one pixel beyond the rectangle's width and height, so
        // without the adjustment its right and bottom edges would fall outside the widget.
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        if (rating_ >= 0) p.drawText(rect(), Qt::AlignCenter, k_words[rating_]);
    }

private:
    int rating_ = -1;
};

}  // namespace

// The order of these pages depends on the task. A new group goes from its name through the
// internet features to the password and the contact; an existing one has given its password
// already and goes from name to contact. Both then reach the message.
void C_LIVERY_WIZARD::add_group_pages() {
    C_BRAND_WIZARD_SETTINGS& s = settings_;
    // 136: the group's name.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_GROUP_NAME, "Branding Group Name", 1952, WIZARD_BACK_NEXT);
        p->text("Choose the name of the branding group. Volumes made under the group show it.");
        QLineEdit* name = p->edit(IDC_GROUP_NAME, 63);
        p->on_activate = [&s, name] {
            name->setText(QString::fromStdString(s.group_name));
            // With s.edit off the field only shows the brand's name. A disabled field still
            // returns its text, so on_next stores the same name again.
            name->setEnabled(s.edit);
        };
        p->on_next = [&s, name] {
            const std::string text = stripped(name);
            if (text.empty()) return refuse(name, k_need_group_name);
            s.group_name = text;
            // The internet features page leads on to the administrator password, so a new group is
            // still asked for one.
            return int(s.task == BRAND_TASK_NEW_GROUP ? PAGE_INTERNET_FEATURES : PAGE_CONTACT);
        };
        add(p, PAGE_GROUP_NAME);
    }
    // 137: the administrator password.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_ADMIN_PASSWORD, "Choose Administrator Password", 1953, WIZARD_BACK_NEXT);
        p->text("Choose the administrator password of the group. Whoever knows it can recover every volume "
                "made under the group, so keep it safe.");
        QLineEdit* password = p->edit(IDC_ADMIN_PASSWORD, 255, true);
        auto* meter = new C_STRENGTH_METER(nullptr);
        p->add(meter);
        // Rates at every keystroke, and also when on_activate below fills the field.
        connect(password, &QLineEdit::textChanged, meter, [password, meter] {
            QByteArray typed = password->text().toUtf8();
            // An empty field is never passed to the checker; -1 blanks the meter instead.
            meter->rate(typed.isEmpty() ? -1 : PasswordStrengthChecker(typed.constData(), 1));
            // The UTF-8 copy made for the rating is overwritten before its memory is given back.
            if (!typed.isEmpty()) OPENSSL_cleanse(typed.data(), static_cast<size_t>(typed.size()));
        });
        p->on_activate = [&s, password] { password->setText(QString::fromStdString(s.admin_password)); };
        // The meter only informs: the one password refused here is an empty one. Blanks at either
        // end are dropped before it is stored.
        p->on_next = [&s, password] {
            const std::string text = stripped(password);
            if (text.empty()) return refuse(password, k_need_admin_password);
            s.admin_password = text;
            return int(PAGE_CONTACT);
        };
        add(p, PAGE_ADMIN_PASSWORD);
    }
    // 134: the administrator's contact.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_CONTACT, "Administrator Contact Information", 1954, WIZARD_BACK_NEXT);
        p->text("How can your users reach the administrator when they need a password reset?");
        QLineEdit* contact = p->edit(IDC_CONTACT, 255);
        p->on_activate = [&s, contact] {
            contact->setText(QString::fromStdString(s.contact));
            // Locked under the same flag as the group's name, and likewise stored again unchanged.
            contact->setEnabled(s.edit);
        };
        p->on_next = [&s, contact] {
            const std::string text = stripped(contact);
            if (text.empty()) return refuse(contact, k_need_contact);
            s.contact = text;
            return int(PAGE_NOTICE);
        };
        add(p, PAGE_CONTACT);
    }
    // 133: the notice shown when a volume is made.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_NOTICE, "Create New Volume Message", 1955, WIZARD_BACK_NEXT);
        p->text("The message a person sees when making a new volume (it may be left empty).");
        QLineEdit* notice = p->edit(IDC_NOTICE, 255);
        p->on_activate = [&s, notice] {
            notice->setText(QString::fromStdString(s.notice));
            notice->setEnabled(s.edit);
        };
        p->on_next = [&s, notice] {
            // Unlike the name and the contact, an empty message is accepted.
            s.notice = stripped(notice);
            const bool from_brand_file = s.task == BRAND_TASK_EXISTING_GROUP && !s.brand_from_dll;
            // A new group, or a brand taken from a library, has no brand file yet and must be
            // given one. An existing brand file needs no such page, so the path goes on as it does
            // after the output page: to the card if there is a device, otherwise to the ready or
            // change-of-group page.
            if (!from_brand_file) return int(PAGE_OUTPUT_FILE);
            return s.device ? int(PAGE_STORE_ON_CARD) : next_page_after_task(s);
        };
        add(p, PAGE_NOTICE);
    }
    // 144: keep the source brand or change it.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_UPDATE_SOURCE, "Update Source Brand File?", 1961, WIZARD_BACK_NEXT);
        auto* keep = p->add(new QRadioButton("&Use the brand as it is"), IDC_KEEP_BRAND);
        auto* change = p->add(new QRadioButton("&Allow changes to the group name, contact and message"),
                              IDC_CHANGE_BRAND);
        keep->setChecked(true);
        p->on_next = [&s, change] {
            // This flag is what unlocks the name, contact and message fields on the pages that
            // follow.
            s.edit = change->isChecked();
            return int(PAGE_GROUP_NAME);
        };
        add(p, PAGE_UPDATE_SOURCE);
    }
    // 145: the installed files carry another group's brand.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_CHANGE_GROUP, "Change Branding Group?", 1962, WIZARD_BACK_NEXT);
        QLabel* caption = p->warning("The installed Vellumark files already carry the brand of another group.",
                                     IDC_CHANGE_CAPTION);
        // font() gives a copy, so the bold version has to be set back on the label.
        QFont bold = caption->font();
        bold.setBold(true);
        caption->setFont(bold);
        p->text("Volumes made from now on will belong to the new group; the administrator of the old group can "
                "no longer recover them.");
        auto* aware = p->add(new QCheckBox("I &understand that the existing brand will be changed"),
                             IDC_CHANGE_CONFIRMED);
        // The tick is cleared at each visit, so going back and returning asks for consent again.
        p->on_activate = [aware] { aware->setChecked(false); };
        p->on_next = [aware] {
            // Without the tick the wizard stays here; this page is the only step between a foreign
            // brand and the ready page.
            if (!aware->isChecked()) return refuse(aware, k_need_change_confirmed);
            return int(PAGE_READY);
        };
        add(p, PAGE_CHANGE_GROUP);
    }
}
