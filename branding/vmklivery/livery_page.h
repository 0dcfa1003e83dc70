// What the pages of the branding wizard share: the page itself (banner, title, its own
// controls, what it does on activation and on Next) and the small helpers the pages use
// to read their fields and refuse a Next.
#pragma once

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>

#include "branding/vmklivery/livery_wizard.h"
#include "engine/keys/random_pool.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/property_sheet.h"

namespace livery {

inline constexpr char k_caption[] = "Vellumark";
inline constexpr char k_brand_filter[] = "Brand Files (.brand)";
inline constexpr char k_brand_pattern[] = "*.Brand";

bool is_file(const std::string& path);
bool ends_with_no_case(const std::string& text, const char* tail);
std::string core_path(const std::string& directory);
// Reads a brand from a module or a brand file, as the wizard tells them apart.
int read_brand(C_BRAND_FILE& brand, const std::string& path, bool* from_module);
// A field's text without blanks around it, put back into the field.
std::string stripped(QLineEdit* field);
// Refuses Next: the message, and the focus on the faulty field.
int refuse(QWidget* field, const char* text);
void wipe(std::string& text);
void wipe_field(QLineEdit* field);
// Makes the file's folder when it is missing; made as root for a person, it becomes the
// person's.
bool make_parent_folder(const std::string& path);
std::string machine_setting(const char* name, const std::string& fallback);

}  // namespace livery

// One page of the wizard: the banner, the title and the page's own controls. What the
// page does on activation and on Next is given by the wizard when it builds it.
class C_LIVERY_PAGE : public QWidget {
public:
    C_LIVERY_PAGE(int id, const char* title, unsigned help, int buttons)
        : id_(id), help_(help), buttons_(buttons) {
        setObjectName(QString::number(id));
        setMouseTracking(true);
        title_ = named(new QLabel(title, this), IDC_TITLE);
        body_ = new QVBoxLayout(this);
        body_->setContentsMargins(qRound(170 * screen_scale_x()), 12, 12, 12);
        body_->addWidget(title_);
        body_->addSpacing(12);
    }

    template <class T>
    T* add(T* widget, int id = 0) {
        if (id) widget->setObjectName(QString::number(id));
        widget->setParent(this);
        body_->addWidget(widget);
        return widget;
    }
    QLabel* text(const QString& words, int id = 0) {
        auto* label = add(new QLabel(words), id);
        label->setWordWrap(true);
        return label;
    }
    // A warning line in red.
    QLabel* warning(const QString& words, int id) {
        QLabel* label = text(words, id);
        label->setStyleSheet("color: rgb(230,0,0);");
        return label;
    }
    QLineEdit* edit(int id, int max_length, bool secret = false) {
        QLineEdit* field = secret ? secret_edit(this, id, max_length) : named(new QLineEdit, id);
        field->setMaxLength(max_length);
        return add(field);
    }
    void finish_layout() { body_->addStretch(1); }

    int id() const { return id_; }
    unsigned help() const { return help_; }
    int buttons() const { return buttons_; }

    void activate() {
        set_title_font(this, &title_font_, IDC_TITLE);
        if (on_activate) on_activate();
        shown_before_ = true;
    }
    bool shown_before() const { return shown_before_; }

    std::function<void()> on_activate;
    // The next page's id; 0 keeps this page.
    std::function<int()> on_next;

protected:
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (!e_app_env) return;
        QPainter painter(this);
        paint_banner(painter, this, e_app_env->banner);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        const QPoint at = event->position().toPoint();
        submit_random_data(static_cast<uint32_t>(at.x()) | (static_cast<uint32_t>(at.y()) << 16));
        QWidget::mouseMoveEvent(event);
    }

private:
    int id_;
    unsigned help_;
    int buttons_;
    bool shown_before_ = false;
    QLabel* title_;
    QVBoxLayout* body_;
    QFont title_font_;
};
