// The policy pages of a built configuration file: encryption methods, volume passwords,
// where volumes go, and smart-card passwords.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "deployment/rolloutaid/rollout_methods.h"
#include "deployment/rolloutaid/rollout_wizard.h"
#include "ui/common_ui.h"

namespace {

QString policy_qtext(const std::string& text) { return QString::fromStdString(text); }

// A field of at most 5 digits.
QLineEdit* number_field(QWidget* page, int id) {
    // The validator's pattern also matches an empty string, so a field can be cleared; number_of()
    // then reads it as 0. Five digits reach at most 99999, which fits a uint32_t.
    auto* edit = named(new QLineEdit(page), id);
    edit->setMaxLength(5);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), edit));
    return edit;
}

// The decimal number of a field; 0 when it holds none.
uint32_t number_of(const QLineEdit* edit) { return edit->text().toUInt(); }

// The combo box and the check boxes are both filled from the tables in rollout_methods.h, and the
// page keeps no other link between a control and its setting than the position in its table. A
// method added to k_encryption_methods needs a check_id that also occurs in k_offered_methods, or
// on_next() refuses it as the default.
class C_ENCRYPTION_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_ENCRYPTION_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_ENCRYPTION, "Encryption Policy", 1852, PAGE_PASSWORD_POLICY, PAGE_CONFIG) {
        add_text(
            "Choose the encryption method new volumes use by default, and the methods users may choose "
            "from when they create a volume.");
        column()->addWidget(new QLabel("Default method:", this));
        default_ = named(new QComboBox(this), 1054);
        // Items go in table order, so the combo box index is also the index into
        // k_encryption_methods.
        for (const ENCRYPTION_METHOD& m : k_encryption_methods) default_->addItem(m.display_text);
        column()->addWidget(default_, 0, Qt::AlignLeft);
        column()->addWidget(new QLabel("Methods offered:", this));
        // boxes_[i] belongs to k_offered_methods[i]; load() and store() depend on this order.
        for (const OFFERED_METHOD& m : k_offered_methods) boxes_.push_back(add_check(m.check_id, m.label));
        column()->addStretch(1);
    }
    void load() override {
        for (size_t i = 0; i < std::size(k_offered_methods); ++i)
            boxes_[i]->setChecked(choices().number(k_offered_methods[i].setting) != 0);
        // The tag is matched without regard to case: "aes256" selects index 3. An unknown or empty
        // tag gives -1 and falls back to the first entry, Twofish 256.
        const int at = encryption_method_by_tag(choices().text("VolumeDefaultEncryption"));
        default_->setCurrentIndex(at < 0 ? 0 : at);
    }
    void store() override {
        for (size_t i = 0; i < std::size(k_offered_methods); ++i)
            choices().number(k_offered_methods[i].setting) = boxes_[i]->isChecked() ? 1 : 0;
        // currentIndex() is -1 when nothing is selected; the max keeps the table index at 0 or
        // above.
        const ENCRYPTION_METHOD& chosen = k_encryption_methods[std::max(0, default_->currentIndex())];
        // The tag and the type number come from the same table row and are written together so
        // that they keep naming one method: index 3 stores "AES256" and 18.
        choices().text("VolumeDefaultEncryption") = chosen.tag;
        choices().encryption_type() = chosen.encryption_type;
    }
    // Checks the controls as they stand, not the stored choices. The chosen method's check_id
    // finds its box on this page: AES 256 needs box 1050 ticked. Ticking "None" (1051) doesn't
    // help, since no default method carries that id.
    int on_next() override {
        const ENCRYPTION_METHOD& chosen = k_encryption_methods[std::max(0, default_->currentIndex())];
        const QCheckBox* box = control<QCheckBox>(this, chosen.check_id);
        if (!box || !box->isChecked()) return refuse("The default method must also be selected in the checkboxes.");
        return PAGE_PASSWORD_POLICY;
    }

private:
    QComboBox* default_;
    std::vector<QCheckBox*> boxes_;
};

// One row of the password page: the control id, the label and the setting name. The name must be
// one the choices know, because number() throws std::out_of_range for any other.
struct NUMBER_FIELD {
    int id;
    const char* label;
    const char* setting;
};

// The number fields are driven by k_fields: a further numeric rule needs a row there and no change
// to load() or store().
class C_PASSWORD_POLICY_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_PASSWORD_POLICY_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_PASSWORD_POLICY, "Volume Password Policy", 1865, PAGE_LOCATION, PAGE_ENCRYPTION) {
        add_text("Set the rules every new volume password must follow.");
        auto* form = new QFormLayout;
        for (const NUMBER_FIELD& f : k_fields) {
            // Appended in k_fields order, so fields_[i] and k_fields[i] stay a pair.
            fields_.push_back(number_field(this, f.id));
            form->addRow(f.label, fields_.back());
        }
        column()->addLayout(form);
        help_ = add_field(1055, "Password help text shown to users:", 255);
        column()->addStretch(1);
    }
    void load() override {
        for (size_t i = 0; i < std::size(k_fields); ++i)
            fields_[i]->setText(QString::number(choices().number(k_fields[i].setting)));
        help_->setText(policy_qtext(choices().text("GlobalPasswordHelp")));
    }
    // Each field is stored by its numeric value: "08" becomes 8 and an emptied field becomes 0.
    void store() override {
        for (size_t i = 0; i < std::size(k_fields); ++i) choices().number(k_fields[i].setting) = number_of(fields_[i]);
        choices().text("GlobalPasswordHelp") = help_->text().toStdString();
    }

private:
    static constexpr NUMBER_FIELD k_fields[] = {
        {1058, "Minimum length:", "VolumeMinPassword"},
        {1059, "Maximum length:", "VolumeMaxPassword"},
        {1060, "Minimum digits:", "GlobalPasswordMinDigits"},
        {1061, "Minimum symbols:", "GlobalPasswordMinSymbols"},
        {1062, "Minimum upper-case letters:", "GlobalPasswordMinUppercase"},
        {1063, "Minimum lower-case letters:", "GlobalPasswordMinLowercase"},
    };
    std::vector<QLineEdit*> fields_;
    QLineEdit* help_;
};

// The control ids 1060 and 1061 also occur on the password page. They belong to different parents,
// so a lookup has to start from the right page.
class C_LOCATION_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_LOCATION_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_LOCATION, "Volume Location Policy", 1870, PAGE_SMARTCARD, PAGE_PASSWORD_POLICY) {
        add_text("Choose the folder where users keep their volumes.");
        folder_ = add_field(1061, "Volume folder:");
        always_ = add_check(1060, "Always start in this folder when opening or creating volumes");
        column()->addStretch(1);
    }
    void load() override {
        folder_->setText(policy_qtext(choices().text("VolumeDirectory")));
        always_->setChecked(choices().number("ForceDefaultVolumeDirectory") != 0);
    }
    // The folder is stored as typed, an empty field as an empty string; the tick becomes 1 or 0.
    void store() override {
        choices().text("VolumeDirectory") = folder_->text().toStdString();
        choices().number("ForceDefaultVolumeDirectory") = always_->isChecked() ? 1 : 0;
    }

private:
    QLineEdit* folder_;
    QCheckBox* always_;
};

// Uses the same digit field as the password page, so an emptied minimum is stored as 0 here too.
class C_SMARTCARD_PAGE : public C_ROLLOUT_PAGE {
public:
    explicit C_SMARTCARD_PAGE(C_ROLLOUT_WIZARD* wizard)
        : C_ROLLOUT_PAGE(wizard, PAGE_SMARTCARD, "Smartcard Password Policy", 1868, PAGE_WELCOME_TEXT, PAGE_LOCATION) {
        add_text("Set the rule for the passwords (PINs) of smart cards used with Vellumark.");
        auto* form = new QFormLayout;
        minimum_ = number_field(this, 1058);
        form->addRow("Minimum length:", minimum_);
        column()->addLayout(form);
        column()->addStretch(1);
    }
    void load() override { minimum_->setText(QString::number(choices().number("SmartcardPasswordMinLength"))); }
    void store() override { choices().number("SmartcardPasswordMinLength") = number_of(minimum_); }

private:
    QLineEdit* minimum_;
};

}  // namespace

// The order of these calls isn't what links the pages: each constructor names its next and
// previous page. The chain runs encryption, passwords, location, smart card, so inserting a page
// means changing the ids in both neighbours, and also the return value of on_next() when it
// follows the encryption page.
void add_policy_pages(C_ROLLOUT_WIZARD* wizard) {
    wizard->add_page(new C_ENCRYPTION_PAGE(wizard));
    wizard->add_page(new C_PASSWORD_POLICY_PAGE(wizard));
    wizard->add_page(new C_LOCATION_PAGE(wizard));
    wizard->add_page(new C_SMARTCARD_PAGE(wizard));
}
