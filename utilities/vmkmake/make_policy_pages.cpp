// The encryption page and the password policy page (lengths, expiry and grace days).
#include "utilities/vmkmake/make_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QListWidget>

#include "engine/common/settings.h"
#include "engine/keys/encryption_types.h"
#include "engine/prompts/prompter.h"

namespace make_wizard_pages {

namespace {

// The choice goes into the volume as soon as a row becomes current, not when the page is left,
// which is why there is no validatePage here.
class C_ENCRYPTION_PAGE : public C_PAGE {
public:
    explicit C_ENCRYPTION_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_ENCRYPTION, "Encryption") {
        list_ = make_control<QListWidget>(this, IDC_ENCRYPTION_LIST);
        text_ = make_label(this, IDC_ENCRYPTION_TEXT);
        layout_->addWidget(list_);
        layout_->addWidget(text_);
        connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
            // The row is -1 when no item is current. There is then no item to read, and the volume
            // keeps the type it had.
            if (row < 0) return;
            // The type number travels with the item because the list holds only the offered types,
            // so a row number says nothing about the type.
            const int type = list_->item(row)->data(Qt::UserRole).toInt();
            volume().encryption_type(static_cast<uint16_t>(type));
            text_->setText(QString::fromUtf8(encryption_descrip_for_dlg(type)));
            emit completeChanged();
        });
    }
    void initializePage() override {
        list_->clear();
        set_ini_section(true, nullptr, nullptr);
        // The types are fetched between the two set_ini_section calls, true before and false
        // after. The vector is complete by the second call, so the list can be filled outside the
        // pair.
        const std::vector<int> types = offered_encryption_types();
        set_ini_section(false, nullptr, nullptr);
        // Read before any item is added, because a row that becomes current writes its own type
        // into the volume through the slot above.
        const int chosen = volume().encryption_type();
        for (const int type : types) {
            auto* item = new QListWidgetItem(QString::fromUtf8(encryption_descrip(type)), list_);
            item->setData(Qt::UserRole, type);
            // Selecting the item also runs the slot, which fills the description. If the volume's
            // type is not among those offered, nothing is selected here, and the page is
            // incomplete for as long as no row is current.
            if (type == chosen) list_->setCurrentItem(item);
        }
        C_PAGE::initializePage();
    }
    bool isComplete() const override { return list_->currentRow() >= 0; }
    int nextId() const override { return PAGE_POLICY; }

private:
    QListWidget* list_;
    QLabel* text_;
};

// Shows the volume's policy and writes it back only in validatePage, where out-of-range entries
// are pulled into range instead of being refused.
class C_POLICY_PAGE : public C_PAGE {
public:
    explicit C_POLICY_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_POLICY, "Password policy") {
        auto* form = new QFormLayout;
        min_ = make_control<QLineEdit>(this, IDC_MIN_LENGTH);
        max_ = make_control<QLineEdit>(this, IDC_MAX_LENGTH);
        for (QLineEdit* e : {min_, max_}) e->setMaxLength(3);
        expires_ = make_control<QCheckBox>(this, IDC_EXPIRES);
        expires_->setText("Enforce Password Expiration");
        days_ = make_control<QLineEdit>(this, IDC_CHANGE_DAYS);
        grace_ = make_control<QLineEdit>(this, IDC_GRACE_DAYS);
        // Eight digits stay within an int, so toInt cannot overflow; the larger values are cut
        // down in validatePage.
        for (QLineEdit* e : {days_, grace_}) e->setMaxLength(8);
        form->addRow("Minimum length:", min_);
        form->addRow("Maximum length:", max_);
        form->addRow(expires_);
        form->addRow("Change every (days):", days_);
        form->addRow("Grace days:", grace_);
        layout_->addLayout(form);
        layout_->addStretch();
        connect(expires_, &QCheckBox::toggled, this, [this](bool on) {
            days_->setEnabled(on);
            grace_->setEnabled(on);
        });
    }
    void initializePage() override {
        min_->setText(QString::number(volume().min_length));
        max_->setText(QString::number(volume().max_length));
        // Lengths set by an administrator's command line stay as they were set.
        const bool defaults = volume().min_length == 1 && volume().max_length == 255;
        min_->setEnabled(defaults);
        max_->setEnabled(defaults);
        expires_->setChecked(volume().expires != 0);
        days_->setText(QString::number(volume().change_days));
        grace_->setText(QString::number(volume().grace_days));
        // Set here as well as in the toggled slot, because toggled fires only on a change. When
        // the box is already unchecked and the volume has no expiry, setChecked(false) emits
        // nothing and the fields would stay enabled.
        days_->setEnabled(volume().expires != 0);
        grace_->setEnabled(volume().expires != 0);
        C_PAGE::initializePage();
    }
    bool validatePage() override {
        auto length = [](QLineEdit* e) {
            // Empty or non-numeric text reads as 0 and becomes 1, while 300 becomes 255.
            const int v = e->text().toInt();
            return static_cast<uint16_t>(v <= 0 ? 1 : std::min(v, 255));
        };
        volume().min_length = length(min_);
        volume().max_length = length(max_);
        volume().expires = expires_->isChecked() ? 1 : 0;
        // Clamped before the cast: 70000 days becomes 65535, where a bare cast to 16 bits would
        // wrap to 4464.
        volume().change_days = static_cast<uint16_t>(std::clamp(days_->text().toInt(), 0, 0xFFFF));
        volume().grace_days = static_cast<uint16_t>(std::clamp(grace_->text().toInt(), 0, 0xFFFF));
        return true;
    }
    int nextId() const override { return PAGE_PASSWORD; }

private:
    QLineEdit* min_;
    QLineEdit* max_;
    QCheckBox* expires_;
    QLineEdit* days_;
    QLineEdit* grace_;
};

}  // namespace

C_PAGE* new_encryption_page(C_MAKE_WIZARD* wizard) { return new C_ENCRYPTION_PAGE(wizard); }
C_PAGE* new_policy_page(C_MAKE_WIZARD* wizard) { return new C_POLICY_PAGE(wizard); }

}  // namespace make_wizard_pages
