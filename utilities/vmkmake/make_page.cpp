#include "utilities/vmkmake/make_page.h"

#include <QTimer>

namespace make_wizard_pages {

QLabel* make_label(QWidget* parent, int id, const QString& text) {
    QLabel* label = make_control<QLabel>(parent, id);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

C_PAGE::C_PAGE(C_MAKE_WIZARD* wizard, int id, const char* title) : wizard_(wizard) {
    setObjectName(QString::number(id));
    setTitle(title);
    layout_ = new QVBoxLayout(this);
}

S_MAKE_OPTIONS& C_PAGE::options() const { return wizard_->options(); }

// With go every page presses Next as soon as it shows; a page that refuses clears go.
void C_PAGE::initializePage() {
    if (!options().go) return;
    QTimer::singleShot(0, wizard_, [w = wizard_, id = wizard_->currentId()] {
        if (w->currentId() != id) return;
        if (id == PAGE_CREATE) return;  // the Create page presses its own button
        if (w->currentPage()->isComplete()) w->next();
        if (w->currentId() == id) w->options().go = 0;
    });
}

}  // namespace make_wizard_pages
