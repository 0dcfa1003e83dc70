// Finds text a window cuts off, where Qt can tell: a label, button, tab or combo box whose
// own size hint asks for more room than it was given, and a control placed partly outside
// its parent. Pictures are not judged; hidden controls are skipped.
// Header only, so that every windowed test program can use it without linking more.
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

namespace clip_check {

inline std::string describe(const QWidget* w, const char* what, int wanted, int room) {
    std::string name = w->objectName().toStdString();
    if (name.empty()) name = w->metaObject()->className();
    std::string text;
    if (auto* label = qobject_cast<const QLabel*>(w)) text = label->text().toStdString();
    else if (auto* button = qobject_cast<const QAbstractButton*>(w)) text = button->text().toStdString();
    else if (auto* box = qobject_cast<const QComboBox*>(w)) text = box->currentText().toStdString();
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    return name + " \"" + text + "\": " + what + " needs " + std::to_string(wanted) + ", has " + std::to_string(room);
}

// Blanks at the end of a text take room in its size hint but show nothing when cut off.
inline int trailing_blanks(const QString& text, const QFontMetrics& metrics) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == QLatin1Char(' ')) --end;
    return end == text.size() ? 0 : metrics.horizontalAdvance(text.mid(end));
}

// Inside a scroll area's viewport a child may be larger than its parent: that is what the
// area is for.
inline bool scrolled(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget()))
            if (area->viewport() == p) return true;
    return false;
}

inline void check_one(const QWidget* w, std::vector<std::string>* out) {
    if (auto* label = qobject_cast<const QLabel*>(w)) {
        if (label->text().isEmpty() || label->hasScaledContents()) return;
        if (label->wordWrap()) {
            const int wanted = label->heightForWidth(label->width());
            if (wanted > label->height()) out->push_back(describe(w, "height", wanted, label->height()));
        } else if (int wanted = label->sizeHint().width() - trailing_blanks(label->text(), label->fontMetrics());
                   wanted > label->width()) {
            out->push_back(describe(w, "width", wanted, label->width()));
        } else if (label->sizeHint().height() > label->height() + 1) {
            out->push_back(describe(w, "height", label->sizeHint().height(), label->height()));
        }
        return;
    }
    if (auto* push = qobject_cast<const QPushButton*>(w)) {
        // A push button's size hint has a smallest width of the style's own; what must fit
        // is the text, its icon and the margins.
        if (push->text().isEmpty()) return;
        const QStyle* style = push->style();
        // (The margin once and the frame on both sides, as the style sizes a button.)
        int wanted = push->fontMetrics().size(Qt::TextShowMnemonic, push->text()).width() +
                     style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, push) +
                     2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, push);
        if (!push->icon().isNull()) wanted += push->iconSize().width() + 4;
        if (wanted > push->width()) out->push_back(describe(w, "width", wanted, push->width()));
        return;
    }
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
        if (button->text().isEmpty()) return;
        if (button->sizeHint().width() > button->width())
            out->push_back(describe(w, "width", button->sizeHint().width(), button->width()));
        return;
    }
    if (auto* bar = qobject_cast<const QTabBar*>(w)) {
        // The bar's size hint holds every tab at its full title: less room than that means
        // titles cut short or tabs behind scroll arrows.
        if (bar->sizeHint().width() > bar->width())
            out->push_back(describe(w, "tab row width", bar->sizeHint().width(), bar->width()));
        for (int i = 0; i < bar->count(); ++i)
            if (!bar->rect().contains(bar->tabRect(i)))
                out->push_back(describe(w, ("tab \"" + bar->tabText(i).toStdString() + "\" right edge").c_str(),
                                        bar->tabRect(i).right(), bar->rect().right()));
        return;
    }
    if (auto* box = qobject_cast<const QComboBox*>(w)) {
        if (box->isEditable() || box->currentText().isEmpty()) return;
        QStyleOptionComboBox option;
        option.initFrom(box);
        option.editable = false;
        option.currentText = box->currentText();
        const QRect field =
            box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
        const int wanted = box->fontMetrics().horizontalAdvance(box->currentText());
        if (wanted > field.width()) out->push_back(describe(w, "text width", wanted, field.width()));
    }
}

}  // namespace clip_check

// Every visible control of the window that cuts off its text or sticks out of its parent,
// one line each ("name \"text\": width needs 120, has 80"); empty when nothing is clipped.
inline std::vector<std::string> clipped_widgets(const QWidget* window) {
    std::vector<std::string> out;
    const QList<QWidget*> all = window->findChildren<QWidget*>();
    for (const QWidget* w : all) {
        if (!w->isVisibleTo(window) || w->isWindow()) continue;
        clip_check::check_one(w, &out);
        const QWidget* parent = w->parentWidget();
        if (parent && !clip_check::scrolled(w) && !parent->rect().contains(w->geometry()) &&
            !qobject_cast<const QAbstractScrollArea*>(parent))
            out.push_back(clip_check::describe(w, "right and bottom edges inside the parent", w->geometry().right(),
                                               parent->rect().right()) +
                          ", " + std::to_string(w->geometry().bottom()) + " in " +
                          std::to_string(parent->rect().bottom()));
    }
    return out;
}

// For test messages: the lines joined.
inline std::string clipped_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}
