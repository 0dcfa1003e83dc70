/*
 * Reads and edits profile files as lists of lines, with no parsed model kept between calls. A read
 * loads the file, finds the first matching section and scans its lines for the key. A write does
 * the same under a folder lock, changes, adds or removes one line, and replaces the whole file, so
 * comments and unknown lines keep their place. Both directions share the same line rules, so a
 * written key is found again by the readers.
 */
#include "platform/settings/profile_ini.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include "platform/settings/ascii_case.h"
#include "platform/files/atomic_file.h"

namespace {

constexpr size_t k_max_profile_size = 1u << 20;

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\v\f";
    const size_t start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    const size_t end = s.find_last_not_of(blanks);
    return s.substr(start, end - start + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // The UTF-8 byte order mark would otherwise stick to the first line and hide a section header
    // there. The returned views point into the caller's text, which must outlive them.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// "[name]" gives true and the name.
bool section_name(std::string_view line, std::string_view* name) {
    line = trim(line);
    if (line.empty() || line[0] != '[') return false;
    // For "[ab]" the bracket is at 3, so two characters are taken from position 1. Without a
    // closing bracket the rest of the line is the name.
    const size_t close = line.find(']');
    *name = trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return true;
}

// "key=value" gives true, the key and the value.
bool key_line(std::string_view line, std::string_view* key, std::string_view* value) {
    const std::string_view t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    // The first "=" divides the line, so "a=b=c" has the key "a" and the value "b=c".
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    *key = trim(t.substr(0, eq));
    *value = trim(t.substr(eq + 1));
    return true;
}

// Index range [first, end) of the lines of the first section of that name; false when
// there is none.
bool find_section(const std::vector<std::string_view>& lines, std::string_view section, size_t* first, size_t* end) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view name;
        if (!section_name(lines[i], &name) || !equal_nocase(name, section)) continue;
        *first = i + 1;
        // The section runs to the next header of any name, or to the end of the file.
        size_t j = i + 1;
        std::string_view other;
        while (j < lines.size() && !section_name(lines[j], &other)) ++j;
        *end = j;
        return true;
    }
    return false;
}

}  // namespace

int get_profile_raw(const std::string& path, std::string_view section, std::string_view key, std::string* value) {
    std::string text;
    if (read_small_file(path, k_max_profile_size, &text) != 0) return 0;
    const std::vector<std::string_view> lines = split_lines(text);
    size_t first, end;
    if (!find_section(lines, section, &first, &end)) return 0;
    for (size_t i = first; i < end; ++i) {
        std::string_view k, v;
        if (key_line(lines[i], &k, &v) && equal_nocase(k, key)) {
            *value = v;
            return 1;
        }
    }
    return 0;
}

std::string get_profile_string(const std::string& path, std::string_view section, std::string_view key,
                               std::string_view fallback) {
    std::string value;
    if (!get_profile_raw(path, section, key, &value)) return std::string(fallback);
    // Both ends must hold the same mark and be two separate characters, so a lone quotation mark
    // stays. Only the outer pair goes.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return value;
}

int get_profile_int(const std::string& path, std::string_view section, std::string_view key, int fallback) {
    std::string value;
    if (!get_profile_raw(path, section, key, &value)) return fallback;
    // A value that is there but does not begin with a number gives 0, not the fallback; "12abc"
    // gives 12. Numbers outside the int range are clamped to its ends.
    const long n = std::strtol(value.c_str(), nullptr, 10);
    return static_cast<int>(n < -2147483647L - 1 ? -2147483647L - 1 : n > 2147483647L ? 2147483647L : n);
}

int write_profile_string(const std::string& path, std::string_view section, std::string_view key,
                         const char* value) {
    if (trim(section).empty() || trim(key).empty()) return EINVAL;
    // A line break inside any part would split the entry and could start a new key or section.
    for (const std::string_view s : {section, key, std::string_view(value ? value : "")})
        if (s.find_first_of("\r\n") != std::string_view::npos) return EINVAL;
    // Readers end a key at the first "=" and a section name at the first "]", so such names could
    // not be found again.
    if (key.find('=') != std::string_view::npos || section.find(']') != std::string_view::npos) return EINVAL;

    const std::string folder = parent_folder(path);
    // The lock is taken before the file is read and held through the replacement, so two writers
    // using it cannot lose each other's change.
    FolderLock lock;
    int e = lock.lock(folder);
    if (e) return e;
    std::string text;
    e = read_small_file(path, k_max_profile_size, &text);
    // A missing file counts as empty text, and the new file gets mode 0644; an existing one keeps
    // its permission bits.
    if (e && e != ENOENT) return e;
    unsigned mode = 0644;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // One CRLF anywhere makes every line end in CRLF on writing.
    const char* eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";

    std::vector<std::string> lines;
    for (const std::string_view l : split_lines(text)) lines.emplace_back(l);
    const std::string entry = value ? std::string(key) + "=" + value : std::string();

    // These views point into the strings of lines, so they serve only to find the section, before
    // any line is changed.
    std::vector<std::string_view> views(lines.begin(), lines.end());
    size_t first, end;
    if (find_section(views, section, &first, &end)) {
        bool done = false;
        for (size_t i = first; i < end && !done; ++i) {
            std::string_view k, v;
            if (key_line(lines[i], &k, &v) && equal_nocase(k, key)) {
                if (value)
                    lines[i] = entry;
                else
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                done = true;
            }
        }
        if (!done && value) {
            // Steps back over blank lines so the entry joins the section's last text and the gap
            // before the next header stays. With "[a]", "x=1", "", "[b]", end is 3 and the entry
            // goes in at 2.
            size_t at = end;
            while (at > first && trim(lines[at - 1]).empty()) --at;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
        }
    } else if (value) {
        if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(entry);
    } else {
        // Removing a key from a section that does not exist succeeds without touching the file.
        return 0;
    }
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += eol;
    }
    return replace_file(path, out, mode, &lock);
}
