// The "Password Reset" sheet of one volume file: whom to contact, the administrator's
// local reset, and for volumes of an organisation with an online account the remote reset.
// The frame is a dialog holding the page stack and the OK, Cancel and Help buttons.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "ui/admin/admin_state.h"

class C_ADMIN_PAGE;
class QPushButton;
class QTabWidget;

enum : int {
    IDC_ADMIN_PAGES = 12020,
    IDC_ADMIN_OK = 1,
    IDC_ADMIN_CANCEL = 2,
    IDC_ADMIN_HELP = 9,
};

class C_ADMIN_SHEET : public QDialog {
public:
    // Reads the volume and its brand; builds the pages.
    C_ADMIN_SHEET(QWidget* owner, const char* volume_path);
    ~C_ADMIN_SHEET() override;

    S_ADMIN_STATE& state() { return *state_; }
    int page_count() const;
    C_ADMIN_PAGE* page(int index) const;
    // Makes a page the active one, as a click on its tab does.
    void activate(int index);
    // OK as the button does: the active page acts, and the sheet closes when it may.
    void press_ok();

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<S_ADMIN_STATE> state_;
    QTabWidget* pages_ = nullptr;
    QPushButton* ok_ = nullptr;
    bool placed_ = false;
};

// Runs the sheet modally over the owner; the sheet's result (0 nothing done, else the
// header write's result after a reset, 5 for a new password the header refused).
int AdminPropertySheet(QWidget* owner, const char* volume_path);
