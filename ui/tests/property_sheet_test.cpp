/*
 * Runs a modal C_PROPERTY_SHEET with three logging pages and checks the order of the callbacks
 * they receive. Each test queues its clicks on a zero timer before it calls run(), because run()
 * blocks and the clicks must happen inside its event loop. The pages and the placement callback
 * write to one shared log, so their relative order can be compared as a single list.
 */
#include <QPushButton>
#include <QTimer>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/property_sheet.h"
#include "ui_test_support.h"

namespace {

struct LOG {
    std::vector<std::string> events;
};

class C_LOGGING_PAGE : public C_PROPERTY_PAGE {
public:
    C_LOGGING_PAGE(const char* name, unsigned topic, LOG* log) : C_PROPERTY_PAGE(name, topic), name_(name), log_(log) {}
    bool refuse = false;

protected:
    void on_init() override { log_->events.push_back(name_ + " init"); }
    void on_activate() override { log_->events.push_back(name_ + " on"); }
    void on_deactivate() override { log_->events.push_back(name_ + " off"); }
    bool on_apply() override {
        // Logged before the answer is given, so an apply that is refused still appears in the
        // events.
        log_->events.push_back(name_ + " apply");
        return !refuse;
    }

private:
    std::string name_;
    LOG* log_;
};

class PropertySheet : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        sheet = new C_PROPERTY_SHEET(nullptr, "Vellumark Tools and Options", "VELLUMARK.CHM");
        for (int i = 0; i < 3; ++i) {
            // Topics follow the page index: B, at index 1, gets 1801, the value the help check
            // expects.
            pages[i] = new C_LOGGING_PAGE(names[i], 1800 + i, &log);
            sheet->add_page(pages[i]);
        }
        sheet->set_help_viewer([this](unsigned topic) { topics.push_back(topic); });
        sheet->set_placement([this](C_PROPERTY_SHEET*) { log.events.push_back("placed"); });
    }
    void TearDown() override { delete sheet; }

    const char* names[3] = {"A", "B", "C"};
    C_LOGGING_PAGE* pages[3] = {};
    C_PROPERTY_SHEET* sheet = nullptr;
    LOG log;
    std::vector<unsigned> topics;
};

TEST_F(PropertySheet, PagesInitialiseWhenFirstShownAndOnlyThoseApply) {
    // Starting on B leaves A never shown, which the last check of this test relies on.
    sheet->set_start_page(1);
    bool ended = false;
    QTimer::singleShot(0, [&] {
        sheet->set_current(2);
        sheet->set_current(1);
        sheet->show_help();
        EXPECT_FALSE(sheet->apply_button()->isEnabled());
        pages[1]->changed();
        EXPECT_TRUE(sheet->apply_button()->isEnabled());
        EXPECT_FALSE(sheet->ok_button()->isDefault());
        ended = true;
        sheet->ok_button()->click();
    });
    EXPECT_EQ(sheet->run(), 1);
    EXPECT_TRUE(ended);
    // Returning to B gives a second "B on" but no second "B init". OK applies B and then C,
    // although C is no longer in front, and A has no entry because it was never shown.
    EXPECT_EQ(log.events, (std::vector<std::string>{"B init", "placed", "B on", "B off", "C init", "C on", "C off",
                                                    "B on", "B apply", "C apply"}));
    EXPECT_EQ(topics, std::vector<unsigned>{1801});
    EXPECT_FALSE(pages[0]->initialised());
}

TEST_F(PropertySheet, ARefusingPageKeepsTheSheetOpenInFront) {
    pages[2]->refuse = true;
    QTimer::singleShot(0, [&] {
        sheet->set_current(2);
        sheet->set_current(0);
        // OK is pressed on page 0, yet the refusal by page 2 must bring page 2 to the front.
        sheet->ok_button()->click();
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->current_index(), 2);
        pages[2]->refuse = false;
        // The change comes first because click() does nothing on a disabled button.
        pages[2]->changed();
        sheet->apply_button()->click();
        EXPECT_FALSE(sheet->apply_button()->isEnabled());
        save_screenshot(sheet, "property_sheet");
        QTest::keyClick(sheet, Qt::Key_Escape);
    });
    EXPECT_EQ(sheet->run(), 0);
}

}  // namespace
