/*
 * Writes desktop entry files, reads back what an entry starts, and finds or makes the desktop
 * folder. Writing takes a link path apart, turns its last part into a safe file name, quotes each
 * command word for the Exec line, escapes the values and replaces the file in one go. Reading
 * undoes the escapes in the opposite order and keeps just the program and the hidden flag. The
 * folder functions share one lookup in user-dirs.dirs, with home/Desktop as the fallback. No state
 * is kept between calls.
 */
#include "platform/desktop/shortcuts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"
#include "platform/processes/program_runner.h"
#include "platform/files/text_cut.h"

namespace {

constexpr char k_extension[] = ".desktop";
constexpr size_t k_file_name_limit = 255;

}  // namespace

std::string safe_file_name(const std::string& name, const std::string& ending) {
    std::string safe;
    // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative,
    // pass the c < 0x20 test and turn into '_'.
    for (unsigned char c : name) safe += c == '/' || c == '\\' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c);
    if (safe.empty() || safe == "." || safe == "..") safe = "_";
    // ".desktop" takes 8 bytes, so 247 remain for the name. Capping the ending at 254 keeps the
    // subtraction from wrapping below zero.
    const size_t room = k_file_name_limit - std::min(ending.size(), k_file_name_limit - 1);
    safe.resize(utf8_cut_length(safe, room));
    return safe;
}

std::string shortcut_file_name(const std::string& name) { return safe_file_name(name, k_extension); }

std::string shortcut_path(const std::string& folder, const std::string& name) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    // The root folder is dropped before joining, so "/" and "a" give "/a.desktop", not
    // "//a.desktop".
    return (f == "/" ? "" : f) + "/" + shortcut_file_name(name) + k_extension;
}

std::string desktop_exec_argument(const std::string& argument) {
    static const char k_reserved[] = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    // An empty argument needs quotes too, or it would vanish from the Exec line and shift the ones
    // after it.
    const bool quote = argument.empty() || argument.find_first_of(k_reserved) != std::string::npos;
    if (quote) out += '"';
    for (char c : argument) {
        if (c == '%') {
            out += "%%";  // field codes start with '%'
            continue;
        }
        // Inside quotes just these four characters take a backslash: a b$c becomes "a b\$c", while
        // 50% needs no quotes and becomes 50%%.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

std::string desktop_string_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string desktop_folder_in(const std::string& config_home, const std::string& home) {
    const std::string fallback = (home == "/" ? "" : home) + "/Desktop";
    std::ifstream in(config_home + "/user-dirs.dirs");
    std::string line;
    // The key includes the opening quote, so the value starts right at key.size().
    const std::string key = "XDG_DESKTOP_DIR=\"";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        const size_t end = line.rfind('"');
        // With no closing quote, rfind lands on the key's own quote at index 16, and the line
        // counts as malformed.
        if (end <= key.size() - 1) return fallback;
        std::string value = line.substr(key.size(), end - key.size());
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        // With home /home/ann, "$HOME/Desk" becomes /home/ann/Desk. A home of "/" adds nothing,
        // which avoids a double slash.
        if (unescaped.compare(0, 5, "$HOME") == 0) unescaped = (home == "/" ? "" : home) + unescaped.substr(5);
        if (unescaped.empty() || unescaped[0] != '/') return fallback;
        return unescaped;
    }
    return fallback;
}

int make_desktop_folder(const std::string& config_home, const std::string& home, std::string* folder) {
    *folder = desktop_folder_in(config_home, home);
    struct stat st {};
    if (::stat(folder->c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Only a missing folder may be made; other failures, such as a denied search, go back to the
    // caller with *folder already set.
    if (errno != ENOENT) return errno;
    // Nothing is made outside the person's own folder.
    const std::string base = canonical_file_name(home);
    const std::string wanted = canonical_file_name(*folder);
    // A home of "" or "/" is refused, since everything would lie inside it. Comparing with the
    // slash included keeps /home/anna/Desktop from passing as part of /home/ann, and the length
    // test demands something beyond that slash.
    if (base.size() < 2 || wanted.size() <= base.size() + 1 || wanted.compare(0, base.size() + 1, base + "/") != 0)
        return EACCES;
    return make_folders(wanted, 0755);
}

void get_desktop_folder(char* out, size_t size) {
    if (!out || size == 0) return;
    copy_text_cut(out, size, desktop_folder_in(config_home(), home_folder()));
}

namespace {

// Shared writer behind both kinds of shortcut. Optional texts that are null or empty leave their
// line out, but a target and a link file are required.
int write_entry(const char* target, const char* link_file, const char* description, const char* arguments,
                const char* working_folder, bool hidden, const char* icon = nullptr,
                const char* categories = nullptr) {
    if (!target || !*target || !link_file || !*link_file) return EINVAL;
    std::string link = link_file;
    const size_t slash = link.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : link.substr(0, slash);
    std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    // The endings are tried in this order on the shrinking name, so "a.desktop.lnk" ends as "a"
    // but "a.lnk.desktop" as "a.lnk". A name that is nothing but an ending is kept.
    for (const char* ending : {".lnk", ".desktop"})
        if (name.size() > strlen(ending) &&
            strcasecmp(name.c_str() + name.size() - strlen(ending), ending) == 0)
            name.resize(name.size() - strlen(ending));
    // A link directly under the root, such as "/a.lnk", leaves folder empty, which here means "/"
    // and not the current folder.
    const std::string path = shortcut_path(folder.empty() ? "/" : folder, name);

    // The Exec line is split by the desktop, not by a shell; every word is quoted on its own.
    std::string exec = desktop_exec_argument(target);
    for (const std::string& word : split_command_line(arguments ? arguments : ""))
        exec += " " + desktop_exec_argument(word);

    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    // Name shows the text before file-name cleaning: a link a\b.lnk is stored as a_b.desktop, yet
    // its Name still carries the backslash, escaped.
    text += "Name=" + desktop_string_value(name) + "\n";
    if (description && *description) text += "Comment=" + desktop_string_value(description) + "\n";
    // Exec is escaped a second time, as a string value over the word quoting: one backslash in a
    // quoted argument becomes two, then four in the file.
    text += "Exec=" + desktop_string_value(exec) + "\n";
    if (working_folder && *working_folder) text += "Path=" + desktop_string_value(working_folder) + "\n";
    if (icon && *icon) text += "Icon=" + desktop_string_value(icon) + "\n";
    if (categories && *categories) text += "Categories=" + desktop_string_value(categories) + "\n";
    text += "Terminal=false\n";
    if (hidden) text += "Hidden=true\n";
    return replace_file(path, text, 0755);
}

// A string value with its escapes undone (\s, \n, \t, \r, \\).
std::string unescape_string_value(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept. Before an unlisted
        // character the backslash is dropped, so \; gives ;.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += value[i];
        }
    }
    return out;
}

// The first word of an Exec line: a quoted word loses its quotes and the backslashes before
// '"', '`', '$' and '\\'; a plain word ends at the first blank.
std::string first_exec_word(const std::string& exec) {
    size_t i = exec.find_first_not_of(" \t");
    if (i == std::string::npos) return {};
    std::string word;
    if (exec[i] != '"') {
        const size_t end = exec.find_first_of(" \t", i);
        return exec.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    // A missing closing quote ends the word at the end of the line.
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        word += exec[i];
    }
    return word;
}

}  // namespace

int create_shortcut(const char* target, const char* link_file, const char* description,
                    const char* arguments, const char* working_folder, const char* icon, const char* categories) {
    return write_entry(target, link_file, description, arguments, working_folder, false, icon, categories);
}

int create_hidden_shortcut(const char* target, const char* link_file, const char* description,
                           const char* arguments) {
    // The null working folder and the defaulted icon and categories leave the Path, Icon and
    // Categories lines out.
    return write_entry(target, link_file, description, arguments, nullptr, true);
}

bool read_desktop_entry(const std::string& path, DESKTOP_ENTRY_FACTS* facts) {
    *facts = DESKTOP_ENTRY_FACTS();
    std::string text;
    if (read_small_file(path, 64 * 1024, &text) != 0) return false;
    bool in_group = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still read; start then moves past the end and stops the
        // loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            if (in_group) break;  // only the first group counts
            in_group = true;
            continue;
        }
        if (!in_group) continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string value = line.substr(equals + 1);
        // A value of blanks alone becomes empty, because find_first_not_of gives npos and erase
        // then removes everything.
        value.erase(0, value.find_first_not_of(' '));
        // String escapes must go first and word quoting second, the reverse of write_entry. A
        // repeated key overwrites the earlier one.
        if (key == "Exec") facts->program = first_exec_word(unescape_string_value(value));
        // The match is exact: "True", "1" or "true" with a trailing blank leaves the entry not
        // hidden.
        if (key == "Hidden") facts->hidden = value == "true";
    }
    // A group without an Exec line still succeeds, so callers must check for an empty program.
    return in_group;
}
