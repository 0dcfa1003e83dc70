// What the pages of vmkmake's wizard share: the wizard over the options, the page frame
// (its title, its layout, and Next pressed by itself on a /go run), the control helpers,
// and one maker per page (each page in a file of its own).
#pragma once

#include <QLabel>
#include <QVBoxLayout>
#include <QWizard>
#include <QWizardPage>

#include "engine/volume/new_volume.h"
#include "utilities/vmkmake/make_options.h"
#include "utilities/vmkmake/make_wizard.h"

namespace make_wizard_pages {

template <class T>
T* make_control(QWidget* parent, int id) {
    T* widget = new T(parent);
    widget->setObjectName(QString::number(id));
    return widget;
}

QLabel* make_label(QWidget* parent, int id, const QString& text = {});

class C_MAKE_WIZARD;

class C_PAGE : public QWizardPage {
public:
    C_PAGE(C_MAKE_WIZARD* wizard, int id, const char* title);
    void initializePage() override;

protected:
    S_MAKE_OPTIONS& options() const;
    C_NEWVOL_200& volume() const { return *options().new_volume; }
    C_MAKE_WIZARD* wizard_;
    QVBoxLayout* layout_;
};

class C_MAKE_WIZARD : public QWizard {
public:
    C_MAKE_WIZARD(S_MAKE_OPTIONS& options) : options_(options) {}
    S_MAKE_OPTIONS& options() { return options_; }
    bool creating = false;
    bool cancel_asked = false;

    void reject() override {
        if (creating) {
            cancel_asked = true;  // the progress callback stops the job
            return;
        }
        QWizard::reject();
    }

private:
    S_MAKE_OPTIONS& options_;
};

C_PAGE* new_welcome_page(C_MAKE_WIZARD* wizard);
C_PAGE* new_name_page(C_MAKE_WIZARD* wizard);
C_PAGE* new_size_page(C_MAKE_WIZARD* wizard);
C_PAGE* new_auto_resize_page(C_MAKE_WIZARD* wizard);
C_PAGE* new_encryption_page(C_MAKE_WIZARD* wizard);
C_PAGE* new_policy_page(C_MAKE_WIZARD* wizard);
C_PAGE* new_password_page(C_MAKE_WIZARD* wizard);
C_PAGE* new_smart_card_page(C_MAKE_WIZARD* wizard);
C_PAGE* new_create_page(C_MAKE_WIZARD* wizard);

}  // namespace make_wizard_pages
