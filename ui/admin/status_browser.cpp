// The status view: pages shown without their island, pictures only from the resources.
#include "ui/admin/status_browser.h"

#include <QFile>
#include <QUrl>

#include "engine/online/web_form.h"

// The resources live in this static library: they are registered by hand.
static void register_status_pages() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(status_pages);
        return true;
    }();
    (void)registered;
}

namespace {

constexpr char k_resource_folder[] = ":/admin/";

// The page without the element that carries the island.
std::string without_island(const std::string& html) {
    const std::string island = html_element_source(html, "xmlData");
    if (island.empty()) return html;
    const size_t inner = html.find(island);
    if (inner == std::string::npos) return html;
    if (inner == 0) return html;
    const size_t open = html.rfind('<', inner - 1);
    const size_t tag_end = html.find('>', inner + island.size());
    if (open == std::string::npos || tag_end == std::string::npos) return html;
    return html.substr(0, open) + html.substr(tag_end + 1);
}

}  // namespace

C_STATUS_BROWSER::C_STATUS_BROWSER(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    register_status_pages();
}

void C_STATUS_BROWSER::show_page(const std::string& html) { setHtml(QString::fromStdString(without_island(html))); }

QVariant C_STATUS_BROWSER::loadResource(int type, const QUrl& name) {
    // Only a bare file name of our own resources; never a path, a file or a network address.
    const QString file = name.toString();
    if (!name.scheme().isEmpty() || file.contains('/') || file.contains('\\') || file.contains(':')) return {};
    QFile resource(k_resource_folder + file);
    if (!resource.open(QIODevice::ReadOnly)) return {};
    (void)type;
    return resource.readAll();
}

std::string status_page_source(const char* name) {
    register_status_pages();
    QFile resource(QString(k_resource_folder) + name);
    if (!resource.open(QIODevice::ReadOnly)) return {};
    return resource.readAll().toStdString();
}
