// The brand file pages: an existing brand opened from a brand file or a library with
// its administrator password, and the brand file to write.
#include "branding/vmklivery/livery_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <openssl/crypto.h>

#include "engine/devices/security_device.h"
#include "engine/prompts/prompter.h"

using namespace livery;

namespace {

constexpr char k_output_folder_failed[] = "The folder for this file cannot be created.";

}  // namespace

// The two pages share their answers through settings_. A page's on_activate fills its fields from
// there, and its on_next checks them, stores them and returns the id of the page to show, or 0
// when an answer is refused.
void C_LIVERY_WIZARD::add_brand_file_pages() {
    // The lambdas below outlive this function. They may hold s by reference because it names the
    // wizard's own member, while the local widget pointers have to be captured by value.
    C_BRAND_WIZARD_SETTINGS& s = settings_;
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
            // Without a device the field is left alone, so a typed password stays.
            if (!s.device) return;
            const std::string path = file->text().trimmed().toStdString();
            C_BRAND_FILE found;
            // This runs at each change of the path, so half-typed names are common and are passed
            // over without a message. The brand is read into a local object; the settings change
            // only in on_next.
            if (!is_file(path) || read_brand(found, path, nullptr) != BRAND_SUCCESS) return;
            std::string item;
            s.device->fill_password_item(nullptr, item, card_serial_text(found).c_str());
            // The field takes whatever the item holds, so an empty item empties the field.
            password->setText(QString::fromStdString(item));
            // A string does not clear its memory when it is destroyed, so the password is
            // overwritten first.
            if (!item.empty()) OPENSSL_cleanse(item.data(), item.size());
        };
        connect(file, &QLineEdit::textChanged, this, look_on_device);
        connect(browse, &QPushButton::clicked, this, [file] {
            std::string path;
            if (prompter().choose_file("Select existing Vellumark brand file:", k_brand_filter, k_brand_pattern,
                                       &path) == PROMPT_ENTERED)
                file->setText(QString::fromStdString(path));
        });
        // setText signals a change only if the text differs. The direct call is what looks on the
        // device when the page is shown again with the same path.
        p->on_activate = [&s, file, look_on_device] {
            file->setText(QString::fromStdString(s.source_brand_file));
            look_on_device();
        };
        // Blank fields are refused before the disk is touched, then a missing file, an unreadable
        // brand and last a wrong password, each with the focus on the field to correct.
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
            // The brand's own name, message and contact become the starting values of the pages
            // that follow.
            s.group_name = s.brand.group_name();
            s.notice = s.brand.notice();
            s.contact = s.brand.contact_info();
            // The password can be checked only against a loaded brand, so this comes after the
            // read. It enters the settings only once the brand accepts it.
            if (!s.brand.verify_password(typed.c_str())) return refuse(password, k_wrong_source_password);
            s.admin_password = typed;
            switch (s.task) {
            // A brand file leads to the question whether to keep or change it. A brand out of a
            // library skips that question and goes straight to the group's name.
            case BRAND_TASK_EXISTING_GROUP: return int(s.brand_from_dll ? PAGE_GROUP_NAME : PAGE_UPDATE_SOURCE);
            // Storing a password writes no new brand file, so the output is the source itself and
            // the card is next.
            case BRAND_TASK_CARD_PASSWORD: s.output_brand_file = s.source_brand_file; return int(PAGE_READY_CARD);
            default: return int(PAGE_ENTRY_NAME);
            }
        };
        add(p, PAGE_OPEN_BRAND);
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
            // "office" becomes "office.brand", while "Office.BRAND" stays as it is because case is
            // ignored. A cancelled dialog has returned above and leaves the field unchanged.
            if (!ends_with_no_case(path, ".brand")) path += ".brand";
            file->setText(QString::fromStdString(path));
        });
        p->on_activate = [&s, file] {
            // A name is proposed only while none is set, so a choice made earlier is still there
            // when the person comes back to the page.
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
            // A name typed by hand gets the same ending as one from the dialog. It is added before
            // the question below, so that the question is about the file that will really be
            // written.
            if (!ends_with_no_case(path, ".brand")) {
                path += ".brand";
                file->setText(QString::fromStdString(path));
            }
            // Only a clear yes goes on; No is the default answer, so pressing Enter does not give
            // up an existing file.
            if (is_file(path) && prompter().question_with_default(k_output_exists, k_caption, PROMPT_ICON::question,
                                                                  ANSWER_NO) != ANSWER_YES) {
                // Same outcome as refuse(), but without a second message after the question.
                file->setFocus();
                return 0;
            }
            // The proposed folder (~/Vellumark) may not be there yet.
            if (!make_parent_folder(path)) return refuse(file, k_output_folder_failed);
            s.output_brand_file = path;
            // A device adds the page that offers to store the password on the card; without one
            // that step is skipped.
            return s.device ? int(PAGE_STORE_ON_CARD) : next_page_after_task(s);
        };
        add(p, PAGE_OUTPUT_FILE);
    }
}
