/*
 * Edits a volume header's settings in a modal dialog and writes them back when OK is pressed. The
 * constructor builds the controls, fills them from the header and only then connects the handlers.
 * While the dialog is open, the handlers change nothing but the controls, so Cancel leaves the
 * header as it was. press_ok() settles the two lengths, copies the controls into the header object
 * and then calls write_changes() once for the lot.
 */
#include "utilities/vmkinfo/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/common/result_codes.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "ui/common_ui.h"
#include "utilities/vmkinfo/volume_facts.h"

namespace {

constexpr int k_description_chars = 63;
constexpr int k_length_chars = 3;
constexpr int k_days_chars = 8;
constexpr unsigned k_longest_password = 255;
constexpr unsigned k_most_days = 0xFFFF;  // what the header's day fields hold

// The validator lets only digits be typed and the length limit caps them, at most eight here, so
// what is typed fits an unsigned. The box owns its validator.
QLineEdit* number_box(QWidget* owner, int id, int chars) {
    auto* box = named(new QLineEdit(owner), id);
    box->setMaxLength(chars);
    box->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), box));
    box->setFixedWidth(box->fontMetrics().horizontalAdvance(QString(chars + 2, '0')));
    return box;
}

// An empty box counts as 0.
unsigned number_in(const QLineEdit* box) { return box->text().toUInt(); }

// setText() does not emit textEdited, so length_typed() can correct its own box through this
// without being called again.
void show_number(QLineEdit* box, unsigned value) { box->setText(QString::number(value)); }

}  // namespace

// The header is kept as a plain pointer and not owned; it has to outlive the dialog, since
// press_ok() writes through it. With a null header the boxes stay empty.
C_SETTINGS_DIALOG::C_SETTINGS_DIALOG(QWidget* owner, C_HEADER* header)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), header_(header) {
    setObjectName(QString::number(IDD_SETTINGS));
    setWindowTitle(SETTINGS_CAPTION);

    // Qt's default tab order follows the order in which the widgets are created, so moving these
    // lines changes how Tab walks through the dialog.
    description_ = named(new QLineEdit(this), IDC_SETTINGS_DESCRIPTION);
    description_->setMaxLength(k_description_chars);
    description_->setMinimumWidth(description_->fontMetrics().averageCharWidth() * 40);
    min_length_ = number_box(this, IDC_SETTINGS_MIN_LENGTH, k_length_chars);
    max_length_ = number_box(this, IDC_SETTINGS_MAX_LENGTH, k_length_chars);
    expires_ = named(new QCheckBox("Enforce Password Expiration", this), IDC_SETTINGS_EXPIRES);
    change_days_ = number_box(this, IDC_SETTINGS_CHANGE_DAYS, k_days_chars);
    grace_days_ = number_box(this, IDC_SETTINGS_GRACE_DAYS, k_days_chars);
    expand_ = named(new QComboBox(this), IDC_SETTINGS_EXPAND);
    expand_->addItem("Never Expand");
    // The position in the list is the stored form of the choice: index 1 is 50 percent and index
    // 10 is 95. The fill below and press_ok() both calculate with it, so a change of range or step
    // must be made in all three places.
    for (unsigned percent = 50; percent <= 95; percent += 5) expand_->addItem(QString("%1 percent").arg(percent));
    shrink_ = named(new QComboBox(this), IDC_SETTINGS_SHRINK);
    shrink_->addItem("Never Shrink");
    for (unsigned percent = 5; percent <= 40; percent += 5) shrink_->addItem(QString("%1 percent").arg(percent));
    notify_ = named(new QCheckBox("Prompt before changing volume size.", this), IDC_SETTINGS_NOTIFY);
    auto* ok = named(new QPushButton("OK", this), IDC_SETTINGS_OK);
    ok->setDefault(true);
    auto* cancel = named(new QPushButton("Cancel", this), IDC_SETTINGS_CANCEL);

    auto* grid = new QGridLayout;
    int row = 0;
    auto add_row = [&](const char* label, QWidget* field, const char* after = nullptr) {
        auto* name = new QLabel(label, this);
        name->setBuddy(field);
        grid->addWidget(name, row, 0);
        if (field == description_)
            grid->addWidget(field, row, 1, 1, 2);
        else
            grid->addWidget(field, row, 1, Qt::AlignLeft);
        if (after) grid->addWidget(new QLabel(after, this), row, 2);
        ++row;
    };
    add_row("&Description:", description_);
    add_row("Mi&nimum password length:", min_length_);
    add_row("Ma&ximum password length:", max_length_);
    grid->addWidget(expires_, row++, 0, 1, 3);
    add_row("Change password &every", change_days_, "day(s)");
    add_row("&Grace period:", grace_days_, "day(s)");
    add_row("Maximum percent &full:", expand_);
    add_row("Minimum percent f&ull:", shrink_);
    grid->addWidget(notify_, row++, 0, 1, 3);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    if (header_) {
        description_->setText(QString::fromStdString(header_->description()));
        show_number(min_length_, header_->min_password_length());
        show_number(max_length_, header_->max_password_length());
        const unsigned change_days = header_->password_change_days();
        expires_->setChecked(change_days != 0);
        // Zero days in the header means that passwords do not expire. The box then shows the
        // default instead of 0, ready for when the tick is set.
        show_number(change_days_, change_days ? change_days : SETTINGS_DEFAULT_CHANGE_DAYS);
        show_number(grace_days_, header_->password_grace_days());
        const unsigned expand = header_->auto_expand_percent();
        // A percentage between two entries shows as the lower one: 72 gives (72 - 45) / 5 = 5, the
        // entry for 70. Values outside 50 to 99 show as "Never Expand".
        expand_->setCurrentIndex(expand >= 50 && expand <= 99 ? static_cast<int>((expand - 45) / 5) : 0);
        const unsigned shrink = header_->auto_shrink_percent();
        shrink_->setCurrentIndex(shrink >= 5 && shrink <= 40 ? static_cast<int>(shrink / 5) : 0);
        notify_->setChecked(header_->auto_size_notify() != 0);
    }
    // Called directly because toggled is not connected yet, and setChecked(false) on a box that is
    // already clear would emit nothing anyway.
    expires_toggled(expires_->isChecked());

    connect(min_length_, &QLineEdit::textEdited, this, [this] { length_typed(min_length_); });
    connect(max_length_, &QLineEdit::textEdited, this, [this] { length_typed(max_length_); });
    connect(min_length_, &QLineEdit::editingFinished, this, [this] { length_finished(true); });
    connect(max_length_, &QLineEdit::editingFinished, this, [this] { length_finished(false); });
    connect(expires_, &QCheckBox::toggled, this, [this](bool on) { expires_toggled(on); });
    connect(ok, &QPushButton::clicked, this, [this] { press_ok(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
}

int C_SETTINGS_DIALOG::run() {
    if (!header_) return 0;
    return exec() == QDialog::Accepted ? 1 : 0;
}

// A length stays within 1..255 as it is typed. An empty box is left to be typed into and
// counts as 1 once it is left.
void C_SETTINGS_DIALOG::length_typed(QLineEdit* box) {
    if (box->text().isEmpty()) return;
    const unsigned typed = number_in(box);
    const unsigned kept = std::clamp(typed, 1u, k_longest_password);
    // The text is compared as well as the number, so leading zeros go too: "007" becomes "7", "0"
    // becomes "1" and "300" becomes "255".
    if (kept != typed || box->text() != QString::number(typed)) show_number(box, kept);
}

// The two lengths are matched once a box is left, not at every key: the "1" on the way to
// a maximum of 12 must not pull the minimum down with it.
void C_SETTINGS_DIALOG::length_finished(bool minimum) {
    // Both boxes are brought into range before they are compared, so an empty one takes part as 1.
    for (QLineEdit* box : {min_length_, max_length_})
        show_number(box, std::clamp(number_in(box), 1u, k_longest_password));
    const unsigned low = number_in(min_length_), high = number_in(max_length_);
    if (low <= high) return;
    // The box just left wins and the other follows: leaving a minimum of 12 beside a maximum of 8
    // makes both 12, while leaving that maximum makes both 8.
    if (minimum)
        show_number(max_length_, low);
    else
        show_number(min_length_, high);
}

void C_SETTINGS_DIALOG::expires_toggled(bool on) {
    change_days_->setEnabled(on);
    grace_days_->setEnabled(on);
}

void C_SETTINGS_DIALOG::press_ok() {
    if (!header_) return;
    // A minimum above the maximum left standing raises the maximum: the stricter rule holds.
    length_finished(true);
    header_->description(description_->text().toUtf8().constData());
    // length_finished() has left both lengths within 1 to 255, so the casts to eight bits lose
    // nothing.
    header_->min_password_length(static_cast<uint8_t>(number_in(min_length_)));
    header_->max_password_length(static_cast<uint8_t>(number_in(max_length_)));
    const int expand = expand_->currentIndex(), shrink = shrink_->currentIndex();
    // Index 0 needs its own case, as the formula would turn it into 45; index 6 gives 75. The
    // shrink list starts at 5, so its index 0 gives 0 by itself.
    header_->auto_expand_percent(static_cast<uint8_t>(expand > 0 ? expand * 5 + 45 : 0));
    header_->auto_shrink_percent(static_cast<uint8_t>(shrink * 5));
    header_->auto_size_notify(notify_->isChecked() ? 1 : 0);
    // Eight digits fit the box but not the header: more days than it holds are the most it holds.
    const auto days = [](const QLineEdit* box) { return static_cast<uint16_t>(std::min(number_in(box), k_most_days)); };
    // Clearing the tick is stored as 0 days, whatever the disabled box still shows. The grace
    // period is stored either way.
    header_->password_change_days(expires_->isChecked() ? days(change_days_) : 0);
    header_->password_grace_days(days(grace_days_));
    if (const VOLUME_ERROR result = header_->write_changes())
        prompter().message(error_descrip(result), INFO_CAPTION, PROMPT_ICON::error);
    // 1 is QDialog::Accepted, which run() reports as 1.
    done(1);
}
