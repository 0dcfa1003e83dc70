/*
 * Converts the package's file list between text and entries, format_manifest writing the lines
 * that parse_manifest reads back; names are checked only in reading, so a writer must pass names
 * that package_name_is_safe accepts.
 */
#include "deployment/setup/setup_package.h"

#include <cstdlib>
#include <sstream>

#include "platform/files/file_names.h"

bool package_name_is_safe(const std::string& name) {
    if (name.size() > 255) return false;
    // Unsigned, so that UTF-8 bytes above 0x7F pass instead of comparing as negative.
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    std::vector<std::string> parts;
    return split_inside_name(name, &parts);
}

const char* group_word(PACKAGE_GROUP group) {
    switch (group) {
    case PACKAGE_GROUP::admin: return "admin";
    case PACKAGE_GROUP::manual: return "manual";
    default: return "core";
    }
}

std::string format_manifest(const std::vector<PACKAGE_FILE>& files) {
    std::ostringstream out;
    for (const PACKAGE_FILE& f : files) out << std::oct << f.mode << std::dec << ' ' << group_word(f.group) << ' ' << f.name << '\n';
    return out.str();
}

bool parse_manifest(const std::string& text, std::vector<PACKAGE_FILE>* files, std::string* error) {
    files->clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const size_t a = line.find(' ');
        // The second space ends the group and the name takes the rest, spaces included: "644 core
        // a b" names "a b".
        const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        PACKAGE_FILE f;
        bool ok = b != std::string::npos && a > 0;
        if (ok) {
            const std::string mode = line.substr(0, a);
            char* end = nullptr;
            const unsigned long m = strtoul(mode.c_str(), &end, 8);
            // strtoul alone would take a sign or leading blanks, hence the digit check; an
            // overflow returns ULONG_MAX and fails the limit.
            ok = *end == 0 && mode.find_first_not_of("01234567") == std::string::npos && m <= 0777;
            f.mode = static_cast<uint32_t>(m);
            const std::string group = line.substr(a + 1, b - a - 1);
            if (group == "core") f.group = PACKAGE_GROUP::core;
            else if (group == "admin") f.group = PACKAGE_GROUP::admin;
            else if (group == "manual") f.group = PACKAGE_GROUP::manual;
            else ok = false;
            f.name = line.substr(b + 1);
            ok = ok && package_name_is_safe(f.name);
        }
        if (!ok) {
            *error = line;
            // One bad line empties the whole list, so no caller installs part of it.
            files->clear();
            return false;
        }
        files->push_back(f);
    }
    return true;
}
