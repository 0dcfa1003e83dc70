/*
 * Shows the password prompt over a banner picture and writes the entered password into the
 * request's buffer. Two edits lie at the same place, one masked and one plain; reveal_ decides
 * which is shown, and visible_edit() is the one that is read and filled. Once the event loop runs,
 * a device may fill in the password for the request's serial. Both edits are cleared on
 * acceptance, on a change of the reveal mode and on destruction. The dialog ends with
 * PROMPT_ENTERED or PROMPT_CANCELLED.
 */
#include "ui/password_dialog.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <openssl/crypto.h>

#include "engine/devices/device_password_source.h"
#include "ui/common_ui.h"
#include "ui/secret_text.h"
#include "ui/ui_settings.h"

namespace {

constexpr int k_edit_x = 14, k_edit_y = 103, k_edit_y_scaled = 101, k_edit_width = 215, k_edit_height = 15;
constexpr int k_button_x = 235, k_button_y = 96;
// Cancel sits in a strip below the banner, under OK: a person who did not mean to open
// anything needs a way out they can see, not only Escape or the close box.
constexpr int k_cancel_strip = 38;
// The banner's own colour at its foot, so the strip reads as part of it.
const QColor k_strip_colour(6, 14, 34);

QPixmap picture(int id) {
    QPixmap pixmap;
    load_bitmap_with_palette(&pixmap, id);
    return pixmap;
}

}  // namespace

// The normal picture sets the button's size. Without a focus policy a click leaves the keyboard
// focus in the password edit.
C_PICTURE_BUTTON::C_PICTURE_BUTTON(int normal, int hot, int pressed, QWidget* parent)
    : QAbstractButton(parent), normal_(picture(normal)), hot_(picture(hot)), pressed_(picture(pressed)) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    resize(normal_.size());
}

void C_PICTURE_BUTTON::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Pressed wins over hot, since the pointer is normally over the button while it is held down.
    painter.drawPixmap(0, 0, isDown() ? pressed_ : is_hot_ ? hot_ : normal_);
}

void C_PICTURE_BUTTON::enterEvent(QEnterEvent*) {
    is_hot_ = true;
    update();
}

void C_PICTURE_BUTTON::leaveEvent(QEvent*) {
    is_hot_ = false;
    update();
}

// Child controls get their decimal ids as object names, the form control() looks for.
C_PASSWORD_DIALOG::C_PASSWORD_DIALOG(const S_PASSWORD_PROMPT& request, const std::string& caption, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowStaysOnTopHint), request_(request) {
    setObjectName("103");
    setWindowTitle(caption.empty() ? QStringLiteral("Enter Password") : QString::fromStdString(caption));
    load_bitmap_with_palette(&banner_, 113);
    setFixedSize(banner_.width(), banner_.height() + k_cancel_strip);

    // Two fixed positions are used: 103 at a scale of exactly 1, 101 at any other.
    const int edit_y = screen_scale_y() == 1.0 ? k_edit_y : k_edit_y_scaled;
    // One place of the buffer is kept back, so a size of 65 allows 64 characters. Sizes 0 and 1
    // give 0, and the subtraction cannot wrap around.
    const int limit = static_cast<int>(request_.size > 1 ? request_.size - 1 : 0);
    QFont text_font = e_hfont_text ? *e_hfont_text : font();
    masked_ = new QLineEdit(this);
    masked_->setObjectName("2007");
    masked_->setEchoMode(QLineEdit::Password);
    plain_ = new QLineEdit(this);
    plain_->setObjectName("2008");
    for (QLineEdit* edit : {masked_, plain_}) {
        edit->setGeometry(k_edit_x, edit_y, k_edit_width, k_edit_height);
        edit->setFont(text_font);
        edit->setMaxLength(limit);
        edit->setFrame(false);
        edit->setTextMargins(2, 0, 0, 0);
    }

    ok_ = new C_PICTURE_BUTTON(110, 111, 112, this);
    ok_->setObjectName("1008");
    ok_->move(k_button_x, k_button_y);
    connect(ok_, &QAbstractButton::clicked, this, [this] { accept_password(); });
    cancel_ = new C_PICTURE_BUTTON(114, 115, 116, this);
    cancel_->setObjectName("2");
    // Centred in the 38-pixel strip: a button 22 pixels high starts 8 pixels below the banner.
    cancel_->move(k_button_x, banner_.height() + (k_cancel_strip - cancel_->height()) / 2);
    connect(cancel_, &QAbstractButton::clicked, this, [this] { reject(); });
    connect(masked_, &QLineEdit::returnPressed, this, [this] { accept_password(); });
    connect(plain_, &QLineEdit::returnPressed, this, [this] { accept_password(); });

    reveal_action_ = new QAction(QStringLiteral("Reveal Password"), this);
    reveal_action_->setObjectName("27000");
    reveal_action_->setCheckable(true);
    addAction(reveal_action_);
    connect(reveal_action_, &QAction::triggered, this, [this] {
        reveal_action_->setChecked(reveal_);  // the check follows the switch, not the click
        toggle_reveal();
    });

    // The mode is remembered between dialogs through the settings, so a dialog can open with the
    // plain edit and asks no question then.
    reveal_ = ui_settings().reveal_password() != 0;
    reveal_action_->setChecked(reveal_);
    masked_->setVisible(!reveal_);
    plain_->setVisible(reveal_);
    // The placeholder is selected as a whole, so the first typed character replaces it.
    if (reveal_) {
        plain_->setText(REVEAL_PLACEHOLDER);
        plain_->selectAll();
    }
    visible_edit()->setFocus();
    place_at_third(this);
    // After the dialog is up, as the device may take a moment to answer.
    QTimer::singleShot(0, this, [this] { fill_from_device(); });
}

// Runs before the base class deletes the child widgets, so both edits still exist to be cleared.
C_PASSWORD_DIALOG::~C_PASSWORD_DIALOG() {
    clear_secret_edit(masked_);
    clear_secret_edit(plain_);
}

QLineEdit* C_PASSWORD_DIALOG::visible_edit() const { return reveal_ ? plain_ : masked_; }

// Only switching to plain text asks; going back to masked is immediate. Refusing leaves everything
// unchanged. The widgets follow in apply_reveal once the event loop is reached again, after the
// click or menu handler has returned.
void C_PASSWORD_DIALOG::toggle_reveal() {
    if (!reveal_ && prompter().question(REVEAL_QUESTION, "Vellumark", PROMPT_ICON::question) != ANSWER_YES)
        return;
    reveal_ = !reveal_;
    QTimer::singleShot(0, this, [this] { apply_reveal(); });
}

// Text is not carried from one edit to the other: both are emptied, so the password has to be
// entered again after a switch. The new mode is saved at once, whether or not the dialog is
// accepted later.
void C_PASSWORD_DIALOG::apply_reveal() {
    reveal_action_->setChecked(reveal_);
    ui_settings().set_reveal_password(reveal_ ? 1 : 0);
    clear_secret_edit(masked_);
    clear_secret_edit(plain_);
    masked_->setVisible(!reveal_);
    plain_->setVisible(reveal_);
    visible_edit()->setFocus();
}

void C_PASSWORD_DIALOG::fill_from_device() {
    if (filled_ || request_.serial_text.size() < DEVICE_FILL_MIN_SERIAL)
        return;
    // Set before the source is looked up, so there is one attempt per dialog even if no source
    // exists or the device has no answer.
    filled_ = true;
    C_DEVICE_PASSWORD_SOURCE* source = device_password_source();
    if (!source)
        return;
    std::string password;
    if (source->fill_password_item(request_.serial_text, password)) {
        QString text = QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size()));
        QLineEdit* edit = visible_edit();
        // Replaces whatever the visible edit holds, the placeholder included; the cursor then goes
        // to the end with nothing selected.
        edit->setText(text);
        edit->end(false);
        wipe(text);
    }
    // Runs after a failed fill too, as the source may have written part of a password by then.
    OPENSSL_cleanse(password.data(), password.size());
}

// Reached from the OK button and from Return in either edit. An empty edit is ignored and the
// dialog stays open.
void C_PASSWORD_DIALOG::accept_password() {
    QLineEdit* edit = visible_edit();
    if (edit->text().isEmpty())
        return;
    QString text = take_text(edit);
    // The copy has to come before the wiping, and both before done(), so that the caller finds the
    // password in its buffer when the dialog returns.
    copy_secret(text, request_.password, request_.size);
    wipe(text);
    clear_secret_edit(masked_);
    clear_secret_edit(plain_);
    done(PROMPT_ENTERED);
}

// QDialog sends Escape and the close box here as well, so every way of cancelling gives the same
// result code.
void C_PASSWORD_DIALOG::reject() { done(PROMPT_CANCELLED); }

void C_PASSWORD_DIALOG::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, banner_);
    painter.fillRect(0, banner_.height(), width(), height() - banner_.height(), k_strip_colour);
    QFont prompt_font("Tahoma");
    prompt_font.setPixelSize(12);
    prompt_font.setStyleStrategy(QFont::PreferAntialias);
    painter.setFont(prompt_font);
    painter.setPen(Qt::white);
    QString prompt = QString::fromStdString(request_.prompt);
    int width = painter.fontMetrics().horizontalAdvance(prompt);
    // Centred on the banner: with a banner 330 pixels wide and a prompt of 130, the text starts at
    // 100. Its baseline lies 15 pixels above the banner's foot.
    painter.drawText((banner_.width() - width) / 2, banner_.height() - 15, prompt);
}

// Reached for double clicks on the banner or the strip; inside an edit a double click selects text
// instead.
void C_PASSWORD_DIALOG::mouseDoubleClickEvent(QMouseEvent*) { toggle_reveal(); }

// The edits bring their own context menu, so this one belongs to the area around them. It shows
// the same action object the dialog holds, so its check mark is up to date.
void C_PASSWORD_DIALOG::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(reveal_action_);
    menu.exec(event->globalPos());
}
