// "Administrator Contact": whom to ask, the volume, and the volume facts the other pages use.
#pragma once

#include "ui/admin/admin_page.h"

class QLabel;

enum : int {
    IDC_ADMIN_CONTACT_TEXT = 1009,
    IDC_ADMIN_VOLUME_PATH = 1010,
    IDC_ADMIN_IMAGE = 1025,
};

class C_CONTACT_PAGE : public C_ADMIN_PAGE {
public:
    C_CONTACT_PAGE(S_ADMIN_STATE& state, QWidget* parent);
    QString title() const override { return "Administrator Contact"; }
    unsigned help_topic() const override { return 1750; }

private:
    void read_volume(QLabel* contact);
};
