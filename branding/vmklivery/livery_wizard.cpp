#include "branding/vmklivery/livery_wizard.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <openssl/crypto.h>

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "branding/branding_job.h"
#include "engine/common/hex.h"
#include "engine/devices/security_device.h"
#include "engine/driver/driver_client.h"
#include "engine/keys/password_quality.h"
#include "engine/keys/random_pool.h"
#include "engine/online/web_form.h"
#include "engine/prompts/prompter.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "platform/processes/person.h"
#include "platform/processes/program_names.h"
#include "platform/settings/platform_profile.h"
#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui/property_sheet.h"

namespace {

constexpr char k_caption[] = "Vellumark";
constexpr char k_brand_filter[] = "Brand Files (.brand)";
constexpr char k_brand_pattern[] = "*.Brand";

bool is_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with_no_case(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

std::string core_path(const std::string& directory) {
    const char* file = linux_program_file("VMKCORE");
    return directory + "/" + (file ? file : "libvmkcore.so");
}

// Reads a brand from a module or a brand file, as the wizard tells them apart.
int read_brand(C_BRAND_FILE& brand, const std::string& path, bool* from_module) {
    const bool module = is_module_file(path);
    if (from_module) *from_module = false;
    const int result = module ? brand.read_module(path.c_str()) : brand.read_file(path.c_str());
    if (from_module) *from_module = module && result == BRAND_SUCCESS;
    return result;
}

// A field's text without blanks around it, put back into the field.
std::string stripped(QLineEdit* field) {
    const QString text = field->text().trimmed();
    if (text != field->text()) field->setText(text);
    return text.toStdString();
}

// Refuses Next: the message, and the focus on the faulty field.
int refuse(QWidget* field, const char* text) {
    prompter().message(text, k_caption, PROMPT_ICON::warning);
    if (field) field->setFocus();
    return 0;
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipe_field(QLineEdit* field) {
    field->setText(QString(field->text().size(), QChar('*')));
    field->clear();
}

constexpr char k_output_folder_failed[] = "The folder for this file cannot be created.";

// Makes the file's folder when it is missing; made as root for a person, it becomes the
// person's.
bool make_parent_folder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return true;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return true;
    if (!std::filesystem::create_directories(folder, error)) return false;
    PERSON person;
    if (acting_for_person(&person) && chown(folder.c_str(), person.uid, person.gid) != 0) return false;
    return true;
}

std::string machine_setting(const char* name, const std::string& fallback) {
    std::string value;
    if (read_registry_text(SettingsHive::machine, k_settings_root, name, &value) && !value.empty()) return value;
    return fallback;
}

// The password rating of page 137: five pictures of 250 x 16, red to green.
class C_STRENGTH_METER : public QWidget {
public:
    explicit C_STRENGTH_METER(QWidget* parent) : QWidget(parent) {
        setObjectName(QString::number(IDC_STRENGTH));
        setFixedSize(250, 16);
    }
    void rate(int rating) {
        rating_ = std::clamp(rating, 0, 4);
        setProperty("rating", rating_);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        static const QColor k_colours[] = {QColor(200, 0, 0), QColor(230, 120, 0), QColor(220, 200, 0),
                                           QColor(120, 190, 0), QColor(0, 140, 0)};
        static const char* const k_words[] = {"Very weak", "Weak", "Fair", "Strong", "Very strong"};
        QPainter p(this);
        p.fillRect(rect(), palette().base());
        p.fillRect(QRect(0, 0, (rating_ + 1) * width() / 5, height()), k_colours[rating_]);
        p.setPen(palette().text().color());
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        p.drawText(rect(), Qt::AlignCenter, k_words[rating_]);
    }

private:
    int rating_ = 0;
};

}  // namespace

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

bool is_module_file(const std::string& path) {
    if (ends_with_no_case(path, ".so") || ends_with_no_case(path, ".dll")) return true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char magic[4] = {};
    struct stat st {};
    const bool elf = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, magic, 4) == 4 &&
                     std::memcmp(magic, "\x7f" "ELF", 4) == 0;
    close(fd);
    return elf;
}

bool installed_core_has_other_group(const C_BRAND_WIZARD_SETTINGS& settings) {
    if (settings.directory.empty()) return false;
    const std::string core = core_path(settings.directory);
    if (!is_file(core)) return false;
    C_BRAND_FILE installed;
    if (installed.read_module(core.c_str()) != BRAND_SUCCESS) return false;
    if (!settings.brand.is_loaded()) return true;
    return std::memcmp(installed.group_serial(), settings.brand.group_serial(), C_BRAND_FILE::group_serial_size()) !=
           0;
}

int next_page_after_task(const C_BRAND_WIZARD_SETTINGS& settings) {
    return installed_core_has_other_group(settings) ? PAGE_CHANGE_GROUP : PAGE_READY;
}

int give_settings_to_person(const std::string& folder, const PERSON& person) {
    auto give = [&](const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (st.st_uid != 0 || S_ISLNK(st.st_mode)) return 0;
        return lchown(path.c_str(), person.uid, person.gid) == 0 ? 0 : errno;
    };
    int first = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const int e = give(entry.path().string());
        if (!first) first = e;
    }
    std::string home = person.home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // The folder and the ones made above it, up to the home folder.
    for (std::filesystem::path at = folder; !at.empty() && at.string().size() > home.size() &&
                                            at.string().compare(0, home.size() + 1, home + "/") == 0;
         at = at.parent_path()) {
        const int e = give(at.string());
        if (!first) first = e;
    }
    return first;
}

std::string card_serial_text(const C_BRAND_FILE& brand) {
    if (!brand.is_loaded()) return "";
    return vmk::bytes_to_hex(brand.group_serial(), C_BRAND_FILE::group_serial_size()).substr(0, 8);
}

C_LIVERY_WIZARD::C_LIVERY_WIZARD(C_BRAND_WIZARD_SETTINGS& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
    setObjectName("vmklivery");
    setWindowTitle(k_livery_caption);
    admin_rights = [] { return is_admin(); };
    open_volumes = [] { return volumes_are_open(); };
    // launch_browser tells of its own failure; the wizard's own message is for an empty address.
    browser = [](const std::string& address) {
        launch_browser(nullptr, address.c_str());
        return 0;
    };
    job = branding_job;

    stack_ = new QStackedWidget(this);
    stack_->setMinimumSize(qRound(560 * screen_scale_x()), qRound(310 * screen_scale_y()));
    help_button_ = new QPushButton("&Help", this);
    back_ = new QPushButton("< &Back", this);
    next_ = new QPushButton("&Next >", this);
    finish_ = new QPushButton("&Finish", this);
    cancel_ = new QPushButton("Cancel", this);
    next_->setDefault(true);
    finish_->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(help_button_);
    buttons->addStretch(1);
    for (QPushButton* b : {back_, next_, finish_}) buttons->addWidget(b);
    buttons->addSpacing(8);
    buttons->addWidget(cancel_);
    auto* column = new QVBoxLayout(this);
    column->addWidget(stack_);
    column->addLayout(buttons);
    connect(help_button_, &QPushButton::clicked, this, [this] { help(); });
    connect(back_, &QPushButton::clicked, this, [this] { back(); });
    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    connect(finish_, &QPushButton::clicked, this, [this] { finish(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });

    C_BRAND_WIZARD_SETTINGS& s = settings_;

    // 130: welcome.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_WELCOME, "Vellumark Branding Wizard", 1950, WIZARD_NEXT);
        QLabel* caption = p->text("Welcome to the Vellumark Branding Wizard", IDC_WELCOME_CAPTION);
        QFont bold = caption->font();
        bold.setBold(true);
        caption->setFont(bold);
        caption->setStyleSheet("color: rgb(70,70,70); background: transparent;");
        p->text("This wizard makes a branding group for your organisation and brands the installed Vellumark "
                "files with it, so that an administrator can recover the volumes your users create. It can "
                "also put the administrator password or a password-reset key on a smartcard.\n\n"
                "Close every open volume before you go on. Click Next to continue.");
        auto* tour = p->add(new QPushButton("Take the &Tour"), IDC_OPEN_ADDRESS);
        tour->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(tour, &QPushButton::clicked, this,
                [this] { open_address(machine_setting(k_tour_address_setting, k_tour_default_address)); });
        p->add(new QWidget, IDC_BANNER_PLACE)->hide();
        p->on_activate = [&s] {
            s.page_history_clear();
            s.page_history_push(PAGE_WELCOME);
        };
        p->on_next = [this, &s] {
            if (!is_nt() || !admin_rights()) return int(PAGE_NO_RIGHTS);
            s.installed = s.locate();
            if (!s.installed) return int(PAGE_NOT_FOUND);
            if (open_volumes()) return int(PAGE_CLOSE_VOLUMES);
            return int(PAGE_SERVICE_ACCOUNT);
        };
        add(p, PAGE_WELCOME);
    }
    // 139: the task.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_TASK, "Select Branding Task", 1951, WIZARD_BACK_NEXT);
        p->text("What would you like to do?");
        auto* create = p->add(new QRadioButton("Create a &new branding group and brand the installed files"),
                              IDC_TASK_NEW);
        auto* existing = p->add(new QRadioButton("Brand the installed files with an &existing branding group"),
                                IDC_TASK_EXISTING);
        auto* card = p->add(new QRadioButton("&Smartcard tasks"), IDC_TASK_CARD);
        create->setChecked(true);
        p->on_activate = [&s, card, create] {
            card->setEnabled(s.device != nullptr);
            if (!card->isEnabled() && card->isChecked()) create->setChecked(true);
        };
        p->on_next = [&s, create, existing] {
            if (create->isChecked()) {
                s.task = BRAND_TASK_NEW_GROUP;
                return int(PAGE_CONFIRM_NEW_GROUP);
            }
            if (existing->isChecked()) {
                s.task = BRAND_TASK_EXISTING_GROUP;
                return int(PAGE_OPEN_BRAND);
            }
            return int(PAGE_CARD_OPTIONS);
        };
        add(p, PAGE_TASK);
    }
    // 136: the group's name.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_GROUP_NAME, "Branding Group Name", 1952, WIZARD_BACK_NEXT);
        p->text("Choose the name of the branding group. Volumes made under the group show it.");
        QLineEdit* name = p->edit(IDC_GROUP_NAME, 63);
        p->on_activate = [&s, name] {
            name->setText(QString::fromStdString(s.group_name));
            name->setEnabled(s.edit);
        };
        p->on_next = [&s, name] {
            const std::string text = stripped(name);
            if (text.empty()) return refuse(name, k_need_group_name);
            s.group_name = text;
            return int(s.task == BRAND_TASK_NEW_GROUP ? PAGE_INTERNET_FEATURES : PAGE_CONTACT);
        };
        add(p, PAGE_GROUP_NAME);
    }
    // 137: the administrator password.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_ADMIN_PASSWORD, "Choose Administrator Password", 1953, WIZARD_BACK_NEXT);
        p->text("Choose the administrator password of the group. Whoever knows it can recover every volume "
                "made under the group, so keep it safe.");
        QLineEdit* password = p->edit(IDC_ADMIN_PASSWORD, 255, true);
        auto* meter = new C_STRENGTH_METER(nullptr);
        p->add(meter);
        connect(password, &QLineEdit::textChanged, meter, [password, meter] {
            QByteArray typed = password->text().toUtf8();
            meter->rate(PasswordStrengthChecker(typed.constData(), 1));
            if (!typed.isEmpty()) OPENSSL_cleanse(typed.data(), static_cast<size_t>(typed.size()));
        });
        p->on_activate = [&s, password] { password->setText(QString::fromStdString(s.admin_password)); };
        p->on_next = [&s, password] {
            const std::string text = stripped(password);
            if (text.empty()) return refuse(password, k_need_admin_password);
            s.admin_password = text;
            return int(PAGE_CONTACT);
        };
        add(p, PAGE_ADMIN_PASSWORD);
    }
    // 134: the administrator's contact.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_CONTACT, "Administrator Contact Information", 1954, WIZARD_BACK_NEXT);
        p->text("How can your users reach the administrator when they need a password reset?");
        QLineEdit* contact = p->edit(IDC_CONTACT, 255);
        p->on_activate = [&s, contact] {
            contact->setText(QString::fromStdString(s.contact));
            contact->setEnabled(s.edit);
        };
        p->on_next = [&s, contact] {
            const std::string text = stripped(contact);
            if (text.empty()) return refuse(contact, k_need_contact);
            s.contact = text;
            return int(PAGE_NOTICE);
        };
        add(p, PAGE_CONTACT);
    }
    // 133: the notice shown when a volume is made.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_NOTICE, "Create New Volume Message", 1955, WIZARD_BACK_NEXT);
        p->text("The message a person sees when making a new volume (it may be left empty).");
        QLineEdit* notice = p->edit(IDC_NOTICE, 255);
        p->on_activate = [&s, notice] {
            notice->setText(QString::fromStdString(s.notice));
            notice->setEnabled(s.edit);
        };
        p->on_next = [&s, notice] {
            s.notice = stripped(notice);
            const bool from_brand_file = s.task == BRAND_TASK_EXISTING_GROUP && !s.brand_from_dll;
            if (!from_brand_file) return int(PAGE_OUTPUT_FILE);
            return s.device ? int(PAGE_STORE_ON_CARD) : next_page_after_task(s);
        };
        add(p, PAGE_NOTICE);
    }
    // 135: the administrator password on the card too.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_STORE_ON_CARD, "Store Password on Smartcard", 1956, WIZARD_BACK_NEXT);
        auto* store = p->add(new QCheckBox("&Store the administrator password on the smartcard"), IDC_STORE_ON_CARD);
        QLabel* device = p->text("", IDC_DEVICE_NAME);
        p->warning("Anyone who holds the smartcard and its PIN can then recover the group's volumes.", IDC_WARNING);
        p->on_activate = [&s, store, device] {
            store->setChecked(s.card_option != 0);
            device->setText(s.device ? s.device->device_name() : "");
        };
        p->on_next = [&s, store] {
            s.card_option = store->isChecked() ? 1 : 0;
            return next_page_after_task(s);
        };
        add(p, PAGE_STORE_ON_CARD);
    }
    // 131: ready; the system's programs stop here.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_READY, "Ready to Brand Files", 0, WIZARD_BACK_NEXT);
        p->text("The wizard has what it needs. The Vellumark programs that are running have been stopped; "
                "they start again when the wizard ends.\n\nClick Next to brand the files.");
        p->on_activate = [&s, p] {
            if (p->shown_before()) return;
            s.stop_all_programs();
            s.programs_stopped = true;
        };
        p->on_next = [] { return int(PAGE_BRANDING); };
        add(p, PAGE_READY);
    }
    // 132, 148, 150: the final pages.
    for (const auto& [id, title, words] :
         {std::tuple{PAGE_BRANDED, "Branding Successful", "The installed Vellumark files now carry your brand."},
          std::tuple{PAGE_CARD_PASSWORD_DONE, "Smartcard Update Successful",
                     "The administrator password is now on the smartcard."},
          std::tuple{PAGE_RESET_CARD_DONE, "Smartcard Update Successful",
                     "The smartcard is now ready to reset passwords."}}) {
        auto* p = new C_LIVERY_PAGE(id, title, 0, WIZARD_FINISH);
        p->text(words);
        if (id != PAGE_BRANDED) p->warning("Keep the smartcard in a safe place.", IDC_WARNING);
        p->on_activate = [this, &s] {
            s.page_history_clear();
            s.answers_saved = true;
            cancel_becomes_close();
        };
        add(p, id);
    }
    // 141: the card tasks.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_CARD_OPTIONS, "Smartcard Options", 1958, WIZARD_BACK_NEXT);
        auto* password = p->add(new QRadioButton("Store the &administrator password on the smartcard"),
                                IDC_CARD_PASSWORD);
        auto* reset = p->add(new QRadioButton("Prepare a password-&reset card"), IDC_CARD_RESET);
        password->setChecked(true);
        p->on_activate = [&s, password, reset] {
            reset->setEnabled(s.device && (s.device->capabilities() & DEVCAP_PRIVATE_KEYS));
            if (!reset->isEnabled() && reset->isChecked()) password->setChecked(true);
        };
        p->on_next = [&s, password] {
            s.task = password->isChecked() ? BRAND_TASK_CARD_PASSWORD : BRAND_TASK_RESET_CARD;
            return int(PAGE_OPEN_BRAND);
        };
        add(p, PAGE_CARD_OPTIONS);
    }
    // 140: an existing brand, from a brand file or a library.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_OPEN_BRAND, "Open Existing Brand File", 1959, WIZARD_BACK_NEXT);
        p->text("The brand file (or a Vellumark library with a brand in it):");
        QLineEdit* file = p->edit(IDC_SOURCE_FILE, 260);
        auto* browse = p->add(new QPushButton("B&rowse..."), IDC_BROWSE);
        browse->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        p->text("Its administrator password:");
        QLineEdit* password = p->edit(IDC_ADMIN_PASSWORD, 255, true);
        // With a device, the password kept on it for the file's group fills the field.
        auto look_on_device = [&s, file, password] {
            if (!s.device) return;
            const std::string path = file->text().trimmed().toStdString();
            C_BRAND_FILE found;
            if (!is_file(path) || read_brand(found, path, nullptr) != BRAND_SUCCESS) return;
            std::string item;
            s.device->fill_password_item(nullptr, item, card_serial_text(found).c_str());
            password->setText(QString::fromStdString(item));
            if (!item.empty()) OPENSSL_cleanse(item.data(), item.size());
        };
        connect(file, &QLineEdit::textChanged, this, look_on_device);
        connect(browse, &QPushButton::clicked, this, [file] {
            std::string path;
            if (prompter().choose_file("Select existing Vellumark brand file:", k_brand_filter, k_brand_pattern,
                                       &path) == PROMPT_ENTERED)
                file->setText(QString::fromStdString(path));
        });
        p->on_activate = [&s, file, look_on_device] {
            file->setText(QString::fromStdString(s.source_brand_file));
            look_on_device();
        };
        p->on_next = [&s, file, password] {
            const std::string typed = stripped(password);
            const std::string path = stripped(file);
            if (path.empty()) return refuse(file, k_need_source_file);
            if (typed.empty()) return refuse(password, k_need_source_password);
            if (!is_file(path)) return refuse(file, k_source_missing);
            s.source_brand_file = path;
            s.brand_from_dll = false;
            const int read = read_brand(s.brand, path, &s.brand_from_dll);
            if (read != BRAND_SUCCESS) return refuse(file, brand_error_text(read));
            s.group_name = s.brand.group_name();
            s.notice = s.brand.notice();
            s.contact = s.brand.contact_info();
            if (!s.brand.verify_password(typed.c_str())) return refuse(password, k_wrong_source_password);
            s.admin_password = typed;
            switch (s.task) {
            case BRAND_TASK_EXISTING_GROUP: return int(s.brand_from_dll ? PAGE_GROUP_NAME : PAGE_UPDATE_SOURCE);
            case BRAND_TASK_CARD_PASSWORD: s.output_brand_file = s.source_brand_file; return int(PAGE_READY_CARD);
            default: return int(PAGE_ENTRY_NAME);
            }
        };
        add(p, PAGE_OPEN_BRAND);
    }
    // 142: no page leads here.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_NOT_IMPLEMENTED, "Not Implemented", 0, WIZARD_BACK);
        p->text("This choice is not available.");
        add(p, PAGE_NOT_IMPLEMENTED);
    }
    // 143: the brand file to write.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_OUTPUT_FILE, "Output File to Contain Brand", 1960, WIZARD_BACK_NEXT);
        p->text("The new brand file. Keep it, with its password, in a safe place: it is the only way to "
                "change the brand later.");
        QLineEdit* file = p->edit(IDC_OUTPUT_FILE, 260);
        auto* save_as = p->add(new QPushButton("&Save As..."), IDC_SAVE_AS);
        save_as->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        p->warning("Anyone with this file and its password can recover the group's volumes.", IDC_WARNING);
        connect(save_as, &QPushButton::clicked, this, [file] {
            std::string path;
            if (prompter().choose_save_file("Name of brand file to create:", k_brand_filter, k_brand_pattern,
                                            &path) != PROMPT_ENTERED)
                return;
            if (!ends_with_no_case(path, ".brand")) path += ".brand";
            file->setText(QString::fromStdString(path));
        });
        p->on_activate = [&s, file] {
            if (s.output_brand_file.empty()) {
                const bool from_brand_file = s.task == BRAND_TASK_EXISTING_GROUP && !s.brand_from_dll;
                s.output_brand_file = from_brand_file ? s.source_brand_file
                                                      : C_BRAND_WIZARD_SETTINGS::proposed_output_file(s.group_name);
            }
            file->setText(QString::fromStdString(s.output_brand_file));
        };
        p->on_next = [&s, file] {
            std::string path = stripped(file);
            if (path.empty()) return refuse(file, k_need_output_file);
            // A library is never overwritten by a brand file.
            if (is_file(path) && is_module_file(path)) return refuse(file, k_output_is_module);
            if (!ends_with_no_case(path, ".brand")) {
                path += ".brand";
                file->setText(QString::fromStdString(path));
            }
            if (is_file(path) && prompter().question_with_default(k_output_exists, k_caption, PROMPT_ICON::question,
                                                                  ANSWER_NO) != ANSWER_YES) {
                file->setFocus();
                return 0;
            }
            // The proposed folder (~/Vellumark) may not be there yet.
            if (!make_parent_folder(path)) return refuse(file, k_output_folder_failed);
            s.output_brand_file = path;
            return s.device ? int(PAGE_STORE_ON_CARD) : next_page_after_task(s);
        };
        add(p, PAGE_OUTPUT_FILE);
    }
    // 109, 106, 151: the ends of the road.
    for (const auto& [id, title, words] :
         {std::tuple{PAGE_NO_RIGHTS, "Administrator Rights Required",
                     "Branding changes the installed Vellumark files. Run the wizard as the administrator "
                     "(for example through sudo)."},
          std::tuple{PAGE_NOT_FOUND, "Vellumark Not Found",
                     "Vellumark is not installed completely on this computer. Install it, then run the "
                     "wizard again."},
          std::tuple{PAGE_CLOSE_VOLUMES, "Please Close Open Volumes",
                     "Volumes are open. Close every open volume, then run the wizard again."}}) {
        auto* p = new C_LIVERY_PAGE(id, title, 0, WIZARD_BACK);
        p->text(words);
        add(p, id);
    }
    // 144: keep the source brand or change it.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_UPDATE_SOURCE, "Update Source Brand File?", 1961, WIZARD_BACK_NEXT);
        auto* keep = p->add(new QRadioButton("&Use the brand as it is"), IDC_KEEP_BRAND);
        auto* change = p->add(new QRadioButton("&Allow changes to the group name, contact and message"),
                              IDC_CHANGE_BRAND);
        keep->setChecked(true);
        p->on_next = [&s, change] {
            s.edit = change->isChecked();
            return int(PAGE_GROUP_NAME);
        };
        add(p, PAGE_UPDATE_SOURCE);
    }
    // 145: the installed files carry another group's brand.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_CHANGE_GROUP, "Change Branding Group?", 1962, WIZARD_BACK_NEXT);
        QLabel* caption = p->warning("The installed Vellumark files already carry the brand of another group.",
                                     IDC_CHANGE_CAPTION);
        QFont bold = caption->font();
        bold.setBold(true);
        caption->setFont(bold);
        p->text("Volumes made from now on will belong to the new group; the administrator of the old group can "
                "no longer recover them.");
        auto* aware = p->add(new QCheckBox("I &understand that the existing brand will be changed"),
                             IDC_CHANGE_CONFIRMED);
        p->on_activate = [aware] { aware->setChecked(false); };
        p->on_next = [aware] {
            if (!aware->isChecked()) return refuse(aware, k_need_change_confirmed);
            return int(PAGE_READY);
        };
        add(p, PAGE_CHANGE_GROUP);
    }
    // 146: a new group.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_CONFIRM_NEW_GROUP, "Please Confirm New Group", 1963, WIZARD_BACK_NEXT);
        p->text("You are about to create a new branding group.");
        p->warning("Volumes made under a new group cannot be recovered with the password of an existing group.",
                   IDC_RED_NOTE);
        p->on_next = [] { return int(PAGE_GROUP_NAME); };
        add(p, PAGE_CONFIRM_NEW_GROUP);
    }
    // 147: ready to update the card.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_READY_CARD, "Ready to Update Smartcard", 0, WIZARD_BACK_NEXT);
        QLabel* group = p->text("", IDC_GROUP_NAME);
        QLabel* serial = p->text("", IDC_SERIAL);
        p->text("Insert the smartcard and click Next.");
        p->on_activate = [&s, p, group, serial] {
            group->setText(s.brand.is_loaded() ? s.brand.group_name() : QString::fromStdString(s.group_name));
            serial->setText(QString("Serial No. %1").arg(QString::fromStdString(card_serial_text(s.brand))));
            if (p->shown_before()) return;
            s.stop_all_programs();
            s.programs_stopped = true;
        };
        p->on_next = [&s] {
            s.card_option = 1;
            return int(PAGE_UPDATING_CARD);
        };
        add(p, PAGE_READY_CARD);
    }
    // 152: the card entry's name.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_ENTRY_NAME, "Smartcard Entry Name", 1965, WIZARD_BACK_NEXT);
        p->text("The name of the password-reset entry on the smartcard:");
        QLineEdit* entry = p->edit(IDC_ENTRY_NAME, 63);
        p->on_activate = [&s, entry] { entry->setText(QString::fromStdString(s.entry_name)); };
        p->on_next = [&s, entry] {
            const std::string text = stripped(entry);
            if (text.empty()) return refuse(entry, k_need_entry_name);
            s.entry_name = text;
            return int(PAGE_EXPIRATION);
        };
        add(p, PAGE_ENTRY_NAME);
    }
    // 153 and 155: the online account, asked on both pages the same way.
    auto online_page = [&](int id, const char* title, unsigned help, const char* offline_words, int offline_id,
                           const char* online_words, int online_id, int offline_next, int online_next) {
        auto* p = new C_LIVERY_PAGE(id, title, help, WIZARD_BACK_NEXT);
        auto* offline = p->add(new QRadioButton(offline_words), offline_id);
        auto* online = p->add(new QRadioButton(online_words), online_id);
        p->text("Account name:");
        QLineEdit* account = p->edit(IDC_ACCOUNT, 63);
        p->text("Password:");
        QLineEdit* password = p->edit(IDC_ONLINE_PASSWORD, 63, true);
        offline->setChecked(true);
        auto enable = [online, account, password] {
            account->setEnabled(online->isChecked());
            password->setEnabled(online->isChecked());
        };
        connect(online, &QRadioButton::toggled, this, enable);
        enable();
        p->on_activate = [&s, account, password] {
            account->setText(QString::fromStdString(s.online_account));
            password->setText(QString::fromStdString(s.online_password));
        };
        p->on_next = [&s, online, account, password, offline_next, online_next] {
            if (!online->isChecked()) {
                s.online_account.clear();
                wipe(s.online_password);
                wipe_field(password);
                return offline_next;
            }
            const std::string name = stripped(account);
            if (name.empty()) return refuse(account, k_need_account);
            const std::string typed = stripped(password);
            if (typed.empty()) return refuse(password, k_need_online_password);
            s.online_account = name;
            s.online_password = typed;
            return online_next;
        };
        add(p, id);
    };
    online_page(PAGE_EXPIRATION, "Smartcard Expiration", 1966, "The card &never expires", IDC_NEVER_EXPIRES,
                "&Controlled by my VellumarkAdmin account", IDC_ONLINE_EXPIRY, PAGE_READY_CARD,
                PAGE_ADMIN_CARD_INFO);
    online_page(PAGE_INTERNET_FEATURES, "Internet Administration Features", 1967,
                "Internet administration &disabled", IDC_ONLINE_OFF,
                "Internet administration &enabled (VellumarkAdmin account)", IDC_ONLINE_ON,
                PAGE_ADMIN_PASSWORD, PAGE_ADMIN_INFO);
    // 154 and 156: what the online service does.
    for (const auto& [id, words] :
         {std::pair{PAGE_ADMIN_CARD_INFO,
                    "VellumarkAdmin keeps the card's entry: when the account ends, the card stops resetting "
                    "passwords."},
          std::pair{PAGE_ADMIN_INFO,
                    "VellumarkAdmin registers the group, so that its administrator can reset the passwords of "
                    "the group's volumes over the internet."}}) {
        auto* p = new C_LIVERY_PAGE(id, "Using VellumarkAdmin", 0, WIZARD_BACK_NEXT);
        p->text(words);
        p->warning("The account and its password are checked with the service when the wizard goes to work.",
                   IDC_RED_NOTE);
        p->on_next = [&s] { return int(s.task == BRAND_TASK_NEW_GROUP ? PAGE_ADMIN_PASSWORD : PAGE_READY_CARD); };
        add(p, id);
    }
    // 157: the online service's account.
    {
        auto* p = new C_LIVERY_PAGE(PAGE_SERVICE_ACCOUNT, "Internet Administration Account", 1968, WIZARD_BACK_NEXT);
        QLabel* caption = p->text("VellumarkAdmin", IDC_SERVICE_CAPTION);
        QFont bold = caption->font();
        bold.setBold(true);
        caption->setFont(bold);
        caption->setStyleSheet("color: rgb(70,70,70); background: transparent;");
        p->text("With an account at the VellumarkAdmin online service, the group's administrator can reset "
                "passwords over the internet and control password-reset cards. Open the service's site to make "
                "an account, or click Next to go on without one.");
        auto* site = p->add(new QPushButton("&Visit VellumarkAdmin"), IDC_OPEN_ADDRESS);
        site->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(site, &QPushButton::clicked, this,
                [this] { open_address(machine_setting(k_service_site_setting, admin_service_url("/"))); });
        p->on_next = [] { return int(PAGE_TASK); };
        add(p, PAGE_SERVICE_ACCOUNT);
    }
    // 138 and 149: the job.
    for (const int id : {int(PAGE_BRANDING), int(PAGE_UPDATING_CARD)}) {
        auto* p = new C_BRANDING_PROGRESS_PAGE(id, this,
                                               [this](S_JOB_CONTEXT* context) {
                                                   context->settings = &settings_;
                                                   if (job) job(context);
                                               });
        add(p, id);
    }
    for (auto& [id, page] : pages_)
        if (auto* p = dynamic_cast<C_LIVERY_PAGE*>(page)) p->finish_layout();
}

C_LIVERY_WIZARD::~C_LIVERY_WIZARD() {
    // The progress pages join their workers as they go; the secrets typed stay nowhere.
    for (QLineEdit* field : findChildren<QLineEdit*>())
        if (field->echoMode() == QLineEdit::Password) wipe_field(field);
}

void C_LIVERY_WIZARD::add(QWidget* page, int id) {
    pages_[id] = page;
    stack_->addWidget(page);
}

QWidget* C_LIVERY_WIZARD::page(int id) const {
    const auto it = pages_.find(id);
    return it == pages_.end() ? nullptr : it->second;
}

C_BRANDING_PROGRESS_PAGE* C_LIVERY_WIZARD::progress_page(int id) const {
    return dynamic_cast<C_BRANDING_PROGRESS_PAGE*>(page(id));
}

void C_LIVERY_WIZARD::leave_current() {
    if (C_BRANDING_PROGRESS_PAGE* progress = progress_page(current_id_)) progress->kill_active();
}

void C_LIVERY_WIZARD::show_page(int id) {
    QWidget* to = page(id);
    if (!to) return;
    leave_current();
    current_id_ = id;
    stack_->setCurrentWidget(to);
    if (auto* p = dynamic_cast<C_LIVERY_PAGE*>(to)) {
        set_wizard_buttons(p->buttons());
        p->activate();
    } else if (C_BRANDING_PROGRESS_PAGE* progress = progress_page(id)) {
        progress->set_active();
    }
}

void C_LIVERY_WIZARD::set_wizard_buttons(int buttons) {
    back_->setEnabled(buttons & WIZARD_BACK);
    const bool finish = buttons & WIZARD_FINISH;
    next_->setVisible(!finish);
    finish_->setVisible(finish);
    next_->setEnabled(buttons & WIZARD_NEXT);
    finish_->setEnabled(finish);
    (finish ? finish_ : next_)->setDefault(true);
}

void C_LIVERY_WIZARD::cancel_becomes_close() { cancel_->setText("Close"); }

void C_LIVERY_WIZARD::push_page(int page_id) { show_page(settings_.page_history_push(page_id)); }

void C_LIVERY_WIZARD::previous_page() {
    const int to = settings_.page_history_pop();
    if (to > 0) show_page(to);
}

void C_LIVERY_WIZARD::end_wizard() { done(0); }

void C_LIVERY_WIZARD::next() {
    if (!next_->isVisible() || !next_->isEnabled()) return;
    auto* p = dynamic_cast<C_LIVERY_PAGE*>(page(current_id_));
    if (!p || !p->on_next) return;
    const int to = p->on_next();
    if (to > 0) push_page(to);
}

void C_LIVERY_WIZARD::back() {
    if (!back_->isEnabled()) return;
    if (C_BRANDING_PROGRESS_PAGE* progress = progress_page(current_id_)) {
        progress->back();
        return;
    }
    previous_page();
}

void C_LIVERY_WIZARD::cancel() {
    if (C_BRANDING_PROGRESS_PAGE* progress = progress_page(current_id_))
        if (!progress->query_cancel()) return;
    leave_current();
    QDialog::reject();
}

void C_LIVERY_WIZARD::reject() { cancel(); }

void C_LIVERY_WIZARD::finish() {
    if (!finish_->isVisible() || !finish_->isEnabled()) return;
    leave_current();
    accept();
}

void C_LIVERY_WIZARD::help() {
    help_used_ = true;
    auto* p = dynamic_cast<C_LIVERY_PAGE*>(page(current_id_));
    const unsigned topic = p ? p->help() : 0;
    if (help_viewer) {
        help_viewer(topic);
        return;
    }
    const std::string file = program_directory() + "/VELLUMARK.CHM";
    ShowHelp(nullptr, file.c_str(), topic ? 1 : 0, topic);
}

void C_LIVERY_WIZARD::open_address(const std::string& address) {
    if (address.empty() || browser(address) != 0) prompter().message(k_browser_error_text, k_caption, PROMPT_ICON::warning);
}

void C_LIVERY_WIZARD::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (placed_) return;
    placed_ = true;
    if (e_app_env) setWindowIcon(e_app_env->icon);
    place_on_screen_third(this);
}

int C_LIVERY_WIZARD::run() {
    show_page(PAGE_WELCOME);
    return exec() == QDialog::Accepted ? 1 : 0;
}

int run_branding_wizard(C_BRAND_WIZARD_SETTINGS& settings, bool* help_used) {
    std::unique_ptr<C_LIVERY_WIZARD> wizard;
    try {
        wizard = std::make_unique<C_LIVERY_WIZARD>(settings);
    } catch (const std::exception&) {
        prompter().message("Error creating wizard.", k_caption, PROMPT_ICON::warning);
        return -1;
    }
    const int finished = wizard->run();
    if (help_used) *help_used = wizard->help_used();
    return finished;
}
