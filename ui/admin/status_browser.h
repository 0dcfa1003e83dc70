// The remote reset page's view of the service's answer pages and of its own status pages.
// It runs no scripts (it has none) and loads nothing from outside: pictures come only from
// the status pages' own resources, and a link is never followed.
#pragma once

#include <QTextBrowser>
#include <string>

class C_STATUS_BROWSER : public QTextBrowser {
public:
    explicit C_STATUS_BROWSER(QWidget* parent);
    // Shows a page's source; the data island is for the page, not for the person.
    void show_page(const std::string& html);
    QVariant loadResource(int type, const QUrl& name) override;
};

// The source of one of the status pages ("StatusLoading.html"...); empty for another name.
std::string status_page_source(const char* name);
