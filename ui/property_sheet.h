// Property sheets: a dialog of tabbed pages with OK, Cancel, Apply and Help. A page is
// initialised when it is first shown, hears when it becomes active and inactive, and
// reports a change, which enables Apply. OK and Apply hand Apply to every page that was
// initialised; Help shows the help topic of the page in front.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QDialogButtonBox;
class QLineEdit;
class QPushButton;
class QTabWidget;
class C_PROPERTY_SHEET;

class C_PROPERTY_PAGE : public QWidget {
public:
    C_PROPERTY_PAGE(const QString& title, unsigned help_topic);

    const QString& title() const { return title_; }
    unsigned help_topic() const { return help_topic_; }
    bool initialised() const { return initialised_; }
    // The sheet the page is in, or null before it is added.
    C_PROPERTY_SHEET* sheet() const { return sheet_; }
    // Reports a change to the sheet: Apply becomes available.
    void changed();

protected:
    friend class C_PROPERTY_SHEET;
    // Once, before the page is first shown.
    virtual void on_init() {}
    virtual void on_activate() {}
    virtual void on_deactivate() {}
    // Takes the page's values; false keeps the sheet open on this page.
    virtual bool on_apply() { return true; }

private:
    QString title_;
    unsigned help_topic_;
    bool initialised_ = false;
    C_PROPERTY_SHEET* sheet_ = nullptr;
};

class C_PROPERTY_SHEET : public QDialog {
public:
    // help_file: the help of the sheet's topics (as ShowHelp takes it).
    C_PROPERTY_SHEET(QWidget* owner, const QString& caption, std::string help_file);

    // The sheet owns the page.
    void add_page(C_PROPERTY_PAGE* page);
    void set_start_page(int index) { start_page_ = index; }
    // Called once, when the first page initialises, to place the sheet on the screen.
    void set_placement(std::function<void(C_PROPERTY_SHEET*)> place) { place_ = std::move(place); }
    // Shows the topics somewhere else than in the browser (tests).
    void set_help_viewer(std::function<void(unsigned topic)> viewer) { help_viewer_ = std::move(viewer); }

    // Modal: 1 when the sheet ended with OK, 0 with Cancel.
    int run();
    // Apply on every initialised page; false when one refused (it is brought to the front).
    bool apply();
    // Whether an apply (OK or Apply) went through while the sheet was shown: a sheet
    // cancelled without one changed nothing its caller should store.
    bool applied() const { return applied_; }
    void show_help();

    C_PROPERTY_PAGE* page(int index) const;
    int page_count() const { return static_cast<int>(pages_.size()); }
    int current_index() const;
    void set_current(int index);
    QPushButton* ok_button() const;
    QPushButton* apply_button() const;
    void page_changed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void activate(int index);

    QTabWidget* tabs_;
    QDialogButtonBox* buttons_;
    std::vector<C_PROPERTY_PAGE*> pages_;
    std::string help_file_;
    std::function<void(C_PROPERTY_SHEET*)> place_;
    std::function<void(unsigned)> help_viewer_;
    int start_page_ = 0;
    int active_ = -1;
    bool placed_ = false;
    bool applied_ = false;
};

// A control named by its dialog id, as tests and the pages find it.
template <typename W>
W* with_id(W* widget, int id) {
    widget->setObjectName(QString::number(id));
    return widget;
}
// A masked password edit with its id.
QLineEdit* secret_edit(QWidget* parent, int id, int max_length = 256);

// Places a sheet: centred across the screen, its top at a third of the free height.
void place_on_screen_third(QWidget* sheet);
// Places a dialog offset from its owner's top left corner (dx right, dy down).
void place_beside_owner(QWidget* dialog, int dx, int dy);
