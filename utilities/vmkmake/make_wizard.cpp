// The wizard of vmkmake: its pages in their order, its help topics, and the run that seeds
// the random pool with every mouse movement over it.
#include "utilities/vmkmake/make_wizard.h"

#include <QApplication>
#include <QMouseEvent>

#include <algorithm>

#include "engine/keys/random_pool.h"
#include "ui/common_ui.h"
#include "utilities/vmkmake/make_page.h"

using namespace make_wizard_pages;

// Builds the nine-page wizard over one options object owned by the caller and runs it modally,
// with that object carrying the outcome back. run_make_wizard presets the result, hooks a mouse
// filter into the application, then has make_wizard add the pages and the frame, which takes
// help_topic as its lookup. The filter must outlast the wizard's event loop. strength_bars clamps
// first, so -1 gives 1 bar and 9 gives 5.
int strength_bars(int strength) { return std::clamp(strength, 0, 4) + 1; }

namespace {

// Every mouse movement over the wizard seeds the random pool.
class C_ENTROPY_FILTER : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseMove) {
            const QPoint p = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
            // y fills the upper 16 bits and x the lower: the point (300, 200) gives 200 * 65536 +
            // 300 = 13107500. The masks matter for negative coordinates on a second screen:
            // without one, x = -1 would set all of y's bits too.
            submit_random_data((static_cast<uint32_t>(p.y() & 0xFFFF) << 16) | static_cast<uint32_t>(p.x() & 0xFFFF));
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

unsigned help_topic(int page) {
    switch (page) {
    case PAGE_WELCOME: return 1500;
    case PAGE_NAME: return 1502;
    case PAGE_SIZE: return 1503;
    case PAGE_AUTO_RESIZE: return 1510;
    case PAGE_ENCRYPTION: return 1504;
    case PAGE_POLICY: return 1521;
    case PAGE_PASSWORD: return 1506;
    case PAGE_SMART_CARD: return 1520;
    case PAGE_CREATE: return 1508;
    default: return 0;
    }
}

std::unique_ptr<QWizard> make_wizard(S_MAKE_OPTIONS& options, unsigned long /*window*/) {
    auto wizard = std::make_unique<C_MAKE_WIZARD>(options);
    wizard->setObjectName("vmkmake");
    wizard->setWindowTitle(MAKE_CAPTION);
    wizard->setPage(PAGE_WELCOME, new_welcome_page(wizard.get()));
    wizard->setPage(PAGE_NAME, new_name_page(wizard.get()));
    wizard->setPage(PAGE_SIZE, new_size_page(wizard.get()));
    wizard->setPage(PAGE_AUTO_RESIZE, new_auto_resize_page(wizard.get()));
    wizard->setPage(PAGE_ENCRYPTION, new_encryption_page(wizard.get()));
    wizard->setPage(PAGE_POLICY, new_policy_page(wizard.get()));
    wizard->setPage(PAGE_PASSWORD, new_password_page(wizard.get()));
    wizard->setPage(PAGE_SMART_CARD, new_smart_card_page(wizard.get()));
    wizard->setPage(PAGE_CREATE, new_create_page(wizard.get()));
    // The ids do not ascend in page order, and QWizard left to itself starts at the lowest one,
    // which is 1012, the auto-resize page.
    wizard->setStartId(PAGE_WELCOME);
    set_wizard_frame(wizard.get(), "VELLUMARK.CHM", help_topic);
    wizard->resize(560, 420);
    return wizard;
}

VOLUME_ERROR run_make_wizard(S_MAKE_OPTIONS& options, unsigned long window) {
    // Set before the wizard shows, so closing it without a create attempt returns a cancel and not
    // a result left from earlier.
    options.result = VE_CANCELLED;
    C_ENTROPY_FILTER entropy;
    qApp->installEventFilter(&entropy);
    {
        std::unique_ptr<QWizard> wizard = make_wizard(options, window);
        place_at_third(wizard.get());
        wizard->exec();
    }
    qApp->removeEventFilter(&entropy);
    return static_cast<VOLUME_ERROR>(options.result);
}
