// The password page (typed twice, its strength shown as it is typed) and the page that
// keeps the password on the security device.
#include "utilities/vmkmake/make_page.h"

#include <openssl/crypto.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPainter>

#include <algorithm>

#include "engine/devices/security_device.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "ui/common_ui.h"

namespace make_wizard_pages {

namespace {

// The strength picture: one to five bars, red to green; none while nothing is typed.
class C_STRENGTH : public QLabel {
public:
    explicit C_STRENGTH(QWidget* parent) : QLabel(parent) {
        setObjectName(QString::number(IDC_STRENGTH));
        setMinimumSize(110, 14);
        // Starts the picture with no bar lit. The field's own initial 0 is a real strength and
        // would light bars before anything is typed.
        set_strength(-1);
    }
    // -1: nothing typed.
    void set_strength(int strength) {
        // Any negative value becomes -1 and anything above 4 becomes 4, because paintEvent uses
        // the result as an index into five colours.
        strength_ = strength < 0 ? -1 : std::min(strength, 4);
        setProperty("strength", strength_);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        static const QColor k_colours[] = {Qt::red, QColor(255, 128, 0), Qt::yellow, QColor(128, 200, 0),
                                           Qt::darkGreen};
        constexpr int k_cells = 5, k_gap = 2;
        QPainter p(this);
        p.setPen(Qt::gray);
        // A drawn outline covers one pixel more than its rectangle: each cell's outline ends
        // on the last pixel of its share, and the last share ends on the widget's last pixel.
        const int room = width() - k_gap * (k_cells - 1);
        for (int i = 0; i < k_cells; ++i) {
            // Multiplying before dividing spreads the leftover pixels over the cells. At a width
            // of 110, room is 102: the first cell takes pixels 0 to 19, the second 22 to 41, and
            // the last 89 to 109, which is the widget's last column.
            const int left = i * room / k_cells + i * k_gap;
            const int right = (i + 1) * room / k_cells + i * k_gap - 1;
            // The test for -1 comes first, so an empty password reaches neither strength_bars nor
            // the colour table. The lit cells share one colour, that of the current strength.
            const bool lit = strength_ >= 0 && i < strength_bars(strength_);
            p.setBrush(lit ? k_colours[strength_] : palette().window().color());
            p.drawRect(QRect(QPoint(left, 0), QPoint(right - 1, height() - 2)));
        }
    }

private:
    int strength_ = 0;
};

// The typed password as UTF-8, wiped when it goes.
struct C_TYPED {
    explicit C_TYPED(const QLineEdit* box) : bytes(box->text().toUtf8()) {}
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed.
    ~C_TYPED() {
        if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
    QByteArray bytes;
};

// Each edit of either box runs changed(), which redraws the strength and emits completeChanged, so
// that the wizard asks isComplete again. Length and equality are checked while typing; the
// password profile is checked only in validatePage, which also hands the password to the options.
class C_PASSWORD_PAGE : public C_PAGE {
public:
    explicit C_PASSWORD_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_PASSWORD, "Password") {
        auto* form = new QFormLayout;
        password_ = make_control<QLineEdit>(this, IDC_PASSWORD);
        retype_ = make_control<QLineEdit>(this, IDC_RETYPE);
        for (QLineEdit* e : {password_, retype_}) {
            e->setEchoMode(QLineEdit::Password);
            connect(e, &QLineEdit::textChanged, this, [this] { changed(); });
        }
        strength_ = new C_STRENGTH(this);
        minimum_ = make_label(this, IDC_MINIMUM_TEXT);
        form->addRow("Password:", password_);
        form->addRow("Retype:", retype_);
        form->addRow("Strength:", strength_);
        form->addRow(minimum_);
        layout_->addLayout(form);
        layout_->addStretch();
    }
    void initializePage() override {
        // The box counts UTF-16 units while isComplete counts UTF-8 bytes, so this limit is only a
        // first bound. With a maximum of 8, eight letters "é" fit the box but make 16 bytes, and
        // the page stays incomplete. A maximum of 0 still leaves room for one character.
        const int max = std::max<int>(1, volume().max_length);
        password_->setMaxLength(max);
        retype_->setMaxLength(max);
        minimum_->setText(QString::fromStdString(minimum_length_text(static_cast<int>(volume().min_length))));
        // A password from the options fills the boxes only while the first is empty, so coming
        // back to the page keeps what was typed. The limits must be set before this, since setText
        // cuts its text to the maximum length.
        if (options().password && password_->text().isEmpty()) {
            password_->setText(QString::fromStdString(*options().password));
            retype_->setText(password_->text());
        }
        // Called directly because textChanged does not fire when the boxes keep their text, while
        // the volume's length limits may differ from the last visit.
        changed();
        C_PAGE::initializePage();
    }
    bool isComplete() const override {
        const C_TYPED typed(password_);
        const auto length = static_cast<size_t>(typed.bytes.size());
        return length >= volume().min_length && length <= volume().max_length && password_->text() == retype_->text();
    }
    bool validatePage() override {
        const C_TYPED typed(password_);
        // A refused password leaves the options as they were and keeps the user on this page.
        if (!ValidateAgainstPasswordProfile(typed.bytes.constData())) {
            prompter().message(GetPasswordProfileHelpString(), "Vellumark", PROMPT_ICON::none);
            return false;
        }
        options().set_password(typed.bytes.constData());
        return true;
    }
    // Without a device there is nowhere to keep the password, so the smart card page is skipped.
    int nextId() const override { return options().device ? PAGE_SMART_CARD : PAGE_CREATE; }

private:
    void changed() {
        const C_TYPED typed(password_);
        strength_->set_strength(typed.bytes.isEmpty() ? -1 : PasswordStrengthChecker(typed.bytes.constData(), 0));
        emit completeChanged();
    }

    QLineEdit* password_;
    QLineEdit* retype_;
    C_STRENGTH* strength_;
    QLabel* minimum_;
};

// Only records the wish to store the password; nothing is written to the device here. The box is
// read back in validatePage, so a change reaches the options only when the page is accepted.
class C_SMART_CARD_PAGE : public C_PAGE {
public:
    explicit C_SMART_CARD_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_SMART_CARD, "Smart card") {
        store_ = make_control<QCheckBox>(this, IDC_STORE_ON_DEVICE);
        store_->setText("Store password on smartcard or security device.");
        device_ = make_label(this, IDC_DEVICE_NAME);
        layout_->addWidget(store_);
        layout_->addWidget(device_);
        layout_->addStretch();
    }
    void initializePage() override {
        store_->setChecked(options().store_on_device != 0);
        // The device pointer may be null, and then the name is shown empty.
        device_->setText(options().device ? QString::fromUtf8(options().device->device_name()) : QString());
        C_PAGE::initializePage();
    }
    bool validatePage() override {
        options().store_on_device = store_->isChecked() ? 1 : 0;
        return true;
    }
    int nextId() const override { return PAGE_CREATE; }

private:
    QCheckBox* store_;
    QLabel* device_;
};

}  // namespace

C_PAGE* new_password_page(C_MAKE_WIZARD* wizard) { return new C_PASSWORD_PAGE(wizard); }
C_PAGE* new_smart_card_page(C_MAKE_WIZARD* wizard) { return new C_SMART_CARD_PAGE(wizard); }

}  // namespace make_wizard_pages
