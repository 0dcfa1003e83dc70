// The out-of-memory box, off-screen: its text and buttons, each answer, and the cases where
// no box may be shown (another thread, or running out again while it is up).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <thread>

#include "platform/processes/process_heap.h"
#include "ui/out_of_memory_box.h"
#include "ui_test_support.h"

namespace {

// Setting a prompt returns the one before it, so the current one is read by taking it out and
// putting it back. For that moment none is installed.
OUT_OF_MEMORY_PROMPT installed_prompt() {
    const OUT_OF_MEMORY_PROMPT prompt = set_out_of_memory_prompt(nullptr);
    set_out_of_memory_prompt(prompt);
    return prompt;
}

// Tests call the installed function pointer directly, so no memory has to run out.
class OutOfMemoryBox : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_test_app();
        install_out_of_memory_box();
        prompt_ = installed_prompt();
    }
    void TearDown() override { remove_out_of_memory_box(); }

    OUT_OF_MEMORY_PROMPT prompt_ = nullptr;
};

TEST_F(OutOfMemoryBox, ThePersonChoosesRetryOrCancel) {
    const struct {
        QMessageBox::StandardButton button;
        OUT_OF_MEMORY_ANSWER answer;
    } cases[] = {{QMessageBox::Retry, OOM_RETRY}, {QMessageBox::Cancel, OOM_CANCEL}};
    for (const auto& c : cases) {
        std::string text, caption;
        bool retry_default = false;
        // The box exists only while prompt_() is running, so its text, caption and default button
        // are copied out here and compared after the call.
        when_shown("OutOfMemory", [&](QWidget* shown) {
            auto* box = static_cast<QMessageBox*>(shown);
            text = box->text().toStdString();
            caption = box->windowTitle().toStdString();
            retry_default = box->defaultButton() == box->button(QMessageBox::Retry);
            box->button(c.button)->click();
        });
        EXPECT_EQ(prompt_(), c.answer);
        EXPECT_EQ(text, "Out of memory.  Close some applications.");
        EXPECT_EQ(caption, "OUT OF MEMORY");
        EXPECT_TRUE(retry_default);
    }
}

TEST_F(OutOfMemoryBox, NoBoxOffTheInterfaceThreadOrInsideTheBox) {
    // Begins as the opposite answer, so Cancel must have come from the call. join() makes the
    // value safe to read.
    OUT_OF_MEMORY_ANSWER from_worker = OOM_RETRY;
    std::thread([&] { from_worker = prompt_(); }).join();
    EXPECT_EQ(from_worker, OOM_CANCEL);

    // Memory running out again while the box is up cannot ask again.
    OUT_OF_MEMORY_ANSWER nested = OOM_RETRY;
    // The inner call returns Cancel at once while the outer box stays up and still delivers its
    // own Retry.
    when_shown("OutOfMemory", [&](QWidget* shown) {
        nested = prompt_();
        static_cast<QMessageBox*>(shown)->button(QMessageBox::Retry)->click();
    });
    EXPECT_EQ(prompt_(), OOM_RETRY);
    EXPECT_EQ(nested, OOM_CANCEL);
}

// After removal a prompt can still be called; it answers Cancel without asking anyone.
TEST_F(OutOfMemoryBox, RemovingItBringsBackTheUnattendedAnswer) {
    remove_out_of_memory_box();
    EXPECT_EQ(installed_prompt()(), OOM_CANCEL) << "a box where nobody installed one";
    // Installed again so that TearDown has a box to remove, as in the other tests.
    install_out_of_memory_box();
}

}  // namespace
