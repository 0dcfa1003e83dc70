// The contact page reads the volume's header once for the whole sheet.
#include "ui/admin/contact_page.h"

#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "engine/header/header.h"
#include "engine/reset/admin_service.h"
#include "platform/files/text_cut.h"
#include "ui/admin/admin_state.h"
#include "ui/common_ui.h"

namespace {

constexpr char k_intro[] =
    "This dialog provides advanced administration features intended to help reset Vellumark volume passwords. "
    "Please contact the administrator listed below if you have lost your Vellumark password.";
// These limits are in bytes. The 499 covers the contact text alone, before the group line is
// added, so a long contact cannot push the group out of the label.
constexpr size_t k_contact_max = 499;
constexpr size_t k_serial_max = 49;
constexpr size_t k_description_max = 256;

std::string cut(const std::string& text, size_t limit) { return text.substr(0, utf8_cut_length(text, limit)); }

// A key before a person: someone holds the way back in.
QPixmap contact_picture() {
    QPixmap picture(32, 32);
    // A new QPixmap has undefined pixels, so it is filled before anything is drawn.
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(70, 110, 170));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(9, 2, 14, 14));
    p.drawRoundedRect(QRectF(4, 17, 24, 14), 6, 6);
    // The key goes on last so that it lies over the figure. Its ring spans x 1 to 10 and its bar x
    // 8 to 20, and the 2 pixels they share join them into one shape.
    p.setBrush(QColor(230, 180, 40));
    p.drawEllipse(QRectF(1, 19, 9, 9));
    p.drawRect(QRectF(8, 22, 12, 3));
    return picture;
}

}  // namespace

C_CONTACT_PAGE::C_CONTACT_PAGE(S_ADMIN_STATE& state, QWidget* parent) : C_ADMIN_PAGE(state, parent) {
    auto* heading = new QLabel("Reset Volume Password", this);
    if (e_hfont_title) heading->setFont(*e_hfont_title);
    auto* intro = new QLabel(k_intro, this);
    intro->setWordWrap(true);
    auto* group = new QGroupBox("Administrator", this);
    // The label starts out with the open error; read_volume replaces that text once the header has
    // opened.
    auto* contact = new QLabel(admin_text::open_error, group);
    contact->setObjectName(QString::number(IDC_ADMIN_CONTACT_TEXT));
    contact->setWordWrap(true);
    // The contact and group texts come from the volume, so any markup in them is shown as typed,
    // not rendered.
    contact->setTextFormat(Qt::PlainText);
    contact->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* image = new QLabel(group);
    image->setObjectName(QString::number(IDC_ADMIN_IMAGE));
    image->setPixmap(contact_picture());
    auto* group_layout = new QHBoxLayout(group);
    group_layout->addWidget(image, 0, Qt::AlignTop);
    group_layout->addWidget(contact, 1);
    auto* volume_label = new QLabel("Volume:", this);
    auto* path = new QLabel(QString::fromStdString(state.volume_path), this);
    path->setObjectName(QString::number(IDC_ADMIN_VOLUME_PATH));
    path->setTextFormat(Qt::PlainText);
    path->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(intro);
    layout->addWidget(group);
    layout->addWidget(volume_label);
    layout->addWidget(path);
    layout->addStretch();
    read_volume(contact);
}

// Fills the label and the volume facts in state_. If the header does not open, both stay as they
// were, and the label goes on showing the open error.
void C_CONTACT_PAGE::read_volume(QLabel* contact) {
    C_HEADER header;
    if (header.open(state_.volume_path.c_str(), 1) != VE_SUCCESS) return;
    std::string text = header.backdoor_contact();
    text = text.empty() ? admin_text::no_contact : cut(text, k_contact_max);
    text += header.header_version() < 0x300 ? "\n\nGroup: Default" : "\n\nGroup: " + header.backdoor_groupname();
    contact->setText(QString::fromStdString(text));

    state_.has_volume_public = header.GetBackdoorPublic(state_.volume_public, sizeof state_.volume_public) != 0;
    // The array is zeroed so that the assignment below finds a terminator even if the call writes
    // nothing.
    char serial[k_serial_max + 1] = {};
    header.GetSerialNumberString(serial, sizeof serial);
    state_.serial_text = serial;
    state_.description = cut(header.description(), k_description_max);
    // An empty text here makes the local reset page look up k_default_admin_entry on the security
    // device.
    state_.group_serial_text = group_serial_text(header.backdoor_groupserial());
}
