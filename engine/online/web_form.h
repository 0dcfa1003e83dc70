// C_WEB_FORM: the form posts of the library to the online administration service. Fields
// are collected in order, sent as an "application/x-www-form-urlencoded" body over
// HTTPS, and the answer page is handed to the caller as its text and as the source of
// its "xmlData" island. A post waits while the program's event loop keeps turning (with
// events), or plainly (without, for worker threads).
//
// The service's address and the certificates it is checked against are machine
// settings; only https:// addresses are contacted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/net/https_transfer.h"

// Machine settings under k_settings_root.
inline constexpr char k_admin_service_host_setting[] = "AdminServiceHost";
inline constexpr char k_admin_service_ca_setting[] = "AdminServiceCAFile";
inline constexpr char k_admin_service_default_host[] = "admin.vellumark.com";

// "https://" + the service's host (the setting: a host name or address, with an optional
// ":port") + path. Empty when the setting holds anything else.
std::string admin_service_url(const char* path);
// The certificate file the service is checked against; empty: the system's bundle.
std::string admin_service_ca_file();

// Largest answer page taken.
constexpr size_t WEB_FORM_ANSWER_CAP = 1 << 20;
constexpr int WEB_FORM_DEFAULT_TIMEOUT = 30;

struct S_FORM_FIELD {
    std::string name;
    std::string value;  // already URL-encoded
};

// Waits up to milliseconds for end_fd while this thread's event loop keeps turning.
// 0 when the descriptor became ready or the program was told to quit meanwhile; 1 on
// time-out.
int wait_pumping(unsigned milliseconds, int end_fd);

class C_WEB_FORM {
public:
    explicit C_WEB_FORM(bool use_events);
    ~C_WEB_FORM();
    C_WEB_FORM(const C_WEB_FORM&) = delete;
    C_WEB_FORM& operator=(const C_WEB_FORM&) = delete;

    void add_field(const char* name, const char* value);
    // The fields in the order added: name "=" encoded value, joined by "&".
    std::string body() const;

    // With fields, a POST of the body (the fields are then emptied); without, a GET.
    // 1 when the answer came in time without an error status, else 0. A quit met while
    // waiting ends the post at once, not completed, and the transfer is stopped.
    int post(const char* url);

    int timeout = WEB_FORM_DEFAULT_TIMEOUT;  // seconds
    int completed() const { return completed_; }
    // The HTTP status of an answer of 400 and up, or the negative code of a transfer
    // that failed; 0 when none.
    int error_status() const { return error_status_; }

    // The answer of a successful post: the page as received, its text without markup,
    // and the source inside its element with id "xmlData" (empty when it has none).
    const std::string& page_source() const { return page_source_; }
    const std::string& page_text() const { return page_text_; }
    const std::string& data_island() const { return data_island_; }

private:
    void clear_answer();
    // Field values may hold passwords: wiped before they are dropped.
    void wipe_fields();

    bool use_events_;
    int completed_ = 0;
    int error_status_ = 0;
    std::vector<S_FORM_FIELD> fields_;
    std::string page_source_, page_text_, data_island_;
};

// The text a person would read on an HTML page: the body without tags, scripts, styles
// and data islands, entities decoded, runs of white space made one blank, trimmed.
std::string html_page_text(const std::string& html);
// The source inside the first element whose id is id; empty when there is none.
std::string html_element_source(const std::string& html, const std::string& id);
