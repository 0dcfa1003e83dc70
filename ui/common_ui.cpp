/*
 * Supplies the fonts, drawn pictures, screen scale, window placement and short texts that dialogs
 * share. Pictures are painted on request and selected by number: load_bitmap_with_palette draws at
 * the base size, and the two scaling variants build on it. The scale is measured at the first
 * request and kept in two file-level variables for the rest of the run. The fonts live in global
 * pointers that are null until create_fonts runs and again after delete_fonts, so code using them
 * must check for null or keep to that order.
 */
#include "ui/common_ui.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWidget>
#include <QWizard>

#include <algorithm>

#include "engine/prompts/prompter.h"
#include "platform/desktop/browser.h"
#include "platform/desktop/sound.h"

QFont* e_hfont_big = nullptr;
QFont* e_hfont_title = nullptr;
QFont* e_hfont_text = nullptr;
QFont* e_hfont_bold = nullptr;
QFont* e_hfont_copyright = nullptr;
QFont* e_hfont_tiny = nullptr;
QFont* e_hfont_password = nullptr;

const char ABOUT_TEXT[] =
    "Vellumark " VELLUMARK_VERSION_TEXT "\n\nEncrypted volumes: a file that holds a whole disk, every sector "
    "encrypted on the fly.";

namespace {

QFont* pixel_font(const char* face, int pixels, bool bold) {
    auto* font = new QFont(face);
    font->setPixelSize(pixels);
    font->setBold(bold);
    return font;
}

// Zero means not measured yet. Both are set together, so testing g_scale_x is enough.
double g_scale_x = 0, g_scale_y = 0;

void take_screen_scale() {
    if (g_scale_x != 0)
        return;
    QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                          ? QGuiApplication::primaryScreen() : nullptr;
    if (!screen) {
        // This fallback is kept as well: a first request made before a screen exists fixes the
        // scale at 1 for the rest of the run.
        g_scale_x = g_scale_y = 1;
        return;
    }
    g_scale_x = screen->logicalDotsPerInchX() / 96.0;
    g_scale_y = screen->logicalDotsPerInchY() / 96.0;
    // Only moderate enlargement is followed. 120 dots per inch gives 1.25 and is kept; 144 gives
    // 1.5, and both axes fall back to 1. The horizontal value alone decides.
    if (g_scale_x > 1.25)
        g_scale_x = g_scale_y = 1;
}

// The pictures are drawn rather than shipped, so they scale cleanly.
constexpr int k_banner_width = 310, k_banner_height = 150;
constexpr int k_button_width = 62, k_button_height = 30;

// The night sky behind the product's name, top to bottom of the area.
void paint_sky(QPainter& p, const QRect& area) {
    // QRect's bottom() is the last row inside the area, so 1 is added to end the gradient at the
    // true lower edge.
    QLinearGradient sky(0, area.top(), 0, area.bottom() + 1);
    sky.setColorAt(0, QColor(18, 42, 86));
    sky.setColorAt(1, QColor(6, 14, 34));
    p.fillRect(area, sky);
}

// The padlock: its shackle (the upper half of the ellipse in that box), its body and the
// keyhole. Antialiased from here on.
void paint_padlock(QPainter& p, const QRect& shackle, int thickness, const QRect& body, QPoint keyhole,
                   int keyhole_radius) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(210, 220, 240), thickness));
    // The upper half of the ellipse, in Qt's sixteenths of a degree. The body is painted
    // afterwards and covers whatever part of the shackle reaches into it; the keyhole goes on top
    // of both.
    p.drawArc(shackle, 0, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 220, 240));
    p.drawRoundedRect(body, 4, 4);
    p.setBrush(QColor(18, 42, 86));
    p.drawEllipse(keyhole, keyhole_radius, keyhole_radius);
}

QPixmap draw_banner() {
    QPixmap pixmap(k_banner_width, k_banner_height);
    QPainter p(&pixmap);
    paint_sky(p, pixmap.rect());
    // A padlock in the corner.
    paint_padlock(p, QRect(250, 16, 30, 34), 4, QRect(244, 32, 42, 34), QPoint(265, 46), 5);
    p.setPen(QColor(235, 240, 250));
    QFont title("Arial");
    title.setPixelSize(26);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QPoint(16, 46), "Vellumark");
    QFont sub("Arial");
    sub.setPixelSize(12);
    p.setFont(sub);
    p.setPen(QColor(160, 180, 215));
    p.drawText(QPoint(18, 66), "Encrypted volume");
    p.setPen(QColor(90, 120, 170));
    p.drawLine(14, 90, k_banner_width - 14, 90);
    return pixmap;
}

// The state indexes the three face colours below without a check, so it must be 0, 1 or 2.
// load_bitmap_with_palette ensures this by subtracting the first id of each run.
QPixmap draw_button(int state, const char* label = "OK") {
    QPixmap pixmap(k_button_width, k_button_height);
    pixmap.fill(QColor(10, 24, 52));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor faces[] = {QColor(52, 96, 168), QColor(82, 136, 214), QColor(30, 62, 120)};
    p.setBrush(faces[state]);
    p.setPen(QColor(200, 215, 240));
    QRect face = pixmap.rect().adjusted(1, 1, -2, -2);
    // State 2 moves the face one pixel right and down. The label is centred in the same rectangle,
    // so it moves along.
    if (state == 2)
        face.translate(1, 1);
    p.drawRoundedRect(face, 6, 6);
    QFont font("Arial");
    font.setPixelSize(13);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(face, Qt::AlignCenter, label);
    return pixmap;
}

}  // namespace

void create_fonts() {
    // Frees an earlier set first, so repeated calls do not leak. A pointer copied from one of the
    // globals is dangling afterwards.
    delete_fonts();
    e_hfont_big = new QFont("ARIAL", 12);
    e_hfont_big->setBold(true);
    e_hfont_big->setStyleStrategy(QFont::PreferAntialias);
    e_hfont_title = pixel_font("Arial", 14, true);
    e_hfont_text = pixel_font("Arial", 11, false);
    e_hfont_bold = pixel_font("Arial", 11, true);
    e_hfont_copyright = pixel_font("Arial", 9, false);
    e_hfont_tiny = pixel_font("Tahoma", 9, false);
    // Starts from the message box font when an application exists, then replaces family, size and
    // weight; its other attributes carry over.
    QFont base = QApplication::instance() ? QApplication::font("QMessageBox") : QFont();
    e_hfont_password = new QFont(base);
    e_hfont_password->setFamily("Webdings");
    e_hfont_password->setPointSize(7);
    e_hfont_password->setBold(false);
}

void delete_fonts() {
    for (QFont** font : {&e_hfont_big, &e_hfont_title, &e_hfont_text, &e_hfont_bold, &e_hfont_copyright,
                         &e_hfont_tiny, &e_hfont_password}) {
        // Deleting null is harmless, and resetting each pointer makes a second call do nothing.
        delete *font;
        *font = nullptr;
    }
}

void play_file(const std::string& folder, const std::string& name) {
    // An empty name plays nothing. An empty folder passes the name on alone, without a leading
    // slash.
    if (name.empty())
        return;
    play_wav_file(folder.empty() ? name : folder + "/" + name);
}

// Draws a one-pixel border in two brushes and leaves the inside untouched. With flag set, the top
// and left edges take the given brush, or white when it is null, and the other two take the
// painter's current brush; without flag the pairs swap. The bottom and right edges are drawn last
// and own the shared corners.
void raised_rect(QPainter& painter, int x, int y, int width, int height, const QBrush* brush, bool flag) {
    QBrush current = painter.brush();
    QBrush first, second;
    if (!brush) {
        first = flag ? QBrush(Qt::white) : current;
        second = flag ? current : QBrush(Qt::white);
    } else {
        first = flag ? *brush : current;
        second = flag ? current : *brush;
    }
    painter.fillRect(x, y, width, 1, first);
    painter.fillRect(x, y, 1, height, first);
    painter.fillRect(x, y + height - 1, width, 1, second);
    painter.fillRect(x + width - 1, y, 1, height, second);
}

// Ids 110 to 112 are the OK button in states 0 to 2, 114 to 116 the Cancel button, and 113 the
// banner: 115 gives Cancel in state 1. For another id it returns 0 and leaves *bitmap unchanged.
int load_bitmap_with_palette(QPixmap* bitmap, int id) {
    switch (id) {
    case 110: case 111: case 112: *bitmap = draw_button(id - 110); return 1;
    case 113: *bitmap = draw_banner(); return 1;
    case 114: case 115: case 116: *bitmap = draw_button(id - 114, "Cancel"); return 1;
    default: return 0;
    }
}

int load_bitmap_with_palette_and_scale(QPixmap* bitmap, int id) {
    if (!load_bitmap_with_palette(bitmap, id))
        return 0;
    if (screen_scale_x() != 1.0)
        *bitmap = bitmap->scaled(qRound(bitmap->width() * screen_scale_x()),
                                 qRound(bitmap->height() * screen_scale_y()), Qt::IgnoreAspectRatio,
                                 Qt::SmoothTransformation);
    return 1;
}

int load_bitmap_and_scale(QPixmap* bitmap, QWidget* control, int id) {
    QPixmap picture;
    if (!control || !load_bitmap_with_palette(&picture, id))
        return 0;
    // Leaves 6 pixels in each direction for the control's edge. A contents area of 68 x 36 takes a
    // 62 x 30 button unscaled; other sizes stretch it without keeping its proportions. A control
    // too small for any picture fails here.
    QSize room = control->contentsRect().size() - QSize(6, 6);
    if (room.isEmpty())
        return 0;
    *bitmap = picture.size() == room ? picture
                                     : picture.scaled(room, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return 1;
}

double screen_scale_x() {
    take_screen_scale();
    return g_scale_x;
}

double screen_scale_y() {
    take_screen_scale();
    return g_scale_y;
}

void common_about(QWidget*) { prompter().message(ABOUT_TEXT, "Vellumark", PROMPT_ICON::none); }

void fit_to_width(QWidget* dialog, int width) {
    dialog->setFixedWidth(width);
    // Qt returns -1 when the height does not depend on the width; the dialog then keeps its height
    // free.
    int height = dialog->heightForWidth(width);
    if (height > 0)
        dialog->setFixedHeight(height);
}

void place_at_third(QWidget* dialog) {
    QScreen* screen = dialog->screen() ? dialog->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect area = screen->availableGeometry();
    // Takes the larger of the present frame and the size hint, since a dialog not yet shown may
    // not have its final size. In a 1920 x 1040 area at the origin, a 400 x 300 dialog goes to
    // (760, 246): centred across, with a third of the spare height above it.
    QSize size = dialog->frameGeometry().size().expandedTo(dialog->sizeHint());
    dialog->move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 3);
}

const char VERSION_LINE[] = "Vellumark " VELLUMARK_VERSION_TEXT;

QPixmap banner_picture(int width, const char* text) {
    QPixmap picture(width, 48);
    QPainter painter(&picture);
    QLinearGradient shade(0, 0, width, 0);
    shade.setColorAt(0, QColor(0x1c, 0x3a, 0x5e));
    shade.setColorAt(1, QColor(0x5a, 0x86, 0xb4));
    painter.fillRect(picture.rect(), shade);
    painter.setPen(Qt::white);
    // Before create_fonts the painter's default font is used, so the picture can still be made.
    if (e_hfont_big) painter.setFont(*e_hfont_big);
    painter.drawText(picture.rect().adjusted(12, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
    return picture;
}

QImage product_logo(QSize size, const char* subtitle) {
    QImage logo(size, QImage::Format_RGB32);
    const int w = size.width(), h = size.height();
    QPainter p(&logo);
    paint_sky(p, logo.rect());
    // The padlock stands at the right, as tall as half the logo.
    const int lock = h / 2;
    // The layout derives from the height in whole-number divisions. For a 400 x 100 logo, lock is
    // 50, the body is 50 x 41 at (325, 42) and the shackle's box is 33 x 37 at (333, 17). The text
    // starts at 20 and is 297 wide, which ends it 8 pixels before the body.
    const QRect body(w - lock * 3 / 2, h / 2 - lock / 6, lock, lock * 5 / 6);
    paint_padlock(p, QRect(body.x() + lock / 6, body.y() - lock / 2, lock * 2 / 3, lock * 3 / 4),
                  std::max(2, lock / 10), body, body.center(), lock / 9 + 1);
    // The name, its subtitle, and the line under both.
    const QRect text_room(h / 5, 0, body.x() - h / 5 - 8, h);
    QFont title("Arial");
    title.setPixelSize(h * 3 / 10);
    title.setBold(true);
    p.setFont(title);
    p.setPen(QColor(235, 240, 250));
    p.drawText(QRect(text_room.x(), h / 8, text_room.width(), h * 2 / 5), Qt::AlignLeft | Qt::AlignBottom,
               "Vellumark");
    QFont sub("Arial");
    sub.setPixelSize(std::max(9, h / 7));
    p.setFont(sub);
    p.setPen(QColor(160, 180, 215));
    p.drawText(QRect(text_room.x() + 2, h * 11 / 20, text_room.width(), h / 4), Qt::AlignLeft | Qt::AlignTop,
               QString::fromUtf8(subtitle));
    p.setPen(QColor(90, 120, 170));
    p.drawLine(h / 5, h - h / 8, w - h / 5, h - h / 8);
    return logo;
}

std::string minimum_length_text(int length) {
    return "Minimum " + std::to_string(length) + (length == 1 ? " character." : " characters.");
}

std::string progress_text(int code) {
    if (code == 0) return {};
    if (code == 1) return "Time Remaining: < 1 min.";
    // Codes are minutes except for the special values. 0xFFFF must be tested before the minutes
    // case, or it would read as 65535 min.
    if (code == 0xFFFF) return "Time Remaining: ???";
    // The low four bits count the dots: 0xFFF3 gives "Formatting as NTFS...", and 0xFFF0 gives
    // none.
    if (code >= 0xFFF0 && code <= 0xFFFE) return "Formatting as NTFS" + std::string(code & 0xF, '.');
    return "Time Remaining: " + std::to_string(code) + " min.";
}

void set_wizard_frame(QWizard* wizard, const std::string& help_file, std::function<unsigned(int page)> topic) {
    wizard->setWizardStyle(QWizard::ClassicStyle);
    wizard->setOption(QWizard::NoBackButtonOnStartPage, true);
    wizard->setOption(QWizard::HaveHelpButton, true);
    wizard->setOption(QWizard::HaveCustomButton1, true);
    wizard->setButtonText(QWizard::CustomButton1, "About...");
    // The wizard is also the context object, so both connections end with it and the captured
    // pointer is not used after its death.
    QObject::connect(wizard, &QWizard::customButtonClicked, wizard, [wizard](int which) {
        if (which == QWizard::CustomButton1) common_about(wizard);
    });
    QObject::connect(wizard, &QWizard::helpRequested, wizard, [wizard, help_file, topic = std::move(topic)] {
        // The topic is looked up at the moment of the request, so it follows the page then
        // showing. The function must not be empty, because calling an empty std::function throws.
        ShowHelp(wizard, help_file.c_str(), 1, topic(wizard->currentId()));
    });
}
