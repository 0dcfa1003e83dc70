// The browser and the help pages.
#pragma once

#include <cstddef>
#include <string>

// The text the caller shows (caption "Vellumark") when launch_browser fails.
inline constexpr const char* k_browser_error_text = "Error launching browser.";

// The program that opens addresses (xdg-open along PATH); empty when missing.
void get_browser_command(char* out, size_t size);
// Opens the address in the user's browser: xdg-open with the address as its one argument,
// never through a shell, without waiting. 0, or an errno value (EINVAL for an empty address
// or one that starts with '-', which the opener would take as an option).
int launch_browser(void* owner_window, const char* url);

// Help files are folders of HTML pages: the help of "<folder>/NAME.CHM" (a bare name means
// the installation folder, a relative folder one below it) is <folder>/help/<name in lower case>/, with index.html for the
// contents and <context id>.html for a topic.
std::string help_page(const char* help_file, unsigned command, unsigned context_id);
// Command 1 opens the topic of the context id (the contents when it has no page), 2 closes
// all help windows (nothing to do: pages live in the browser), any other the contents.
// Always 1.
int ShowHelp(void* owner_window, const char* help_file, unsigned command, unsigned context_id);

// "file://" and the path with every byte outside the unreserved set and '/' percent-encoded.
std::string file_url(const std::string& path);
