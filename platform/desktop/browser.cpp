/*
 * Turns help requests and addresses into a start of xdg-open. A help request runs from ShowHelp
 * through help_page, which picks a page on disk, and file_url, which encodes its path, to
 * launch_browser. The failure notice is the one piece of state that outlives a call, so it should
 * be set before the first launch whose failure must be seen.
 */
#include "platform/desktop/browser.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "platform/processes/program_names.h"
#include "platform/processes/program_runner.h"
#include "platform/files/text_cut.h"

namespace {

constexpr unsigned k_help_context = 1;
constexpr unsigned k_help_close_all = 2;
constexpr unsigned k_opener_wait_ms = 5000;

std::atomic<BROWSER_FAILURE_NOTICE> g_failure_notice{nullptr};

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void get_browser_command(char* out, size_t size) {
    if (!out || size == 0) return;
    copy_text_cut(out, size, resolve_program_file("xdg-open"));
}

void set_browser_failure_notice(BROWSER_FAILURE_NOTICE notice) { g_failure_notice = notice; }

int launch_browser(void* owner_window, const char* url) {
    int rc = 0;
    if (!url || !*url || url[0] == '-') {
        rc = EINVAL;
    } else if (const std::string opener = resolve_program_file("xdg-open"); opener.empty()) {
        rc = ENOENT;
    } else {
        ProgramRunner runner;
        rc = runner.start(opener, {url});
        // The opener hands the address on and ends; one that finds no browser ends at once
        // with a failure, which is the person's to know.
        if (rc == 0 && runner.end_fd() >= 0 && wait_with_messages(k_opener_wait_ms, runner.end_fd()) == 0 &&
            runner.wait(0) && runner.exit_code() != 0)
            rc = EIO;
    }
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // swaps the notice in between.
    if (rc != 0)
        if (const BROWSER_FAILURE_NOTICE notice = g_failure_notice.load()) notice(owner_window);
    return rc;
}

std::string file_url(const std::string& path) {
    static const char k_hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // The unsigned type matters: as a signed char, a byte above 0x7F would make c >> 4 negative
    // and index before k_hex. A space (0x20) becomes %20, the byte 0xC3 becomes %C3.
    for (unsigned char c : path) {
        if (isalnum(c) && c < 0x80) out += static_cast<char>(c);
        else if (c == '/' || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

// With "/opt/app/Tools.CHM", command 1 and context 42 the result is /opt/app/help/tools/42.html if
// that is a regular file, else /opt/app/help/tools/index.html. The index page is returned without
// a check that it exists.
std::string help_page(const char* help_file, unsigned command, unsigned context_id) {
    if (!help_file || !*help_file) return {};
    std::string file = help_file;
    const size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? installation_directory() : file.substr(0, slash);
    // A browser cannot open a relative file address: a relative folder is the program's.
    if (slash != 0 && !folder.empty() && folder[0] != '/') folder = installation_directory() + "/" + folder;
    std::string stem = slash == std::string::npos ? file : file.substr(slash + 1);
    // Cuts just the last extension, so "a.b.chm" gives "a.b"; a name whose one dot comes first
    // stays whole rather than becoming empty.
    if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    for (char& c : stem) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const std::string pages = folder + "/help/" + stem + "/";
    if (command == k_help_context) {
        const std::string topic = pages + std::to_string(context_id) + ".html";
        if (is_file(topic)) return topic;
    }
    return pages + "index.html";
}

int ShowHelp(void* owner_window, const char* help_file, unsigned command, unsigned context_id) {
    if (command == k_help_close_all) return 1;
    const std::string page = help_page(help_file, command, context_id);
    // The page is empty when no help file was named. The launch result is dropped here, so a
    // failure shows through the notice alone.
    if (!page.empty()) launch_browser(owner_window, file_url(page).c_str());
    return 1;
}
