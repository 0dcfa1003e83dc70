// make_brand: writes a brand record for tests and trials, until the branding tool exists.
//
//   make_brand [--name TEXT] [--contact TEXT] [--notice TEXT] [--embed LIBRARY] FILE GROUP
//
// The administrator password is the first line of standard input. FILE gets the record;
// with --embed, LIBRARY becomes a copy of the libvmkcore.so this tool runs with, carrying
// the record as its own brand. GROUP is the Diffie-Hellman group: 2, 5, 14 or 16.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <openssl/crypto.h>

#include "engine/brand/brand_file.h"
#include "platform/desktop/module_resources.h"

namespace {

// Goes to standard output for --help, where the exit status is 0, and to standard error after a
// mistake in the arguments, where it is 2.
constexpr char k_usage[] =
    "usage: make_brand [--name TEXT] [--contact TEXT] [--notice TEXT] [--embed LIBRARY] FILE GROUP\n"
    "Writes a brand record to FILE for the Diffie-Hellman GROUP (2, 5, 14 or 16). The administrator\n"
    "password is read from the first line of standard input. With --embed, LIBRARY becomes a copy of\n"
    "libvmkcore.so carrying the brand.\n";

// Hands the brand code back unchanged, so main can report a failure and end with that code as its
// exit status in one statement.
int fail(int code, const std::string& what) {
    std::fprintf(stderr, "make_brand: %s: %s (%d)\n", what.c_str(), brand_error_text(code), code);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "Vellumark Test Group", contact, notice, embed, file, group_text;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(k_usage, stdout);
            return 0;
        }
        // Kept apart from the test for a following argument: an option that comes last, without
        // its value, then matches none of the branches that accept something and ends in the error
        // below.
        const bool takes_value = arg == "--name" || arg == "--contact" || arg == "--notice" || arg == "--embed";
        if (takes_value && i + 1 < argc) {
            // The value is taken as it stands, even when it begins with two dashes. An option
            // given twice keeps its last value.
            std::string& target = arg == "--name" ? name : arg == "--contact" ? contact : arg == "--notice" ? notice : embed;
            target = argv[++i];
        } else if (!takes_value && arg.rfind("--", 0) != 0 && file.empty()) {
            // The first plain argument becomes FILE and the second GROUP; a third finds both
            // filled and is refused.
            file = arg;
        } else if (!takes_value && arg.rfind("--", 0) != 0 && group_text.empty()) {
            group_text = arg;
        } else {
            std::fprintf(stderr, "make_brand: unexpected argument \"%s\"\n%s", arg.c_str(), k_usage);
            return 2;
        }
    }
    char* end = nullptr;
    // strtoul stops at the first character that is no digit, so "14x" leaves end at the "x" and is
    // refused below. With no group text end stays null, which is why the check for an empty text
    // has to come before *end is read.
    const unsigned long group = group_text.empty() ? 0 : std::strtoul(group_text.c_str(), &end, 10);
    if (file.empty() || group_text.empty() || *end != '\0') {
        std::fputs(k_usage, stderr);
        return 2;
    }

    std::string password;
    std::getline(std::cin, password);
    // A line that ends in CR LF would otherwise leave the CR as part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        std::fputs("make_brand: no administrator password on standard input\n", stderr);
        OPENSSL_cleanse(password.data(), password.size());
        return 2;
    }

    C_BRAND_FILE brand;
    brand.set_dh_group(static_cast<uint32_t>(group));
    int result = brand.create(name.c_str(), password.c_str(), contact.c_str(), notice.c_str(), "");
    // Wiped before the result is looked at, so the failure path does not return with the password
    // still in memory.
    OPENSSL_cleanse(password.data(), password.size());
    if (result != BRAND_SUCCESS) return fail(result, "cannot create the brand for group " + group_text);
    if ((result = brand.write_file(file.c_str())) != BRAND_SUCCESS) return fail(result, file);
    if (!embed.empty()) {
        // The address of a function that lives in the library leads to the library's own file; an
        // address in this tool would lead to the tool.
        const std::string library = module_file_of(reinterpret_cast<const void*>(&brand_error_text));
        std::error_code error;
        // With an error_code the copy reports failure through it instead of throwing, and an
        // existing LIBRARY is replaced.
        std::filesystem::copy_file(library, embed, std::filesystem::copy_options::overwrite_existing, error);
        if (library.empty() || error) {
            std::fprintf(stderr, "make_brand: cannot copy %s to %s: %s\n", library.c_str(), embed.c_str(),
                         error.message().c_str());
            return BRAND_CREATE_FAILED;
        }
        // The brand goes in after the copy, which would overwrite it. FILE is already written by
        // now and stays when this step fails.
        if ((result = brand.write_resource(embed.c_str())) != BRAND_SUCCESS) return fail(result, embed);
    }
    return 0;
}
