// The browser and the help pages.
#pragma once

#include <cstddef>
#include <string>

// The text launch_browser has shown (caption "Vellumark") when it fails.
inline constexpr const char* k_browser_error_text = "Error launching browser.";

// How launch_browser shows its failure: the prompts of the program (this layer shows no
// windows). Without one the failure is only the result.
using BROWSER_FAILURE_NOTICE = void (*)(void* owner_window);
void set_browser_failure_notice(BROWSER_FAILURE_NOTICE notice);

// The program that opens addresses (xdg-open along PATH); empty when missing.
void get_browser_command(char* out, size_t size);
// Opens the address in the user's browser: xdg-open with the address as its one argument,
// never through a shell. The opener is given a few seconds to hand the address on (an
// event loop keeps turning meanwhile); one still running then is left to run. 0, or an
// errno value (EINVAL for an empty address or one that starts with '-', which the opener
// would take as an option; EIO when the opener ended with a failure), after the failure
// notice.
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
