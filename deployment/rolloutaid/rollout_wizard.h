// The deployment wizard's frame: one page at a time with Back, Next, Finish, Cancel and
// Help, and the page base class. A page fills its controls from the settings when it
// becomes current and stores them back whenever it is left, by Next or by Back; Next
// checks the page first and stays on it when a check fails.
#pragma once

#include <QDialog>
#include <QFont>
#include <map>

#include "deployment/rolloutaid/rollout_state.h"
#include "ui/branding_progress_page.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class C_ROLLOUT_WIZARD;

// Page ids.
enum : int {
    PAGE_WELCOME = 130,
    PAGE_FINISHED = 125,
    PAGE_NO_RIGHTS = 109,
    PAGE_PROGRESS = 111,
    PAGE_NOT_FOUND = 106,
    PAGE_FILES = 131,
    PAGE_WINDOW_TITLE = 133,
    PAGE_FEATURES = 145,
    PAGE_OPTIONS = 136,
    PAGE_DIRECTORY = 135,
    PAGE_MENU = 134,
    PAGE_INSTALL_PASSWORD = 137,
    PAGE_PASSWORD_RESET = 132,
    PAGE_READY = 138,
    PAGE_CREATE_VOLUME = 142,
    PAGE_CONFIG = 140,
    PAGE_WELCOME_TEXT = 139,
    PAGE_PASSWORD_PROVIDER = 141,
    PAGE_SOURCE_PASSWORD = 143,
    PAGE_BRANDED = 146,
    PAGE_ENCRYPTION = 147,
    PAGE_PASSWORD_POLICY = 148,
    PAGE_LOCATION = 149,
    PAGE_SMARTCARD = 150,
    PAGE_OPEN_VOLUMES = 151,
    PAGE_NAVIGATOR = 152,
};

class C_ROLLOUT_PAGE : public QWidget {
public:
    // help_context 0: the help's contents.
    C_ROLLOUT_PAGE(C_ROLLOUT_WIZARD* wizard, int id, const char* title, unsigned help_context, int next, int back);

    int id() const { return id_; }
    unsigned help_context() const { return help_context_; }

    // The buttons while the page shows.
    virtual int buttons() const { return WIZARD_BACK | WIZARD_NEXT; }
    // Settings into the controls; called each time the page becomes current.
    virtual void load() {}
    // Controls into the settings; called each time the page is left.
    virtual void store() {}
    // The page Next goes to, or -1 to stay (a check failed and was shown).
    virtual int on_next() { return next_; }
    // The page Back goes to, or -1 to stay.
    virtual int on_back() { return back_; }
    // After load, once the page shows.
    virtual void activated() {}
    // The page is left (after store).
    virtual void deactivated() {}
    // Cancel pressed on this page: true when the wizard may close.
    virtual bool query_cancel() { return true; }

protected:
    void paintEvent(QPaintEvent* event) override;

    C_ROLLOUT_STATE& state() const;
    C_ROLLOUT_CHOICES& choices() const { return *state().choices; }
    C_ROLLOUT_WIZARD* wizard() const { return wizard_; }
    QVBoxLayout* column() const { return column_; }

    QLabel* add_text(const char* text);
    QCheckBox* add_check(int id, const char* label);
    // A labelled one-line field.
    QLineEdit* add_field(int id, const char* label, int max_length = 259);
    // A labelled path field with its Browse button.
    QLineEdit* add_path(int id, int browse_id, const char* label, QPushButton** browse);
    // A red note, hidden at first.
    QLabel* add_note(int id);
    // Shows the message (caption "Vellumark") and answers -1.
    int refuse(const char* text) const;

private:
    C_ROLLOUT_WIZARD* wizard_;
    int id_;
    unsigned help_context_;
    int next_, back_;
    QVBoxLayout* column_;
    QFont title_font_;
};

class C_ROLLOUT_WIZARD : public QDialog, public C_WIZARD_HOST {
public:
    explicit C_ROLLOUT_WIZARD(C_ROLLOUT_STATE* state, QWidget* owner = nullptr);
    ~C_ROLLOUT_WIZARD() override;

    C_ROLLOUT_STATE& state() const { return *state_; }
    // The wizard owns the page.
    void add_page(C_ROLLOUT_PAGE* page);
    C_ROLLOUT_PAGE* page(int id) const;
    int current_id() const { return current_ ? current_->id() : 0; }
    // Leaves the current page (storing it) and shows that one.
    void go_to(int id);

    void next();
    void back();
    void help();
    QPushButton* back_button() const { return back_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* finish_button() const { return finish_; }
    QPushButton* cancel_button() const { return cancel_; }

    // Every page in the order of the sheet.
    std::vector<int> page_ids() const { return order_; }

    // C_WIZARD_HOST
    void set_wizard_buttons(int buttons) override;
    void cancel_becomes_close() override;
    void push_page(int page_id) override { go_to(page_id); }
    void previous_page() override { back(); }
    void end_wizard() override { done(QDialog::Rejected); }
    int task() const override { return 0; }

protected:
    void reject() override;
    void showEvent(QShowEvent* event) override;

private:
    C_ROLLOUT_STATE* state_;
    QStackedWidget* stack_;
    QPushButton *back_, *next_, *finish_, *cancel_, *help_;
    std::map<int, C_ROLLOUT_PAGE*> pages_;
    std::vector<int> order_;
    C_ROLLOUT_PAGE* current_ = nullptr;
    bool placed_ = false;
};

// The wizard with all its pages, on the welcome page.
C_ROLLOUT_WIZARD* make_rollout_wizard(C_ROLLOUT_STATE* state, QWidget* owner = nullptr);

// The pages, by group.
void add_start_pages(C_ROLLOUT_WIZARD* wizard);
void add_choice_pages(C_ROLLOUT_WIZARD* wizard);
void add_file_pages(C_ROLLOUT_WIZARD* wizard);
void add_policy_pages(C_ROLLOUT_WIZARD* wizard);
C_ROLLOUT_PAGE* make_progress_page(C_ROLLOUT_WIZARD* wizard);
