/*
 * Holds the checks and helpers that the wizard's pages share. A page trims a field with
 * stripped(), turns down a bad answer with refuse(), whose 0 keeps the wizard on the page, and
 * reads a brand through read_brand(), which picks the reader by asking is_module_file(). The
 * choice of the page after the last question rests on comparing the installed core's brand with
 * the one in the settings. Secrets are overwritten by wipe() and wipe_field() before they are
 * dropped.
 */
#include "branding/vmklivery/livery_page.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstring>
#include <filesystem>

#include "branding/working_person.h"
#include "engine/common/hex.h"
#include "engine/prompts/prompter.h"
#include "platform/processes/person.h"
#include "platform/files/atomic_file.h"
#include "platform/processes/program_names.h"
#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"

namespace livery {

// stat follows links, so a link to a regular file counts; folders, devices and an empty path do
// not.
bool is_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with_no_case(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    // The size test comes first, as the subtraction would wrap round for a text shorter than the
    // tail. For "a.BRAND" and ".brand" the comparison starts at 7 - 6 = 1.
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

std::string core_path(const std::string& directory) {
    const char* file = linux_program_file("VMKCORE");
    return directory + "/" + (file ? file : "libvmkcore.so");
}

int read_brand(C_BRAND_FILE& brand, const std::string& path, bool* from_module) {
    const bool module = is_module_file(path);
    if (from_module) *from_module = false;
    const int result = module ? brand.read_module(path.c_str()) : brand.read_file(path.c_str());
    // True only for a library that was read with success, so a failed read leaves the caller with
    // false.
    if (from_module) *from_module = module && result == BRAND_SUCCESS;
    return result;
}

std::string stripped(QLineEdit* field) {
    const QString text = field->text().trimmed();
    // The trimmed text is written back so that the person sees what is really used, and only if it
    // differs, to avoid a needless change signal.
    if (text != field->text()) field->setText(text);
    return text.toStdString();
}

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
    // The stars take the place of the text before it is cleared, and setText also drops the
    // field's undo history.
    field->setText(QString(field->text().size(), QChar('*')));
    field->clear();
}

bool make_parent_folder(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare file name such as "x.brand" has no folder part, so there is nothing to make.
    if (folder.empty()) return true;
    // Made by whoever the wizard works for, as the brand file in it will be.
    return as_working_person([&] { return make_folders(folder, 0755); }) == 0;
}

std::string machine_setting(const char* name, const std::string& fallback) {
    std::string value;
    // An empty value counts as not set, just like one that cannot be read.
    if (read_registry_text(SettingsHive::machine, k_settings_root, name, &value) && !value.empty()) return value;
    return fallback;
}

}  // namespace livery

using namespace livery;

bool is_module_file(const std::string& path) {
    // The ending alone decides here, even for a file that does not exist; other names are judged
    // by their first four bytes.
    if (ends_with_no_case(path, ".so") || ends_with_no_case(path, ".dll")) return true;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe; the
    // regular-file test below then rules the pipe out before anything is read.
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
    // A core that is missing or carries no readable brand has no group to lose, so no question is
    // needed.
    if (installed.read_module(core.c_str()) != BRAND_SUCCESS) return false;
    // With no brand loaded, as for a new group, whatever brand is installed counts as another
    // group's.
    if (!settings.brand.is_loaded()) return true;
    return std::memcmp(installed.group_serial(), settings.brand.group_serial(), C_BRAND_FILE::group_serial_size()) !=
           0;
}

int next_page_after_task(const C_BRAND_WIZARD_SETTINGS& settings) {
    return installed_core_has_other_group(settings) ? PAGE_CHANGE_GROUP : PAGE_READY;
}

std::string card_serial_text(const C_BRAND_FILE& brand) {
    if (!brand.is_loaded()) return "";
    // The first four bytes as eight digits: a serial starting 12 34 56 78 9a gives 12345678. The
    // open page uses this text to find the password on the device, so a change here would miss
    // items stored under it.
    return vmk::bytes_to_hex(brand.group_serial(), C_BRAND_FILE::group_serial_size()).substr(0, 8);
}
