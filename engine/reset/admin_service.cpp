// The password-reset sheet's requests to the online administration service.
#include "engine/reset/admin_service.h"

#include <pugixml.hpp>

#include <cstring>

#include "engine/brand/brand_file.h"
#include "engine/brand/private_key.h"
#include "engine/common/hex.h"
#include "platform/files/text_cut.h"
#include "platform/processes/session_names.h"

// Talks to the online service by filling a C_WEB_FORM, posting it through post_to_service and
// letting service_answer sort the form's state into answered, server error or no connection. The
// card check then compares the page text with three words, while the local reset report only needs
// to know that an answer came. Status queries and submissions just get their fields here; posting
// them is left to the caller. For a reply, read_reset_information pulls the texts out of the XML
// and reset_status_index turns a status word into its place in this table, whose order must match
// RESET_STATUS.
const char* const k_reset_status_words[RESET_STATUS_COUNT] = {
    "Unknown", "NoConnection", "Disabled", "NoService", "NoAccount", "Ready",
    "Pending", "Approved",     "Expired",  "Denied",    "Cancelled", "Error",
};

SERVICE_ANSWER service_answer(const C_WEB_FORM& form) {
    if (form.completed() && form.error_status() == 0) return SERVICE_ANSWERED;
    const int status = form.error_status();
    // A form with error status 404 gives a server error; one that never completed and has status 0
    // gives no connection.
    return status >= 201 && status <= 599 ? SERVICE_SERVER_ERROR : SERVICE_NO_CONNECTION;
}

int post_to_service(C_WEB_FORM& form, const char* path) {
    const std::string url = admin_service_url(path);
    return form.post(url.c_str());
}

std::string serial_text(const uint8_t* serial16) { return vmk::bytes_to_hex(serial16, 16); }

std::string group_serial_text(const uint8_t* serial16) {
    static const uint8_t zero[16] = {};
    // The null test must come first, since memcmp would read through the pointer.
    if (serial16 == nullptr || std::memcmp(serial16, zero, sizeof zero) == 0) return "";
    return serial_text(serial16).substr(0, 8);
}

SMARTCARD_CHECK verify_smartcard(const CSmartcardPrivateKey& key, bool use_events) {
    const S_PRIVATE_KEY_ENTRY& entry = key.entry();
    // strnlen stops at the array's end, so an account that fills the field without a terminator is
    // still read within bounds.
    const std::string login(entry.online_account, strnlen(entry.online_account, sizeof entry.online_account));
    if (login.empty()) return SMARTCARD_VERIFIED;

    C_WEB_FORM form(use_events);
    form.timeout = ADMIN_SERVICE_SHORT_TIMEOUT;
    form.add_field("login", login.c_str());
    form.add_field("smartcardserial", serial_text(key.card_serial()).c_str());
    form.add_field("groupserial", serial_text(key.group_serial()).c_str());
    // The return value is not needed, because service_answer reads the outcome from the form
    // itself.
    post_to_service(form, k_verify_smartcard_path);
    switch (service_answer(form)) {
        case SERVICE_SERVER_ERROR: return SMARTCARD_SERVER_ERROR;
        case SERVICE_NO_CONNECTION: return SMARTCARD_NO_CONNECTION;
        case SERVICE_ANSWERED: break;
    }
    const std::string& answer = form.page_text();
    if (answer == "OK") return SMARTCARD_VERIFIED;
    if (answer == "INVALID") return SMARTCARD_NOT_RECOGNISED;
    if (answer == "DENIED") return SMARTCARD_DISABLED;
    return SMARTCARD_BAD_DATA;
}

int log_local_reset(const S_LOCAL_RESET_REPORT& report, bool use_events) {
    if (report.brand == nullptr || !report.brand->is_loaded()) return 0;
    const char* account = report.brand->online_account();
    if (account == nullptr || account[0] == '\0') return 0;

    C_WEB_FORM form(use_events);
    form.timeout = ADMIN_SERVICE_SHORT_TIMEOUT;
    form.add_field("login", account);
    if (report.key && report.key->is_loaded())
        form.add_field("smartcardserial", serial_text(report.key->card_serial()).c_str());
    form.add_field("groupserial", serial_text(report.brand->group_serial()).c_str());
    form.add_field("volumeserial", report.volume_serial.c_str());
    form.add_field("volumefilename", report.volume_path.c_str());
    form.add_field("volumedescription", report.volume_description.c_str());
    const std::string computer = computer_name(), user = user_name();
    // substr counts bytes and could split a multi-byte character, so the limits of 15 and 256 go
    // through utf8_cut_length first.
    form.add_field("computername", computer.substr(0, utf8_cut_length(computer, 15)).c_str());
    form.add_field("useraccount", user.substr(0, utf8_cut_length(user, 256)).c_str());
    post_to_service(form, k_log_local_reset_path);
    return service_answer(form) == SERVICE_ANSWERED ? 1 : 0;
}

void add_query_fields(C_WEB_FORM& form, const C_BRAND_FILE& brand, const std::string& volume_serial,
                      const std::string& request_id, bool cancel) {
    form.add_field("login", brand.online_account());
    form.add_field("groupserial", serial_text(brand.group_serial()).c_str());
    // With no request kept, the query carries only the login and group serial, and volume_serial
    // goes unused.
    if (!request_id.empty()) {
        form.add_field("requestid", request_id.c_str());
        form.add_field("volumeserial", volume_serial.c_str());
    }
    if (cancel) form.add_field("action", "cancel");
}

void add_submit_fields(C_WEB_FORM& form, const C_BRAND_FILE& brand, const std::string& volume_serial,
                       const std::string& request_id, const std::string& request_xml) {
    form.add_field("login", brand.online_account());
    form.add_field("groupserial", serial_text(brand.group_serial()).c_str());
    form.add_field("volumeserial", volume_serial.c_str());
    form.add_field("requestid", request_id.c_str());
    form.add_field("xmldata", request_xml.c_str());
}

int reset_status_index(const std::string& word) {
    // "Ready" matches at index 5, which is RESET_STATUS_READY; "ready" matches nothing and gives
    // -1.
    for (int i = 0; i < RESET_STATUS_COUNT; ++i)
        if (word == k_reset_status_words[i]) return i;
    return -1;
}

int read_reset_information(const std::string& island, S_RESET_INFORMATION* out) {
    pugi::xml_document document;
    if (!document.load_buffer(island.data(), island.size())) return 0;
    const pugi::xml_node information = document.select_node("//Information").node();
    if (!information) return 0;
    const pugi::xml_node status = information.child("Status"), description = information.child("Description"),
                         data = information.child("Data");
    // Tested before the first assignment, so a refused document cannot leave *out half filled. An
    // element that is present but empty passes and yields an empty string.
    if (!status || !description || !data) return 0;
    out->status = status.text().get();
    out->description = description.text().get();
    out->data = data.text().get();
    // A missing RequestID gives a null node, whose text reads as "", so any earlier id in *out is
    // still replaced.
    out->request_id = information.child("RequestID").text().get();
    return 1;
}
