/*
 * Fills a combo box with a folder's volumes and shows details of the selected one in two labels.
 * Each entry carries its path, description and serial under its own item role; the delegate, the
 * labels and get_host_filename read from there, so the widgets hold all the state. Controls are
 * looked up by id at every call, and a missing one is skipped. set_host does not write the labels
 * itself: host_changed has to run after it for them to follow.
 */
#include "ui/host_picker.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include "ui/common_ui.h"
#include "ui/host_list.h"

namespace {

// The mark is the single byte 0xFF, which cannot occur in valid UTF-8, so it is compared as bytes
// and cannot be confused with a real UTF-8 description.
bool item_is_open(const QModelIndex& index) {
    return index.data(HOST_ROLE_DESCRIPTION).toByteArray() == QByteArray(HOST_OPEN_MARK);
}

// Open volumes in the grey-text colour on the window colour; the selection in the
// highlight colours; text 2 pixels in from the left.
class C_HOST_DELEGATE : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QPalette& palette = option.palette;
        bool open = item_is_open(index);
        bool selected = option.state & QStyle::State_Selected;
        QColor back = palette.color(QPalette::Base), text = palette.color(QPalette::Text);
        // Open is tested before selected, so an open entry keeps the grey text and plain
        // background even while selected; only the focus frame can then point it out.
        if (open) {
            text = palette.color(QPalette::Disabled, QPalette::Text);
        } else if (selected) {
            back = palette.color(QPalette::Highlight);
            text = palette.color(QPalette::HighlightedText);
        }
        painter->fillRect(option.rect, back);
        painter->setFont(option.font);
        painter->setPen(text);
        painter->drawText(option.rect.adjusted(2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                          index.data(Qt::DisplayRole).toString());
        if (option.state & QStyle::State_HasFocus) {
            QStyleOptionFocusRect focus;
            focus.rect = option.rect;
            focus.palette = palette;
            draw_focus(painter, focus, option.widget);
        }
    }

private:
    static void draw_focus(QPainter* painter, const QStyleOptionFocusRect& focus,
                                              const QWidget* widget) {
        // The option may come without a widget; there is then no style to ask and the frame is
        // left out.
        QStyle* style = widget ? widget->style() : nullptr;
        if (style)
            style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
};

QComboBox* combo(QWidget* dialog, int id) { return control<QComboBox>(dialog, id); }

// Keeps the bytes as they are. Passed through QString, the 0xFF mark would turn into a replacement
// character and no longer equal HOST_OPEN_MARK.
QByteArray raw(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// "/home/a/" becomes "/home/a". The root "/" is kept, as cutting it would leave nothing to show.
std::string folder_without_slash(const std::string& folder) {
    return folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
}

}  // namespace

void set_host(QWidget* dialog, int combo_id, const char* path) {
    QComboBox* box = combo(dialog, combo_id);
    if (!box)
        return;
    clear_host(dialog, combo_id);
    // Installed at the first fill and kept at later ones. The box is made its parent because
    // setItemDelegate does not take ownership.
    if (!dynamic_cast<C_HOST_DELEGATE*>(box->itemDelegate()))
        box->setItemDelegate(new C_HOST_DELEGATE(box));
    std::string wanted = path ? path : "";
    // "/v/a.vmkv" lists "/v/". A bare "a.vmkv" has no folder part, so the current folder "./" is
    // listed instead.
    std::string folder = wanted.empty() ? load_volume_directory() : folder_of(wanted);
    if (folder.empty())
        folder = "./";
    int select = 0;
    {
        // The first entry added becomes current before its path is set: a listener told
        // then would take the entry for a volume without a file.
        const QSignalBlocker quiet(box);
        for (const S_HOST_ITEM& item : list_volume_files(folder)) {
            box->addItem(QString::fromStdString(item.name));
            int row = box->count() - 1;
            box->setItemData(row, QString::fromStdString(item.path), HOST_ROLE_PATH);
            box->setItemData(row, raw(item.description), HOST_ROLE_DESCRIPTION);
            box->setItemData(row, raw(item.serial), HOST_ROLE_SERIAL);
            // With files a, b and c and the path of b, select becomes 1. It stays 0 when no entry
            // matches, which picks the first.
            if (!wanted.empty() && same_file_path(item.path, wanted))
                select = row;
        }
        // Adding the first entry made it current without notice. Going back to -1 makes the call
        // after this block a real change, so listeners hear of row 0 too, and by then every entry
        // has its data.
        box->setCurrentIndex(-1);
    }
    // An empty list stays at -1, so this call signals no change.
    box->setCurrentIndex(box->count() > 0 ? select : -1);
}

void clear_host(QWidget* dialog, int combo_id) {
    if (QComboBox* box = combo(dialog, combo_id))
        box->clear();
}

void host_changed(QWidget* dialog, int combo_id, int folder_id, int description_id, const char* fallback) {
    QComboBox* box = combo(dialog, combo_id);
    QLabel* folder_label = control<QLabel>(dialog, folder_id);
    QLabel* description_label = control<QLabel>(dialog, description_id);
    // A missing combo box is treated like one without a selection.
    int row = box ? box->currentIndex() : -1;
    std::string path;
    QString description;
    if (row >= 0) {
        path = box->itemData(row, HOST_ROLE_PATH).toString().toStdString();
        QByteArray text = box->itemData(row, HOST_ROLE_DESCRIPTION).toByteArray();
        // The mark is not displayable text, so it is replaced by a readable one; other
        // descriptions are decoded as UTF-8.
        description = text == QByteArray(HOST_OPEN_MARK) ? QString::fromUtf8(HOST_OPEN_TEXT) : QString::fromUtf8(text);
    } else if (fallback && *fallback) {
        path = fallback;
    }
    if (description_label)
        description_label->setText(description);
    if (folder_label) {
        // The fallback supplies only a folder, and the description stays empty. An empty path,
        // from no selection and no fallback, leads to the default volume folder.
        std::string folder = path.empty() ? load_volume_directory() : folder_of(path);
        folder_label->setText(QString::fromStdString(folder_without_slash(folder)));
    }
}

bool get_host_filename(QWidget* dialog, int combo_id, std::string* out) {
    QComboBox* box = combo(dialog, combo_id);
    if (!box || box->currentIndex() < 0)
        return false;
    *out = box->itemData(box->currentIndex(), HOST_ROLE_PATH).toString().toStdString();
    return true;
}

// The dialog starts in *folder, which must therefore point to a string. A cancelled dialog returns
// an empty text and leaves *folder as it was.
int host_browse(QWidget* owner, std::string* folder) {
    QString chosen = QFileDialog::getExistingDirectory(owner, QString::fromUtf8(HOST_BROWSE_TITLE),
                                                       QString::fromStdString(*folder),
                                                       QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    if (chosen.isEmpty())
        return 0;
    std::string text = chosen.toStdString();
    // Only a missing slash is added, so the root stays "/". With the slash the result can be given
    // to set_host as a path: folder_of("/v/") is "/v/" again, and the first volume there is
    // selected.
    if (text.back() != '/')
        text += '/';
    *folder = text;
    return 1;
}

// Every widget gets the page as its parent, so the page deletes them and the id lookup finds them
// below it. The browse pointer is written without a check and must not be null.
QComboBox* add_host_picker(QWidget* page, QGridLayout* grid, const S_HOST_PICKER_IDS& ids, QPushButton** browse) {
    auto* folder = named(new QLabel(page), ids.folder);
    folder->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    folder->setMinimumWidth(280);
    *browse = named(new QPushButton("...", page), ids.browse);
    auto* volume_label = new QLabel("&Volume:", page);
    auto* list = named(new QComboBox(page), ids.list);
    // The "&V" shortcut of a label works only through its buddy: it moves the focus to the list.
    volume_label->setBuddy(list);
    grid->addWidget(new QLabel("Folder:", page), 0, 0);
    grid->addWidget(folder, 0, 1);
    grid->addWidget(*browse, 0, 2);
    grid->addWidget(volume_label, 1, 0);
    grid->addWidget(list, 1, 1, 1, 2);
    grid->addWidget(named(new QLabel(page), ids.status), 2, 1, 1, 2);
    return list;
}
