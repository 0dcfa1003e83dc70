/*
 * Paints small pictures in memory and packs them into one QIcon, so no image files are needed.
 * tool_icon looks the name up in a fixed table and, for each size, paints on a clear pixmap:
 * draw_drum lays down the volume, then draw_glyph puts the white sign on top. All coordinates are
 * fractions of the side length, which lets one set of numbers serve every size. A name outside the
 * table gets the picture of agent_icon.
 */
#include "agent/tool_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cstring>

#include "agent/tray_icon.h"

namespace {

enum class GLYPH { rekey, resize, info, make, watch };

// Every picture stands on a volume: a drum in the product's blue, its glyph in white.
void draw_drum(QPainter& p, double s) {
    const QColor body(0x1f, 0x4e, 0x8c), top(0x3a, 0x6f, 0xb4);
    // For a side of 48 the lid starts at 3.84 across and 2.88 down, and measures 40.32 by 11.52.
    const QRectF lid(s * 0.08, s * 0.06, s * 0.84, s * 0.24);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    // The body starts at the lid's middle line, so the lid, painted last, covers its flat upper
    // edge.
    p.drawRect(QRectF(lid.left(), lid.center().y(), lid.width(), s * 0.70));
    p.drawEllipse(QRectF(lid.left(), s * 0.70, lid.width(), lid.height()));
    p.setBrush(top);
    p.drawEllipse(lid);
}

void draw_glyph(QPainter& p, GLYPH glyph, double s) {
    // The stroke grows with the picture, 1.33 at side 16 and 4 at side 48; the floor of 1 matters
    // just below side 12.
    QPen pen(Qt::white, std::max(1.0, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // The drum leaves its fill brush set, and without this reset the key's ring would be painted
    // as a filled disc.
    p.setBrush(Qt::NoBrush);
    const double cy = s * 0.58;
    switch (glyph) {
    case GLYPH::rekey: {
        // A key: a ring and a bit with two teeth.
        p.drawEllipse(QPointF(s * 0.34, cy), s * 0.12, s * 0.12);
        p.drawLine(QPointF(s * 0.46, cy), QPointF(s * 0.80, cy));
        p.drawLine(QPointF(s * 0.70, cy), QPointF(s * 0.70, cy + s * 0.12));
        p.drawLine(QPointF(s * 0.80, cy), QPointF(s * 0.80, cy + s * 0.14));
        break;
    }
    case GLYPH::resize: {
        // Arrows pointing out to both sides.
        const double l = s * 0.22, r = s * 0.78, h = s * 0.10;
        p.drawLine(QPointF(l, cy), QPointF(r, cy));
        p.drawPolyline(QPolygonF({QPointF(l + h, cy - h), QPointF(l, cy), QPointF(l + h, cy + h)}));
        p.drawPolyline(QPolygonF({QPointF(r - h, cy - h), QPointF(r, cy), QPointF(r - h, cy + h)}));
        break;
    }
    case GLYPH::info: {
        // The letter i.
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s * 0.5, s * 0.42), s * 0.035, s * 0.035);
        p.drawLine(QPointF(s * 0.5, s * 0.54), QPointF(s * 0.5, s * 0.80));
        break;
    }
    case GLYPH::make: {
        // A plus.
        p.drawLine(QPointF(s * 0.5, cy - s * 0.18), QPointF(s * 0.5, cy + s * 0.18));
        p.drawLine(QPointF(s * 0.32, cy), QPointF(s * 0.68, cy));
        break;
    }
    case GLYPH::watch: {
        // A pulse across the drum.
        p.drawPolyline(QPolygonF({QPointF(s * 0.18, cy), QPointF(s * 0.36, cy), QPointF(s * 0.44, cy - s * 0.18),
                                  QPointF(s * 0.56, cy + s * 0.16), QPointF(s * 0.64, cy), QPointF(s * 0.82, cy)}));
        break;
    }
    }
}

}  // namespace

QIcon tool_icon(const char* system_name) {
    static const struct {
        const char* name;
        GLYPH glyph;
    } k_pictures[] = {{"VMKREKEY", GLYPH::rekey},
                   {"VMKRESIZE", GLYPH::resize},
                   {"VMKINFO", GLYPH::info},
                   {"VMKMAKE", GLYPH::make},
                   {"VMKWATCH", GLYPH::watch}};
    for (const auto& t : k_pictures) {
        // The comparison is exact, case included, and needs a real string: strcmp may not be given
        // null.
        if (std::strcmp(t.name, system_name) != 0) continue;
        QIcon icon;
        for (int size : {16, 24, 32, 48}) {
            QPixmap picture(size, size);
            picture.fill(Qt::transparent);
            QPainter p(&picture);
            p.setRenderHint(QPainter::Antialiasing);
            draw_drum(p, size);
            draw_glyph(p, t.glyph, size);
            // The painter has to finish before the icon takes the pixmap it was painting on.
            p.end();
            icon.addPixmap(picture);
        }
        return icon;
    }
    return agent_icon();
}
