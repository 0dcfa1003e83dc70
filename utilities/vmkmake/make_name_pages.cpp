// The wizard's first pages: the welcome (with the advanced choice) and the volume's
// folder, file name and description.
#include "utilities/vmkmake/make_page.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstring>
#include <filesystem>

#include "engine/brand/volume_brand.h"
#include "engine/keys/random_pool.h"
#include "engine/prompts/prompter.h"
#include "platform/files/os_files.h"
#include "utilities/vmkmake/make_step.h"

namespace make_wizard_pages {

namespace {

// The choice made here reaches the options only in validatePage(), when the page is left with
// Next.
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
        // The timer is a child of the page, so it keeps feeding the pool while later pages are
        // shown and ends when the page is destroyed. The cast keeps the low 32 bits of the
        // millisecond count, the part that changes.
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

// The boxes are filled in the constructor and not in initializePage(), so text typed here survives
// going back and forth. The inherited initializePage() still presses Next on a /go run.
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
        // Completeness depends on the file name alone, so the wizard must ask isComplete() again
        // after each change to it; without this connection Next would keep a stale state.
        connect(name_, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
        connect(browse, &QPushButton::clicked, this, [this] {
            const QString folder = QFileDialog::getExistingDirectory(this, "Folder", folder_->text());
            // A cancelled dialog returns an empty string, and the folder already in the box is
            // kept.
            if (!folder.isEmpty()) folder_->setText(folder);
        });

        // The folder has to be filled in first, because free_volume_name() below looks in the
        // folder shown in this box and relies on the trailing '/' that starting_folder() supplies.
        folder_->setText(QString::fromStdString(starting_folder(options())));
        std::string name;
        if (options().has_volume()) {
            name = std::filesystem::path(*options().volume_file).filename().string();
            const size_t ext = std::strlen(VOLUME_EXTENSION);
            // The extension is removed in any case because validatePage() appends it again.
            // "Work.VMKV" shows as "Work" and is saved as "Work.vmkv", while "Work.bak" is left
            // whole and becomes "Work.bak.vmkv".
            if (name.size() >= ext && QString::fromStdString(name.substr(name.size() - ext))
                                              .compare(VOLUME_EXTENSION, Qt::CaseInsensitive) == 0)
                name.resize(name.size() - ext);
        } else {
            // When all the candidate names are taken this is empty: the page is then incomplete,
            // Next stays disabled, and a /go run stops here for the user to type a name.
            name = free_volume_name(folder_->text().toStdString());
        }
        name_->setText(QString::fromStdString(name));
        description_->setText(QString::fromStdString(volume().description()));
    }
    bool isComplete() const override { return !name_->text().isEmpty(); }
    bool validatePage() override {
        // Stored before the file check, so the description is kept in the volume even when the
        // name is refused.
        volume().description(description_->text().toUtf8().constData());
        std::string folder = folder_->text().toStdString();
        // A typed folder may lack the final slash: "/data" becomes "/data/", and an empty box
        // means the root folder.
        if (folder.empty() || folder.back() != '/') folder += '/';
        const std::string path = folder + name_->text().toStdString() + VOLUME_EXTENSION;
        // An existing file is refused rather than overwritten. Returning false keeps the wizard on
        // this page, which the posted step in C_PAGE::initializePage() notices and answers by
        // clearing go.
        if (os_file_exists(path.c_str())) {
            prompter().message("File already exists.  Please type a different filename.", MAKE_CAPTION,
                               PROMPT_ICON::none);
            return false;
        }
        // From here on host_path() answers with this file instead of "/", so later size and file
        // system checks ask about the place the volume will really go.
        options().volume_file = path;
        return true;
    }
    int nextId() const override { return PAGE_SIZE; }

private:
    QLineEdit* folder_;
    QLineEdit* name_;
    QLineEdit* description_;
};

}  // namespace

// Both makers return a page without a parent; the caller owns it until a wizard takes it over.
C_PAGE* new_welcome_page(C_MAKE_WIZARD* wizard) { return new C_WELCOME_PAGE(wizard); }
C_PAGE* new_name_page(C_MAKE_WIZARD* wizard) { return new C_NAME_PAGE(wizard); }

}  // namespace make_wizard_pages
