// Form posts over HTTPS, their waits, and the reading of answer pages.
#include "engine/online/web_form.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/common/text.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text_no_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port.
bool plain_host(const std::string& host) {
    if (host.empty()) return false;
    size_t i = 0;
    if (host[0] == '[') {
        const size_t close = host.find(']');
        // The brackets must hold something, so [] is refused as well as a missing close.
        if (close == std::string::npos || close == 1) return false;
        for (size_t k = 1; k < close; ++k)
            if (!std::isxdigit(static_cast<unsigned char>(host[k])) && host[k] != ':' && host[k] != '.') return false;
        i = close + 1;
    } else {
        while (i < host.size() && (std::isalnum(static_cast<unsigned char>(host[i])) || host[i] == '-' || host[i] == '.'))
            ++i;
        if (i == 0) return false;
    }
    if (i == host.size()) return true;
    // Behind the host only a colon with one to five digits may follow. For host:123456, i is 4 and
    // 11 - 4 - 1 = 6 characters remain, so it is refused; user@host fails because i stops at the
    // @, which is no colon.
    if (host[i] != ':' || i + 1 == host.size() || host.size() - i - 1 > 5) return false;
    for (size_t k = i + 1; k < host.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(host[k]))) return false;
    return true;
}

// A start of npos is the sign for no further tag, and the scanning loops end on it; the other
// members then mean nothing.
struct TAG {
    size_t start = std::string::npos;  // of "<"
    size_t end = 0;                    // behind ">"
    std::string name;                  // lower case; "/name" for a closing tag
    std::string id;
};

// The next tag from pos; comments and declarations are skipped.
TAG next_tag(const std::string& html, size_t pos) {
    TAG tag;
    while ((pos = html.find('<', pos)) != std::string::npos) {
        if (html.compare(pos, 4, "<!--") == 0) {
            const size_t close = html.find("-->", pos + 4);
            if (close == std::string::npos) return tag;
            pos = close + 3;
            continue;
        }
        size_t i = pos + 1;
        const bool closing = i < html.size() && html[i] == '/';
        if (closing) ++i;
        const size_t name_start = i;
        while (i < html.size() && (std::isalnum(static_cast<unsigned char>(html[i])) || html[i] == ':' || html[i] == '-'))
            ++i;
        if (i == name_start) {
            const size_t close = html.find('>', pos + 1);  // "<!DOCTYPE ...>", "<?xml ...?>"
            if (close == std::string::npos) return tag;
            pos = close + 1;
            continue;
        }
        tag.name = closing ? "/" : "";
        for (size_t k = name_start; k < i; ++k) tag.name += lower(html[k]);
        // Attributes, with quoted values that may hold ">".
        while (i < html.size() && html[i] != '>') {
            if (std::isspace(static_cast<unsigned char>(html[i])) || html[i] == '/') {
                ++i;
                continue;
            }
            const size_t attr_start = i;
            while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '=' &&
                   html[i] != '>')
                ++i;
            const std::string attr = html.substr(attr_start, i - attr_start);
            std::string value;
            if (i < html.size() && html[i] == '=') {
                ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const char quote = html[i];
                    const size_t close = html.find(quote, i + 1);
                    // An unclosed quote swallows the rest of the text, so there is no complete tag
                    // to report.
                    if (close == std::string::npos) return TAG{};
                    value = html.substr(i + 1, close - i - 1);
                    i = close + 1;
                } else {
                    const size_t value_start = i;
                    while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') ++i;
                    value = html.substr(value_start, i - value_start);
                }
            }
            // The value is kept as written, with entities undecoded; of two id attributes the last
            // one wins.
            if (same_text_no_case(attr, "id")) tag.id = value;
        }
        if (i >= html.size()) return TAG{};
        tag.start = pos;
        tag.end = i + 1;
        return tag;
    }
    return tag;
}

// Behind the close of the element whose start tag is open (nested ones of the same name
// counted); the end of the text when it is never closed.
size_t element_end(const std::string& html, const TAG& open, size_t* inner_end) {
    // Counts open elements of this name only. In a div holding another div, depth goes 1, 2, 1, 0
    // and the second close is the match. Other tags are passed over, so badly nested markup
    // between them does not disturb the count.
    int depth = 1;
    for (TAG t = next_tag(html, open.end); t.start != std::string::npos; t = next_tag(html, t.end)) {
        // The shortest tag has three characters, so end - 2 stays inside it; a slash there marks a
        // self-closed tag, which has no close to wait for.
        if (t.name == open.name && html[t.end - 2] != '/') ++depth;
        if (t.name == "/" + open.name && --depth == 0) {
            *inner_end = t.start;
            return t.end;
        }
    }
    *inner_end = html.size();
    return html.size();
}

// Decodes in a single pass: what an entity yields is not looked at again, so &amp;lt; gives &lt;
// and not a bracket. Whatever is not recognised keeps its ampersand, and the characters behind it
// are then copied as usual.
void append_entity_decoded(std::string* out, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            *out += text[i];
            continue;
        }
        const size_t semi = text.find(';', i);
        if (semi == std::string::npos || semi - i > 10) {
            *out += '&';
            continue;
        }
        const std::string name = text.substr(i + 1, semi - i - 1);
        static const std::pair<const char*, const char*> k_named[] = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
        bool done = false;
        for (const auto& [entity, text_of] : k_named)
            if (name == entity) *out += text_of, done = true;
        if (!done && name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            char* stop = nullptr;
            const unsigned long c = std::strtoul(name.c_str() + (hex ? 2 : 1), &stop, hex ? 16 : 10);
            // Zero, surrogates and values beyond the Unicode range are refused, as is a number
            // with anything left behind it.
            if (stop && *stop == 0 && c > 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
                // Written as UTF-8 by size: &#233; is E9, so the two-byte branch gives C0 | 3 = C3
                // and 80 | 29 = A9, all in hex.
                if (c < 0x80) {
                    *out += static_cast<char>(c);
                } else if (c < 0x800) {
                    *out += static_cast<char>(0xC0 | (c >> 6));
                    *out += static_cast<char>(0x80 | (c & 0x3F));
                } else if (c < 0x10000) {
                    *out += static_cast<char>(0xE0 | (c >> 12));
                    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    *out += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    *out += static_cast<char>(0xF0 | (c >> 18));
                    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    *out += static_cast<char>(0x80 | (c & 0x3F));
                }
                done = true;
            }
        }
        if (!done) {
            *out += '&';
            continue;
        }
        i = semi;
    }
}

// Tags that start a new line or cell; inline ones join the text around them.
bool breaks_line(std::string name) {
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    static const char* const k_breaking[] = {"br", "p", "div", "tr", "td", "th", "li", "ul", "ol", "table",
                                             "h1", "h2", "h3", "h4", "h5", "h6", "pre", "hr", "form"};
    for (const char* b : k_breaking)
        if (name == b) return true;
    return false;
}

std::string collapse_blanks(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
            blank = true;
            continue;
        }
        // A blank is written only once a further character follows, and not at the start, so
        // leading and trailing runs vanish and inner ones shrink to one.
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace

// A missing or empty setting means the default host, but a set one that is no plain host gives an
// empty address, not the default. The check keeps a path, user name or scheme in the setting from
// changing what the address means. The path argument is appended as given.
std::string admin_service_url(const char* path) {
    std::string host;
    if (SettingsStore(SettingsHive::machine).read_text(k_settings_root, k_admin_service_host_setting, &host) != 0 ||
        host.empty())
        host = k_admin_service_default_host;
    if (!plain_host(host)) return {};
    return "https://" + host + (path ? path : "");
}

std::string admin_service_ca_file() {
    std::string file;
    if (SettingsStore(SettingsHive::machine).read_text(k_settings_root, k_admin_service_ca_setting, &file) != 0)
        return {};
    return file;
}

int wait_pumping(unsigned milliseconds, int end_fd) { return wait_with_messages(milliseconds, end_fd); }

std::string html_page_text(const std::string& page) {
    // Comments hold nothing a reader sees.
    std::string html;
    // They are cut out first because the loop further down copies the text between tags, and
    // next_tag() skips a comment without removing it from that text.
    for (size_t pos = 0; pos < page.size();) {
        const size_t open = page.find("<!--", pos);
        html.append(page, pos, open == std::string::npos ? std::string::npos : open - pos);
        if (open == std::string::npos) break;
        const size_t close = page.find("-->", open + 4);
        pos = close == std::string::npos ? page.size() : close + 3;
    }
    // Without a body tag the whole text is read, which is what makes a bare OK work.
    size_t from = 0, to = html.size();
    for (TAG t = next_tag(html, 0); t.start != std::string::npos; t = next_tag(html, t.end)) {
        if (t.name == "body") {
            from = t.end;
            size_t inner_end;
            element_end(html, t, &inner_end);
            to = inner_end;
            break;
        }
    }
    std::string text;
    size_t pos = from;
    while (pos < to) {
        TAG t = next_tag(html, pos);
        if (t.start == std::string::npos || t.start >= to) {
            append_entity_decoded(&text, html.substr(pos, to - pos));
            break;
        }
        append_entity_decoded(&text, html.substr(pos, t.start - pos));
        if (breaks_line(t.name)) text += ' ';
        pos = t.end;
        if (t.name == "script" || t.name == "style" || t.name == "xml" || t.name == "head" || t.name == "title") {
            size_t inner_end;
            // Jumps past the whole element, so neither its text nor its tags are shown; unclosed,
            // it takes the rest of the page.
            pos = element_end(html, t, &inner_end);
        }
    }
    return collapse_blanks(text);
}

// Takes the first start tag with this id, compared with case, and returns what lies between it and
// its close, markup and entities untouched. An unclosed element runs to the end; a self-closed or
// missing one gives an empty text.
std::string html_element_source(const std::string& html, const std::string& id) {
    for (TAG t = next_tag(html, 0); t.start != std::string::npos; t = next_tag(html, t.end)) {
        if (t.name.empty() || t.name[0] == '/' || t.id != id) continue;
        if (html[t.end - 2] == '/') return {};
        size_t inner_end;
        element_end(html, t, &inner_end);
        return html.substr(t.end, inner_end - t.end);
    }
    return {};
}

C_WEB_FORM::C_WEB_FORM(bool use_events) : use_events_(use_events) {}

C_WEB_FORM::~C_WEB_FORM() { wipe_fields(); }

// clear() alone would drop the values without erasing them from memory, so they are overwritten
// first. Both the destructor and post() come here, so the values of a form never posted go too.
void C_WEB_FORM::wipe_fields() {
    for (S_FORM_FIELD& field : fields_)
        if (!field.value.empty()) OPENSSL_cleanse(field.value.data(), field.value.size());
    fields_.clear();
}

// Values are encoded here, names are not: body() joins them as given, so a name must not need
// encoding. Null counts as empty.
void C_WEB_FORM::add_field(const char* name, const char* value) {
    fields_.push_back(S_FORM_FIELD{name ? name : "", url_encode(value ? value : "")});
}

std::string C_WEB_FORM::body() const {
    std::string text;
    for (const S_FORM_FIELD& field : fields_) {
        if (!text.empty()) text += '&';
        text += field.name + "=" + field.value;
    }
    return text;
}

void C_WEB_FORM::clear_answer() {
    page_source_.clear();
    page_text_.clear();
    data_island_.clear();
}

// Runs one request to its end or time-out and gives 1 only for a complete answer with a status
// below 400. Otherwise it gives 0 and error_status() tells why: negative for a transport error,
// the HTTP status from 400 up, and 0 when the wait ended first. Without fields it is a GET. The
// fields are used up by the call, so a repeated POST needs them added again.
int C_WEB_FORM::post(const char* url) {
    completed_ = 0;
    error_status_ = 0;
    clear_answer();

    HTTPS_REQUEST request;
    request.url = url ? url : "";
    request.post = !fields_.empty();
    if (request.post) {
        request.body = body();
        request.content_type = "application/x-www-form-urlencoded";
        wipe_fields();
    }
    // The body carries passwords of the online account: wiped however the post ends.
    struct BODY_WIPE {
        // Refers to request.body, which is declared earlier and so is still alive when this
        // destructor runs, on each return path.
        std::string& body;
        ~BODY_WIPE() {
            if (!body.empty()) OPENSSL_cleanse(body.data(), body.size());
        }
    } body_wipe{request.body};
    request.ca_file = admin_service_ca_file();
    // A day at most: no setting of the caller's can make the wait endless or wrap around.
    const unsigned wait_ms = static_cast<unsigned>(std::clamp(timeout, 0, 86400)) * 1000u;
    // The wait decides; libcurl's own limit only ends a transfer nobody waits for.
    request.timeout_ms = static_cast<long>(wait_ms) + 1000;
    request.answer_cap = WEB_FORM_ANSWER_CAP;

    HttpsTransfer transfer;
    if (const int started = transfer.start(request); started != 0) {
        error_status_ = -started;
        return 0;
    }
    // The pumping wait keeps the program's events running; the plain one needs no event loop and
    // suits a worker thread. Both results are ignored, since ended() below tells whether the
    // transfer is through.
    if (use_events_)
        wait_pumping(wait_ms, transfer.end_fd());
    else
        transfer.wait(wait_ms);
    // A quit met while waiting ends the wait too: the transfer has not ended then, and
    // the post must not count as done.
    if (!transfer.ended()) {
        transfer.cancel();
        return 0;
    }
    const HTTPS_ANSWER& answer = transfer.finish();
    if (answer.transport_error != 0) {
        error_status_ = -answer.transport_error;
        return 0;
    }
    if (answer.http_status >= 400) {
        error_status_ = static_cast<int>(answer.http_status);
        return 0;
    }
    completed_ = 1;
    page_source_ = answer.body;
    // An answer without a type is read as HTML. In other types a < is plain text, so just the
    // blanks are collapsed.
    const bool html = answer.content_type.empty() || answer.content_type.find("html") != std::string::npos;
    page_text_ = html ? html_page_text(page_source_) : collapse_blanks(page_source_);
    // Searched for whatever the content type, and in page_source_, because page_text_ has lost the
    // markup.
    data_island_ = html_element_source(page_source_, "xmlData");
    return 1;
}
