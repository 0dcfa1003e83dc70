// The size pages: the volume's size, file system and preparation, checked against the
// free room of its folder, and the automatic resize limits.
#include "utilities/vmkmake/make_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include <algorithm>
#include <filesystem>

#include "engine/common/stamp.h"
#include "engine/prompts/prompter.h"
#include "platform/files/file_names.h"
#include "platform/files/os_files.h"
#include "platform/processes/runtime_dir.h"
#include "utilities/vmkmake/make_size.h"

namespace make_wizard_pages {

namespace {

// NTFS is formatted through a mounted drive: offered only while the driver's first unit
// answers.
bool ntfs_offered() {
    std::string dir;
    // A failure to find the runtime directory counts as no NTFS. Otherwise only the existence of
    // the entry is tested; nothing is opened.
    if (runtime_dir(&dir) != 0) return false;
    return std::filesystem::exists(dir + "/dev/Brennock0");
}

// Every change ends in evaluate(), which computes the size, moves the range along with it and sets
// the verdict that isComplete reads. File system and range go into the volume at once, because the
// limits and minimum sizes are asked of the volume itself. The size and the quick flag wait for
// validatePage.
class C_SIZE_PAGE : public C_PAGE {
public:
    explicit C_SIZE_PAGE(C_MAKE_WIZARD* w) : C_PAGE(w, PAGE_SIZE, "Volume size") {
        auto* form = new QFormLayout;
        auto* row = new QHBoxLayout;
        size_ = make_control<QLineEdit>(this, IDC_SIZE);
        // Ten digits cannot overflow the 64-bit conversion in evaluate(), and they stay below the
        // cap in size_from_units.
        size_->setMaxLength(10);
        size_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), size_));
        unit_ = make_control<QComboBox>(this, IDC_UNIT);
        // The order matters: the index goes to size_from_units as the unit, where 0, 1 and 2 shift
        // by 0, 10 and 20 bits.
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
        // The activated signal fires only for the user's own choice. With currentIndexChanged, the
        // index set by show_limit would count as a pick and stop the range from following the
        // size.
        connect(range_, &QComboBox::activated, this, [this] {
            range_picked_ = true;
            take_range();
            // Picking "Not expandable" leaves the starting point alone, so following can later
            // resume from the last real limit.
            if (volume().expandable) follow_from_ = volume().expand_limit();
            evaluate();
        });
        connect(filesystem_, &QComboBox::activated, this, [this] {
            // The volume must have the new file system before fill_ranges asks it for its limits.
            volume().filesystem(filesystem_->currentData().toInt(), host());
            fill_ranges();
            evaluate();
        });
        follow_from_ = volume().expand_limit();
    }

    void initializePage() override {
        // Each visit lets the range follow the size again, even if the user picked one before.
        range_picked_ = false;
        // Setting the size and unit below fires their change signals. The flag keeps evaluate()
        // from running on half-filled lists; one call at the end stands in for them all.
        filling_ = true;
        filesystem_->clear();
        const bool ntfs = ntfs_offered();
        for (int id = FS_AUTOMATIC; id <= FS_NONE; ++id) {
            if (id == FS_NTFS && !ntfs) continue;
            // The id is stored with the item because leaving out NTFS shifts the positions after
            // it.
            filesystem_->addItem(QString::fromStdString(C_NEWVOL_200::filesystem_name(id)), id);
        }
        int at = filesystem_->findData(volume().filesystem());
        // The volume may hold a file system that is no longer offered, such as NTFS without the
        // driver. The first entry replaces it in both the list and the volume, so that the two
        // agree.
        if (at < 0) {
            at = 0;
            volume().filesystem(filesystem_->itemData(0).toInt(), host());
        }
        filesystem_->setCurrentIndex(at);
        filesystem_->setVisible(options().advanced != 0);
        filesystem_label_->setVisible(options().advanced != 0);

        // A size already in the box wins over the one in the options, so returning to the page
        // keeps the user's entry.
        if (options().size_kb && size_->text().isEmpty()) {
            uint64_t value = 0;
            int unit = UNIT_MB;
            units_for_size(options().size_kb, &value, &unit);
            size_->setText(QString::number(value));
            unit_->setCurrentIndex(unit);
        }
        preinit_->setChecked(!volume().quick);
        // Enabled anew on each visit, since an earlier one may have locked the box for a host that
        // needs preinitialization.
        preinit_->setEnabled(true);
        if (os_is_dblspace_host_path(host())) {
            free_->setText("Unknown, host is compressed.");
            preinit_->setChecked(true);
            preinit_->setEnabled(false);
        } else {
            const uint64_t free_kb = os_get_free_space_kb(host());
            // The header takes part of the free room. The comparison prevents an unsigned wrap:
            // 100 KB free with a 128 KB header gives 0, not a huge number.
            const uint64_t usable = free_kb > volume().header_kb ? free_kb - volume().header_kb : 0;
            char text[64];
            // Capped before the cast to 32 bits; otherwise a host with 4 TB or more free would
            // show only the remainder.
            display_size_kb(text, sizeof text, static_cast<uint32_t>(std::min<uint64_t>(usable, 0xFFFFFFFFu)), 0);
            free_->setText(text);
            if (os_is_host_slow_write_path(host())) {
                preinit_->setChecked(true);
                preinit_->setEnabled(false);
                preinit_->setText("This drive requires preinitialization.");
            }
        }
        // Runs after the file system is settled, because the ranges depend on it, and while
        // filling_ is still set.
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
        // This is the computed size, which may be the volume's minimum instead of the number
        // typed; see size_from_units.
        options().size_kb = size_kb_;
        volume().quick = preinit_->isChecked() ? 0 : 1;
        return true;
    }
    int nextId() const override {
        // The basic path skips the resize, encryption and policy pages, so the volume goes on with
        // the values it already has for them.
        if (!options().advanced) return PAGE_PASSWORD;
        return volume().expandable ? PAGE_AUTO_RESIZE : PAGE_ENCRYPTION;
    }

private:
    const char* host() const { return options().host_path(); }

    void fill_ranges() {
        // The old value is restored instead of clearing the flag, because initializePage calls
        // this in the middle of its own filling.
        const bool was = filling_;
        filling_ = true;
        range_->clear();
        const std::vector<S_SIZE_RANGE> ranges = size_ranges(volume(), host());
        for (const S_SIZE_RANGE& r : ranges) range_->addItem(QString::fromStdString(r.text), r.limit);
        range_->setEnabled(ranges.size() > 1);
        int at = 0;
        if (ranges.size() > 1 && volume().expandable) {
            // std::clamp needs min <= max. More than one entry guarantees that, since size_ranges
            // adds limits only in that case.
            const uint32_t min = volume().min_expand_limit(), max = volume().max_expand_limit(host());
            const uint32_t limit = std::clamp(volume().expand_limit(), min, max);
            at = range_->findData(static_cast<int>(limit));
            if (at < 0) at = 0;
        }
        range_->setCurrentIndex(at);
        filling_ = was;
        // setCurrentIndex does not fire activated, so the row now shown is put into the volume by
        // hand. When only "Not expandable" is left, this makes the volume fixed in size.
        take_range();
        if (ranges.size() > 1)
            follow_from_ = std::clamp(follow_from_, volume().min_expand_limit(), volume().max_expand_limit(host()));
    }

    void show_limit(uint32_t limit) {
        const int at = range_->findData(static_cast<int>(limit));
        // Excludes both a limit not in the list (-1) and row 0, "Not expandable", so following a
        // size never turns expansion off.
        if (at > 0) {
            range_->setCurrentIndex(at);
            take_range();
        }
    }

    void take_range() {
        const int limit = range_->currentData().toInt();
        // The volume keeps its old limit when expansion is turned off.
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
                // From limit 3, typing 100 MB moves to 7, as 2^7 MB holds it, provided the host
                // allows that limit and its minimum is not above the size.
                follow_from_ = follow_size(volume(), follow_from_, size_kb_, host());
                show_limit(follow_from_);
            }
        }
        // Judged only after show_limit, which may have changed the limit the volume is checked
        // with.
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
        // The expand choices start at 50 and the shrink choices end at 40, so no pair of
        // thresholds can meet or cross.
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
        // A percentage not in the list, such as 52, is not found and falls back to row 0, "Never
        // Expand". Accepting the page then stores 0 in its place.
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

}  // namespace

C_PAGE* new_size_page(C_MAKE_WIZARD* wizard) { return new C_SIZE_PAGE(wizard); }
C_PAGE* new_auto_resize_page(C_MAKE_WIZARD* wizard) { return new C_AUTO_RESIZE_PAGE(wizard); }

}  // namespace make_wizard_pages
