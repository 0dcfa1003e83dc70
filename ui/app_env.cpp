/*
 * Gathers the screen's measures, the desktop's folders and the command line into one object, and
 * draws the wizard artwork with QPainter instead of loading it. The constructor calls both drawing
 * functions and keeps their results; pages later hand the stored banner to paint_banner from their
 * paint events and call set_title_font for their heading. The constructor does not set e_app_env,
 * so the code that makes the object has to store it there before pages can use it.
 */
#include "ui/app_env.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWidget>

#include "platform/desktop/shell_folders.h"
#include "platform/files/text_cut.h"
#include "ui/common_ui.h"

C_APP_ENV* e_app_env = nullptr;

C_APP_ENV::C_APP_ENV(const char* text) {
    banner = draw_wizard_banner();
    copy_text_cut(command_line, sizeof command_line, text ? text : "");
    // Qt knows its screens through the application object, so without one the three fields keep
    // their initial 0.
    if (QGuiApplication::instance()) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            screen_width = screen->geometry().width();
            screen_height = screen->geometry().height();
            colour_depth = screen->depth();
        }
    }
    const SHELL_FOLDERS folders = shell_folders();
    desktop = folders.desktop;
    startup = folders.startup;
    programs = folders.programs;
    common_desktop = folders.common_desktop;
    common_startup = folders.common_startup;
    common_programs = folders.common_programs;
    program_files = folders.program_files;
    icon = draw_wizard_icon();
}

QPixmap draw_wizard_banner() {
    QPixmap pixmap(k_wizard_banner_width, k_wizard_banner_height);
    QPainter p(&pixmap);
    QLinearGradient sky(0, 0, 0, k_wizard_banner_height);
    sky.setColorAt(0, QColor(18, 42, 86));
    sky.setColorAt(1, QColor(6, 14, 34));
    p.fillRect(pixmap.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    // A padlock above the name.
    const QColor light(210, 220, 240);
    p.setPen(QPen(light, 5));
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so 0 to
    // 180 * 16 is the upper half. The box is 44 high from y 40, so the arc ends at y 62, where the
    // body begins.
    p.drawArc(QRect(56, 40, 40, 44), 0, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(light);
    p.drawRoundedRect(QRect(48, 62, 56, 46), 5, 5);
    p.setBrush(QColor(18, 42, 86));
    p.drawEllipse(QPoint(76, 82), 6, 6);
    p.drawRect(QRect(74, 84, 4, 12));
    QFont name("Arial");
    name.setPixelSize(22);
    name.setBold(true);
    p.setFont(name);
    p.setPen(QColor(235, 240, 250));
    p.drawText(QRect(0, 130, k_wizard_banner_width, 30), Qt::AlignCenter, "Vellumark");
    QFont sub("Arial");
    sub.setPixelSize(11);
    p.setFont(sub);
    p.setPen(QColor(160, 180, 215));
    p.drawText(QRect(0, 160, k_wizard_banner_width, 20), Qt::AlignCenter, "Administration");
    p.setPen(QColor(90, 120, 170));
    p.drawLine(16, 190, k_wizard_banner_width - 16, 190);
    return pixmap;
}

QIcon draw_wizard_icon() {
    QIcon icon;
    // The shapes are laid out on a 32-unit grid and multiplied by s: 0.5 for the 16-pixel picture,
    // 1.5 for the 48-pixel one. A new size only has to be added to this list.
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = size / 32.0;
        p.setPen(QPen(QColor(18, 42, 86), 3 * s));
        p.drawArc(QRectF(9 * s, 3 * s, 14 * s, 16 * s), 0, 180 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(18, 42, 86));
        p.drawRoundedRect(QRectF(5 * s, 12 * s, 22 * s, 18 * s), 3 * s, 3 * s);
        p.setBrush(QColor(210, 220, 240));
        p.drawEllipse(QPointF(16 * s, 20 * s), 2.5 * s, 2.5 * s);
        // Painting ends before the icon takes the pixmap, so it gets a finished picture.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void paint_banner(QPainter& painter, const QWidget* page, const QPixmap& banner) {
    if (banner.isNull()) return;
    const double sx = screen_scale_x(), sy = screen_scale_y();
    auto rect = [&](int x, int y, int w, int h) {
        return QRect(qRound(x * sx), qRound(y * sy), qRound(w * sx), qRound(h * sy));
    };
    const QPalette palette = page ? page->palette() : QPalette();
    // Edges are filled one pixel thick at every scale. The bottom and right edges come last, so
    // they own the top right and bottom left corners.
    auto frame = [&](const QRect& r, const QColor& top_left, const QColor& bottom_right) {
        painter.fillRect(QRect(r.left(), r.top(), r.width(), 1), top_left);
        painter.fillRect(QRect(r.left(), r.top(), 1, r.height()), top_left);
        painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottom_right);
        painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), bottom_right);
    };
    frame(rect(0, 0, 156, 289), palette.color(QPalette::Dark), palette.color(QPalette::Light));
    frame(rect(1, 1, 154, 287), Qt::black, palette.color(QPalette::Button));
    const QRect target = rect(2, 2, k_wizard_banner_width, k_wizard_banner_height);
    // A banner already scaled by its page is copied as it is, which avoids a second resampling. At
    // a scale of 1.25 the target is 190 x 356.
    if (banner.size() == target.size())
        painter.drawPixmap(target.topLeft(), banner);
    else
        painter.drawPixmap(target, banner);
}

bool set_title_font(QWidget* page, QFont* font, int control_id) {
    QWidget* title = control<QWidget>(page, control_id);
    if (!title) return false;
    QFont made("Arial");
    made.setPointSize(12);
    made.setWeight(QFont::Bold);
    made.setStyleStrategy(QFont::PreferAntialias);
    title->setFont(made);
    title->update();
    // The widget holds its own copy of the font, so a null font pointer is allowed. When the
    // control is missing, *font stays untouched.
    if (font) *font = made;
    return true;
}
