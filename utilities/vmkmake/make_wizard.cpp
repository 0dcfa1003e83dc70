#include "utilities/vmkmake/make_wizard.h"

#include <openssl/crypto.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QRegularExpressionValidator>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWizard>
#include <cstring>
#include <filesystem>

#include "engine/keys/encryption_types.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/keys/random_pool.h"
#include "engine/devices/security_device.h"
#include "engine/common/settings.h"
#include "engine/common/stamp.h"
#include "engine/brand/volume_brand.h"
#include "platform/desktop/browser.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/processes/runtime_dir.h"
#include "ui/common_ui.h"
#include "utilities/vmkmake/make_size.h"
#include "utilities/vmkmake/make_step.h"

int strength_bars(int strength) { return std::clamp(strength, 0, 4) + 1; }

namespace {

template <class T>
T* make_control(QWidget* parent, int id) {
    T* widget = new T(parent);
    widget->setObjectName(QString::number(id));
    return widget;
}

QLabel* make_label(QWidget* parent, int id, const QString& text = {}) {
    QLabel* label = make_control<QLabel>(parent, id);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

// Every mouse movement over the wizard seeds the random pool.
class C_ENTROPY_FILTER : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseMove) {
            const QPoint p = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
            submit_random_data((static_cast<uint32_t>(p.y() & 0xFFFF) << 16) | static_cast<uint32_t>(p.x() & 0xFFFF));
        }
        return QObject::eventFilter(watched, event);
    }
};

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

C_PAGE::C_PAGE(C_MAKE_WIZARD* wizard, int id, const char* title) : wizard_(wizard) {
    setObjectName(QString::number(id));
    setTitle(title);
    layout_ = new QVBoxLayout(this);
}

S_MAKE_OPTIONS& C_PAGE::options() const { return wizard_->options(); }

// With go every page presses Next as soon as it shows; a page that refuses clears go.
void C_PAGE::initializePage() {
    if (!options().go) return;
    QTimer::singleShot(0, wizard_, [w = wizard_, id = wizard_->currentId()] {
        if (w->currentId() != id) return;
        if (id == PAGE_CREATE) return;  // the Create page presses its own button
        if (w->currentPage()->isComplete()) w->next();
        if (w->currentId() == id) w->options().go = 0;
    });
}

class C_WELCOME_PAGE : public C_PAGE {
public:
    explicit C_WELCOME_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_WELCOME, "Welcome") {
        layout_->addWidget(make_label(this, 0,
                                      "This wizard creates a new Vellumark volume: one file that holds an encrypted "
                                      "drive for your files."));
        advanced_ = make_control<QCheckBox>(this, IDC_ADVANCED);
        advanced_->setText("Show advanced configuration options.");
        advanced_->setChecked(options().advanced != 0);
        layout_->addWidget(advanced_);
        if (library_brand().loaded()) {
            QLabel* branded = make_label(this, IDC_BRANDED, "Administrative features for this volume are enabled.");
            branded->setStyleSheet("color: red");
            layout_->addWidget(branded);
        }
        layout_->addStretch();
        // The first page adds the clock to the pool once a second.
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, [] { submit_random_data(static_cast<uint32_t>(QDateTime::currentMSecsSinceEpoch())); });
        timer->start(1000);
    }
    bool validatePage() override {
        options().advanced = advanced_->isChecked() ? 1 : 0;
        return true;
    }
    int nextId() const override { return PAGE_NAME; }

private:
    QCheckBox* advanced_;
};

class C_NAME_PAGE : public C_PAGE {
public:
    explicit C_NAME_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_NAME, "Volume name") {
        auto* form = new QFormLayout;
        auto* row = new QHBoxLayout;
        folder_ = make_control<QLineEdit>(this, IDC_FOLDER);
        auto* browse = make_control<QPushButton>(this, IDC_BROWSE);
        browse->setText("Browse...");
        row->addWidget(folder_);
        row->addWidget(browse);
        form->addRow("Folder:", row);
        auto* name_row = new QHBoxLayout;
        name_ = make_control<QLineEdit>(this, IDC_FILE_NAME);
        name_->setMaxLength(static_cast<int>(VOLUME_NAME_MAX));
        name_row->addWidget(name_);
        name_row->addWidget(make_label(this, IDC_EXTENSION, VOLUME_EXTENSION));
        form->addRow("File name:", name_row);
        description_ = make_control<QLineEdit>(this, IDC_DESCRIPTION);
        description_->setMaxLength(static_cast<int>(NEWVOL_DESCRIPTION_MAX));
        form->addRow("Description:", description_);
        layout_->addLayout(form);
        layout_->addStretch();
        connect(name_, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
        connect(browse, &QPushButton::clicked, this, [this] {
            const QString folder = QFileDialog::getExistingDirectory(this, "Folder", folder_->text());
            if (!folder.isEmpty()) folder_->setText(folder);
        });

        folder_->setText(QString::fromStdString(starting_folder(options())));
        std::string name;
        if (options().has_volume()) {
            name = std::filesystem::path(*options().volume_file).filename().string();
            const size_t ext = std::strlen(VOLUME_EXTENSION);
            if (name.size() >= ext && QString::fromStdString(name.substr(name.size() - ext))
                                              .compare(VOLUME_EXTENSION, Qt::CaseInsensitive) == 0)
                name.resize(name.size() - ext);
        } else {
            name = free_volume_name(folder_->text().toStdString());
        }
        name_->setText(QString::fromStdString(name));
        description_->setText(QString::fromStdString(volume().description()));
    }
    bool isComplete() const override { return !name_->text().isEmpty(); }
    bool validatePage() override {
        volume().description(description_->text().toUtf8().constData());
        std::string folder = folder_->text().toStdString();
        if (folder.empty() || folder.back() != '/') folder += '/';
        const std::string path = folder + name_->text().toStdString() + VOLUME_EXTENSION;
        if (os_file_exists(path.c_str())) {
            prompter().message("File already exists.  Please type a different filename.", MAKE_CAPTION,
                               PROMPT_ICON::none);
            return false;
        }
        options().volume_file = path;
        return true;
    }
    int nextId() const override { return PAGE_SIZE; }

private:
    QLineEdit* folder_;
    QLineEdit* name_;
    QLineEdit* description_;
};

// NTFS is formatted through a mounted drive: offered only while the driver's first unit
// answers.
bool ntfs_offered() {
    std::string dir;
    if (runtime_dir(&dir) != 0) return false;
    return std::filesystem::exists(dir + "/dev/Brennock0");
}

class C_SIZE_PAGE : public C_PAGE {
public:
    explicit C_SIZE_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_SIZE, "Volume size") {
        auto* form = new QFormLayout;
        auto* row = new QHBoxLayout;
        size_ = make_control<QLineEdit>(this, IDC_SIZE);
        size_->setMaxLength(10);
        size_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), size_));
        unit_ = make_control<QComboBox>(this, IDC_UNIT);
        unit_->addItems({"Kilobytes", "Megabytes", "Gigabytes"});
        unit_->setCurrentIndex(UNIT_MB);
        row->addWidget(size_);
        row->addWidget(unit_);
        form->addRow("Size:", row);
        range_ = make_control<QComboBox>(this, IDC_RANGE);
        form->addRow("Resizable:", range_);
        filesystem_ = make_control<QComboBox>(this, IDC_FILESYSTEM);
        filesystem_label_ = new QLabel("File system:", this);
        form->addRow(filesystem_label_, filesystem_);
        preinit_ = make_control<QCheckBox>(this, IDC_PREINIT);
        preinit_->setText("Preinitialize volume with random data.");
        form->addRow(preinit_);
        free_ = make_label(this, IDC_FREE_SPACE);
        form->addRow("Free space:", free_);
        estimate_ = make_label(this, IDC_ESTIMATE);
        form->addRow(estimate_);
        message_ = make_label(this, IDC_SIZE_MESSAGE);
        form->addRow(message_);
        layout_->addLayout(form);
        layout_->addStretch();

        connect(size_, &QLineEdit::textChanged, this, [this] { evaluate(); });
        connect(unit_, &QComboBox::currentIndexChanged, this, [this] { evaluate(); });
        connect(range_, &QComboBox::activated, this, [this] {
            range_picked_ = true;
            take_range();
            if (volume().expandable) follow_from_ = volume().expand_limit();
            evaluate();
        });
        connect(filesystem_, &QComboBox::activated, this, [this] {
            volume().filesystem(filesystem_->currentData().toInt(), host());
            fill_ranges();
            evaluate();
        });
        follow_from_ = volume().expand_limit();
    }

    void initializePage() override {
        range_picked_ = false;
        filling_ = true;
        filesystem_->clear();
        const bool ntfs = ntfs_offered();
        for (int id = FS_AUTOMATIC; id <= FS_NONE; ++id) {
            if (id == FS_NTFS && !ntfs) continue;
            filesystem_->addItem(QString::fromStdString(C_NEWVOL_200::filesystem_name(id)), id);
        }
        int at = filesystem_->findData(volume().filesystem());
        if (at < 0) {
            at = 0;
            volume().filesystem(filesystem_->itemData(0).toInt(), host());
        }
        filesystem_->setCurrentIndex(at);
        filesystem_->setVisible(options().advanced != 0);
        filesystem_label_->setVisible(options().advanced != 0);

        if (options().size_kb && size_->text().isEmpty()) {
            uint64_t value = 0;
            int unit = UNIT_MB;
            units_for_size(options().size_kb, &value, &unit);
            size_->setText(QString::number(value));
            unit_->setCurrentIndex(unit);
        }
        preinit_->setChecked(!volume().quick);
        preinit_->setEnabled(true);
        if (os_is_dblspace_host_path(host())) {
            free_->setText("Unknown, host is compressed.");
            preinit_->setChecked(true);
            preinit_->setEnabled(false);
        } else {
            const uint64_t free_kb = os_get_free_space_kb(host());
            const uint64_t usable = free_kb > volume().header_kb ? free_kb - volume().header_kb : 0;
            char text[64];
            display_size_kb(text, sizeof text, static_cast<uint32_t>(std::min<uint64_t>(usable, 0xFFFFFFFFu)), 0);
            free_->setText(text);
            if (os_is_host_slow_write_path(host())) {
                preinit_->setChecked(true);
                preinit_->setEnabled(false);
                preinit_->setText("This drive requires preinitialization.");
            }
        }
        fill_ranges();
        filling_ = false;
        evaluate();
        C_PAGE::initializePage();
    }

    bool isComplete() const override { return verdict_ == VE_SUCCESS; }
    bool validatePage() override {
        if (verdict_ != VE_SUCCESS) {
            prompter().message("Size is not valid.  Please check minimum and maximum sizes.", MAKE_CAPTION,
                               PROMPT_ICON::none);
            return false;
        }
        options().size_kb = size_kb_;
        volume().quick = preinit_->isChecked() ? 0 : 1;
        return true;
    }
    int nextId() const override {
        if (!options().advanced) return PAGE_PASSWORD;
        return volume().expandable ? PAGE_AUTO_RESIZE : PAGE_ENCRYPTION;
    }

private:
    const char* host() const { return options().host_path(); }

    void fill_ranges() {
        const bool was = filling_;
        filling_ = true;
        range_->clear();
        const std::vector<S_SIZE_RANGE> ranges = size_ranges(volume(), host());
        for (const S_SIZE_RANGE& r : ranges) range_->addItem(QString::fromStdString(r.text), r.limit);
        range_->setEnabled(ranges.size() > 1);
        int at = 0;
        if (ranges.size() > 1 && volume().expandable) {
            const uint32_t min = volume().min_expand_limit(), max = volume().max_expand_limit(host());
            const uint32_t limit = std::clamp(volume().expand_limit(), min, max);
            at = range_->findData(static_cast<int>(limit));
            if (at < 0) at = 0;
        }
        range_->setCurrentIndex(at);
        filling_ = was;
        take_range();
        if (ranges.size() > 1)
            follow_from_ = std::clamp(follow_from_, volume().min_expand_limit(), volume().max_expand_limit(host()));
    }

    void show_limit(uint32_t limit) {
        const int at = range_->findData(static_cast<int>(limit));
        if (at > 0) {
            range_->setCurrentIndex(at);
            take_range();
        }
    }

    void take_range() {
        const int limit = range_->currentData().toInt();
        if (limit < 0) {
            volume().expandable = 0;
        } else {
            volume().expandable = 1;
            volume().expand_limit(static_cast<uint32_t>(limit));
        }
    }

    void evaluate() {
        if (filling_) return;
        const uint64_t value = size_->text().toULongLong();
        size_kb_ = size_from_units(value, unit_->currentIndex(), volume().minimum_size_kb(host()));
        if (volume().expandable && !range_picked_ && range_->count() > 1) {
            if (size_kb_ == 0) {
                // Nothing typed yet: the range shows how far this file system can grow a
                // volume, not the smallest range of all.
                show_limit(volume().max_expand_limit(host()));
            } else {
                follow_from_ = follow_size(volume(), follow_from_, size_kb_, host());
                show_limit(follow_from_);
            }
        }
        verdict_ = evaluate_size(volume(), size_kb_, host());
        message_->setText(QString::fromStdString(size_message(verdict_, size_kb_)));
        estimate_->setText(QString::fromStdString(size_estimate(size_kb_)));
        emit completeChanged();
    }

    QLineEdit* size_;
    QComboBox* unit_;
    QComboBox* range_;
    QComboBox* filesystem_;
    QLabel* filesystem_label_;
    QCheckBox* preinit_;
    QLabel* free_;
    QLabel* estimate_;
    QLabel* message_;
    uint64_t size_kb_ = 0;
    int verdict_ = VE_SIZE_MISSING;
    bool range_picked_ = false;
    bool filling_ = false;
    // The limit the range follows the size from: the last one followed or picked, never
    // the one shown while no size was typed.
    uint32_t follow_from_ = 0;
};

class C_AUTO_RESIZE_PAGE : public C_PAGE {
public:
    explicit C_AUTO_RESIZE_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_AUTO_RESIZE, "Automatic resizing") {
        auto* form = new QFormLayout;
        expand_ = make_control<QComboBox>(this, IDC_EXPAND_PERCENT);
        expand_->addItem("Never Expand", 0);
        for (int p = 50; p <= 95; p += 5) expand_->addItem(QString("%1 percent").arg(p), p);
        shrink_ = make_control<QComboBox>(this, IDC_SHRINK_PERCENT);
        shrink_->addItem("Never Shrink", 0);
        for (int p = 5; p <= 40; p += 5) shrink_->addItem(QString("%1 percent").arg(p), p);
        notify_ = make_control<QCheckBox>(this, IDC_SIZE_NOTIFY);
        notify_->setText("Prompt before changing size (recommended).");
        form->addRow("Expand when more than this full:", expand_);
        form->addRow("Shrink when less than this full:", shrink_);
        form->addRow(notify_);
        layout_->addLayout(form);
        layout_->addStretch();
    }
    void initializePage() override {
        expand_->setCurrentIndex(std::max(0, expand_->findData(volume().auto_expand_percent())));
        shrink_->setCurrentIndex(std::max(0, shrink_->findData(volume().auto_shrink_percent())));
        notify_->setChecked(volume().auto_size_notify != 0);
        C_PAGE::initializePage();
    }
    bool validatePage() override {
        volume().auto_expand_percent(static_cast<uint8_t>(expand_->currentData().toInt()));
        volume().auto_shrink_percent(static_cast<uint8_t>(shrink_->currentData().toInt()));
        volume().auto_size_notify = notify_->isChecked() ? 1 : 0;
        return true;
    }
    int nextId() const override { return PAGE_ENCRYPTION; }

private:
    QComboBox* expand_;
    QComboBox* shrink_;
    QCheckBox* notify_;
};

class C_ENCRYPTION_PAGE : public C_PAGE {
public:
    explicit C_ENCRYPTION_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_ENCRYPTION, "Encryption") {
        list_ = make_control<QListWidget>(this, IDC_ENCRYPTION_LIST);
        text_ = make_label(this, IDC_ENCRYPTION_TEXT);
        layout_->addWidget(list_);
        layout_->addWidget(text_);
        connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
            if (row < 0) return;
            const int type = list_->item(row)->data(Qt::UserRole).toInt();
            volume().encryption_type(static_cast<uint16_t>(type));
            text_->setText(QString::fromUtf8(encryption_descrip_for_dlg(type)));
            emit completeChanged();
        });
    }
    void initializePage() override {
        list_->clear();
        set_ini_section(true, nullptr, nullptr);
        const std::vector<int> types = offered_encryption_types();
        set_ini_section(false, nullptr, nullptr);
        const int chosen = volume().encryption_type();
        for (const int type : types) {
            auto* item = new QListWidgetItem(QString::fromUtf8(encryption_descrip(type)), list_);
            item->setData(Qt::UserRole, type);
            if (type == chosen) list_->setCurrentItem(item);
        }
        C_PAGE::initializePage();
    }
    bool isComplete() const override { return list_->currentRow() >= 0; }
    int nextId() const override { return PAGE_POLICY; }

private:
    QListWidget* list_;
    QLabel* text_;
};

class C_POLICY_PAGE : public C_PAGE {
public:
    explicit C_POLICY_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_POLICY, "Password policy") {
        auto* form = new QFormLayout;
        min_ = make_control<QLineEdit>(this, IDC_MIN_LENGTH);
        max_ = make_control<QLineEdit>(this, IDC_MAX_LENGTH);
        for (QLineEdit* e : {min_, max_}) e->setMaxLength(3);
        expires_ = make_control<QCheckBox>(this, IDC_EXPIRES);
        expires_->setText("Enforce Password Expiration");
        days_ = make_control<QLineEdit>(this, IDC_CHANGE_DAYS);
        grace_ = make_control<QLineEdit>(this, IDC_GRACE_DAYS);
        for (QLineEdit* e : {days_, grace_}) e->setMaxLength(8);
        form->addRow("Minimum length:", min_);
        form->addRow("Maximum length:", max_);
        form->addRow(expires_);
        form->addRow("Change every (days):", days_);
        form->addRow("Grace days:", grace_);
        layout_->addLayout(form);
        layout_->addStretch();
        connect(expires_, &QCheckBox::toggled, this, [this](bool on) {
            days_->setEnabled(on);
            grace_->setEnabled(on);
        });
    }
    void initializePage() override {
        min_->setText(QString::number(volume().min_length));
        max_->setText(QString::number(volume().max_length));
        // Lengths set by an administrator's command line stay as they were set.
        const bool defaults = volume().min_length == 1 && volume().max_length == 255;
        min_->setEnabled(defaults);
        max_->setEnabled(defaults);
        expires_->setChecked(volume().expires != 0);
        days_->setText(QString::number(volume().change_days));
        grace_->setText(QString::number(volume().grace_days));
        days_->setEnabled(volume().expires != 0);
        grace_->setEnabled(volume().expires != 0);
        C_PAGE::initializePage();
    }
    bool validatePage() override {
        auto length = [](QLineEdit* e) {
            const int v = e->text().toInt();
            return static_cast<uint16_t>(v <= 0 ? 1 : std::min(v, 255));
        };
        volume().min_length = length(min_);
        volume().max_length = length(max_);
        volume().expires = expires_->isChecked() ? 1 : 0;
        volume().change_days = static_cast<uint16_t>(std::clamp(days_->text().toInt(), 0, 0xFFFF));
        volume().grace_days = static_cast<uint16_t>(std::clamp(grace_->text().toInt(), 0, 0xFFFF));
        return true;
    }
    int nextId() const override { return PAGE_PASSWORD; }

private:
    QLineEdit* min_;
    QLineEdit* max_;
    QCheckBox* expires_;
    QLineEdit* days_;
    QLineEdit* grace_;
};

// The strength picture: one to five bars, red to green.
class C_STRENGTH : public QLabel {
public:
    explicit C_STRENGTH(QWidget* parent) : QLabel(parent) {
        setObjectName(QString::number(IDC_STRENGTH));
        setMinimumSize(110, 14);
        set_strength(0);
    }
    void set_strength(int strength) {
        strength_ = std::clamp(strength, 0, 4);
        setProperty("strength", strength_);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        static const QColor k_colours[] = {Qt::red, QColor(255, 128, 0), Qt::yellow, QColor(128, 200, 0),
                                           Qt::darkGreen};
        constexpr int k_cells = 5, k_gap = 2;
        QPainter p(this);
        p.setPen(Qt::gray);
        // A drawn outline covers one pixel more than its rectangle: each cell's outline ends
        // on the last pixel of its share, and the last share ends on the widget's last pixel.
        const int room = width() - k_gap * (k_cells - 1);
        for (int i = 0; i < k_cells; ++i) {
            const int left = i * room / k_cells + i * k_gap;
            const int right = (i + 1) * room / k_cells + i * k_gap - 1;
            p.setBrush(i < strength_bars(strength_) ? k_colours[strength_] : palette().window().color());
            p.drawRect(QRect(QPoint(left, 0), QPoint(right - 1, height() - 2)));
        }
    }

private:
    int strength_ = 0;
};

// The typed password as UTF-8, wiped when it goes.
struct C_TYPED {
    explicit C_TYPED(const QLineEdit* box) : bytes(box->text().toUtf8()) {}
    ~C_TYPED() {
        if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
    QByteArray bytes;
};

class C_PASSWORD_PAGE : public C_PAGE {
public:
    explicit C_PASSWORD_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_PASSWORD, "Password") {
        auto* form = new QFormLayout;
        password_ = make_control<QLineEdit>(this, IDC_PASSWORD);
        retype_ = make_control<QLineEdit>(this, IDC_RETYPE);
        for (QLineEdit* e : {password_, retype_}) {
            e->setEchoMode(QLineEdit::Password);
            connect(e, &QLineEdit::textChanged, this, [this] { changed(); });
        }
        strength_ = new C_STRENGTH(this);
        minimum_ = make_label(this, IDC_MINIMUM_TEXT);
        form->addRow("Password:", password_);
        form->addRow("Retype:", retype_);
        form->addRow("Strength:", strength_);
        form->addRow(minimum_);
        layout_->addLayout(form);
        layout_->addStretch();
    }
    void initializePage() override {
        const int max = std::max<int>(1, volume().max_length);
        password_->setMaxLength(max);
        retype_->setMaxLength(max);
        minimum_->setText(QString("Minimum %1 characters.").arg(volume().min_length));
        if (options().password && password_->text().isEmpty()) {
            password_->setText(QString::fromStdString(*options().password));
            retype_->setText(password_->text());
        }
        changed();
        C_PAGE::initializePage();
    }
    bool isComplete() const override {
        const C_TYPED typed(password_);
        const auto length = static_cast<size_t>(typed.bytes.size());
        return length >= volume().min_length && length <= volume().max_length && password_->text() == retype_->text();
    }
    bool validatePage() override {
        const C_TYPED typed(password_);
        if (!ValidateAgainstPasswordProfile(typed.bytes.constData())) {
            prompter().message(GetPasswordProfileHelpString(), "Vellumark", PROMPT_ICON::none);
            return false;
        }
        options().set_password(typed.bytes.constData());
        return true;
    }
    int nextId() const override { return options().device ? PAGE_SMART_CARD : PAGE_CREATE; }

private:
    void changed() {
        const C_TYPED typed(password_);
        strength_->set_strength(PasswordStrengthChecker(typed.bytes.constData(), 0));
        emit completeChanged();
    }

    QLineEdit* password_;
    QLineEdit* retype_;
    C_STRENGTH* strength_;
    QLabel* minimum_;
};

class C_SMART_CARD_PAGE : public C_PAGE {
public:
    explicit C_SMART_CARD_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_SMART_CARD, "Smart card") {
        store_ = make_control<QCheckBox>(this, IDC_STORE_ON_DEVICE);
        store_->setText("Store password on smartcard or security device.");
        device_ = make_label(this, IDC_DEVICE_NAME);
        layout_->addWidget(store_);
        layout_->addWidget(device_);
        layout_->addStretch();
    }
    void initializePage() override {
        store_->setChecked(options().store_on_device != 0);
        device_->setText(options().device ? QString::fromUtf8(options().device->device_name()) : QString());
        C_PAGE::initializePage();
    }
    bool validatePage() override {
        options().store_on_device = store_->isChecked() ? 1 : 0;
        return true;
    }
    int nextId() const override { return PAGE_CREATE; }

private:
    QCheckBox* store_;
    QLabel* device_;
};

int wizard_progress(uintptr_t context, int percent, int code);

class C_CREATE_PAGE : public C_PAGE {
public:
    explicit C_CREATE_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_CREATE, "Create the volume") {
        summary_ = make_label(this, IDC_SUMMARY);
        summary_->setTextFormat(Qt::PlainText);  // the description is the user's own text
        shortcut_ = make_control<QCheckBox>(this, IDC_SHORTCUT);
        shortcut_->setText("Create a desktop shortcut to open this volume.");
        progress_ = make_control<QProgressBar>(this, IDC_PROGRESS);
        progress_->setRange(0, 100);
        progress_->setValue(0);
        progress_text_ = make_label(this, IDC_PROGRESS_TEXT);
        create_ = make_control<QPushButton>(this, IDC_CREATE);
        create_->setText("Create Volume");
        created_ = make_label(this, IDC_CREATED, "Volume created successfully.");
        created_->hide();
        layout_->addWidget(summary_);
        layout_->addWidget(shortcut_);
        layout_->addWidget(progress_);
        layout_->addWidget(progress_text_);
        layout_->addWidget(create_);
        layout_->addWidget(created_);
        layout_->addStretch();
        connect(create_, &QPushButton::clicked, this, [this] { create(); });
    }
    void initializePage() override {
        char size[64];
        display_size_kb(size, sizeof size, static_cast<uint32_t>(std::min<uint64_t>(options().size_kb, 0xFFFFFFFFu)), 1);
        summary_->setText(QString("Description: %1\nFile: %2\nSize: %3")
                              .arg(QString::fromStdString(volume().description()),
                                   QString::fromStdString(options().volume_file.value_or("")), QString(size)));
        shortcut_->setChecked(options().shortcut != 0);
        if (options().go) QTimer::singleShot(0, this, [this] { create(); });
    }
    bool isComplete() const override { return done_; }
    bool validatePage() override {
        options().shortcut = shortcut_->isChecked() ? 1 : 0;
        if (options().shortcut) make_shortcut();
        return true;
    }
    int nextId() const override { return -1; }

    void report(int percent, int code) {
        progress_->setValue(std::clamp(percent, 0, 100));
        progress_text_->setText(QString::fromStdString(progress_text(code)));
        if (code == 0xFFF0) wizard_->button(QWizard::CancelButton)->setEnabled(false);
        if (code == 0xFFFE) wizard_->button(QWizard::CancelButton)->setEnabled(true);
        QCoreApplication::processEvents();
    }
    bool cancel_asked() const { return wizard_->cancel_asked; }

private:
    void create() {
        if (done_ || wizard_->creating) return;
        create_->setEnabled(false);
        wizard_->button(QWizard::FinishButton)->setEnabled(false);
        wizard_->button(QWizard::BackButton)->setEnabled(false);
        volume().progress = wizard_progress;
        volume().context = reinterpret_cast<uintptr_t>(this);
        wizard_->creating = true;
        wizard_->cancel_asked = false;
        const VOLUME_ERROR result = run_create_step(options());
        wizard_->creating = false;
        volume().progress = nullptr;
        options().result = result;
        if (options().stopped_by_signal) {
            // Asked to stop: the wizard ends with what the creation answered.
            QTimer::singleShot(0, wizard_, [w = wizard_] { w->reject(); });
            return;
        }
        wizard_->button(QWizard::BackButton)->setEnabled(true);
        if (result != VE_SUCCESS) {
            options().go = 0;
            create_->setEnabled(true);
            progress_->setValue(0);
            progress_text_->clear();
            return;
        }
        done_ = true;
        create_->hide();
        created_->show();
        // The volume exists: there is nothing to go back to or cancel, only Finish (which
        // still makes the shortcut).
        wizard_->setButtonLayout({QWizard::HelpButton, QWizard::Stretch, QWizard::CustomButton1,
                                  QWizard::FinishButton});
        wizard_->setButtonText(QWizard::FinishButton, "Finish");
        emit completeChanged();
        if (options().store_on_device && options().device) store_on_device();
        if (options().finish) QTimer::singleShot(0, wizard_, [w = wizard_] { w->button(QWizard::FinishButton)->click(); });
    }

    void store_on_device() {
        const int stored = options().device->store_volume_password(
            wizard_, volume().serial, options().password ? options().password->c_str() : "",
            volume().description().c_str(), options().volume_file->c_str());
        if (stored)
            prompter().message("Your smartcard has been updated to include this volume.", MAKE_CAPTION,
                               PROMPT_ICON::none);
        else
            prompter().message("Smartcard has not been updated.", MAKE_CAPTION, PROMPT_ICON::warning);
    }

    void make_shortcut() {
        const std::string& file = options().volume_file.value();
        std::string name = volume().description();
        if (name.size() < 2) {
            name = std::filesystem::path(file).filename().string();
            const size_t ext = std::strlen(VOLUME_EXTENSION);
            if (name.size() > ext) name.resize(name.size() - ext);
        }
        const std::string folder = program_directory();
        const std::string arguments = "/map=\"" + file + "\" /go";
        create_desktop_shortcut(name.c_str(), (folder + "/vmkopen").c_str(), folder.c_str(), arguments.c_str());
    }

    QLabel* summary_;
    QCheckBox* shortcut_;
    QProgressBar* progress_;
    QLabel* progress_text_;
    QPushButton* create_;
    QLabel* created_;
    bool done_ = false;
};

int wizard_progress(uintptr_t context, int percent, int code) {
    auto* page = reinterpret_cast<C_CREATE_PAGE*>(context);
    page->report(percent, code);
    return page->cancel_asked() ? 0 : 1;
}

}  // namespace

unsigned help_topic(int page) {
    switch (page) {
    case PAGE_WELCOME: return 1500;
    case PAGE_NAME: return 1502;
    case PAGE_SIZE: return 1503;
    case PAGE_AUTO_RESIZE: return 1510;
    case PAGE_ENCRYPTION: return 1504;
    case PAGE_POLICY: return 1521;
    case PAGE_PASSWORD: return 1506;
    case PAGE_SMART_CARD: return 1520;
    case PAGE_CREATE: return 1508;
    default: return 0;
    }
}

std::unique_ptr<QWizard> make_wizard(S_MAKE_OPTIONS& options, unsigned long /*window*/) {
    auto wizard = std::make_unique<C_MAKE_WIZARD>(options);
    wizard->setObjectName("vmkmake");
    wizard->setWindowTitle(MAKE_CAPTION);
    wizard->setPage(PAGE_WELCOME, new C_WELCOME_PAGE(wizard.get()));
    wizard->setPage(PAGE_NAME, new C_NAME_PAGE(wizard.get()));
    wizard->setPage(PAGE_SIZE, new C_SIZE_PAGE(wizard.get()));
    wizard->setPage(PAGE_AUTO_RESIZE, new C_AUTO_RESIZE_PAGE(wizard.get()));
    wizard->setPage(PAGE_ENCRYPTION, new C_ENCRYPTION_PAGE(wizard.get()));
    wizard->setPage(PAGE_POLICY, new C_POLICY_PAGE(wizard.get()));
    wizard->setPage(PAGE_PASSWORD, new C_PASSWORD_PAGE(wizard.get()));
    wizard->setPage(PAGE_SMART_CARD, new C_SMART_CARD_PAGE(wizard.get()));
    wizard->setPage(PAGE_CREATE, new C_CREATE_PAGE(wizard.get()));
    wizard->setStartId(PAGE_WELCOME);
    set_wizard_frame(wizard.get(), "VELLUMARK.CHM", help_topic);
    wizard->resize(560, 420);
    return wizard;
}

VOLUME_ERROR run_make_wizard(S_MAKE_OPTIONS& options, unsigned long window) {
    options.result = VE_CANCELLED;
    C_ENTROPY_FILTER entropy;
    qApp->installEventFilter(&entropy);
    {
        std::unique_ptr<QWizard> wizard = make_wizard(options, window);
        place_at_third(wizard.get());
        wizard->exec();
    }
    qApp->removeEventFilter(&entropy);
    return static_cast<VOLUME_ERROR>(options.result);
}
