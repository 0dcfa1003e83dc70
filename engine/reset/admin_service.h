// The requests of the password-reset sheet to the online administration service: the
// check of an administrator card, the report of a local reset, the status query and the
// submission of a remote reset request, and the reading of the service's Information
// answer (carried in the answer page's "xmlData" island).
#pragma once

#include <string>

#include "engine/online/web_form.h"

class C_BRAND_FILE;
class CSmartcardPrivateKey;

inline constexpr char k_verify_smartcard_path[] = "/API/V100/VerifySmartcard.ashx";
inline constexpr char k_log_local_reset_path[] = "/API/V100/LogLocalReset.ashx";
inline constexpr char k_query_status_path[] = "/API/V100/QueryStatus.ashx";
inline constexpr char k_submit_request_path[] = "/API/V100/SubmitPasswordResetRequest.ashx";
constexpr int ADMIN_SERVICE_SHORT_TIMEOUT = 10;  // seconds: card check, reset report, pages
constexpr int ADMIN_SERVICE_LONG_TIMEOUT = 30;   // seconds: status query, submission

// How a post ended, as the sheet tells the person.
enum SERVICE_ANSWER : int {
    SERVICE_ANSWERED,       // the page came without an error status
    SERVICE_SERVER_ERROR,   // the server answered with a status from 201 to 599
    SERVICE_NO_CONNECTION,  // no answer in time, or the transfer failed
};
SERVICE_ANSWER service_answer(const C_WEB_FORM& form);

// Posts the form to the path of the service.
int post_to_service(C_WEB_FORM& form, const char* path);

enum SMARTCARD_CHECK : int {
    SMARTCARD_VERIFIED,
    SMARTCARD_NOT_RECOGNISED,  // "INVALID"
    SMARTCARD_DISABLED,        // "DENIED"
    SMARTCARD_BAD_DATA,        // any other answer
    SMARTCARD_SERVER_ERROR,
    SMARTCARD_NO_CONNECTION,
};
// The service's verdict on the card's administrator key. A key without an online login
// is not known to the service and counts as verified.
SMARTCARD_CHECK verify_smartcard(const CSmartcardPrivateKey& key, bool use_events);

// What a local reset reports. Failures are not the person's concern and are not reported.
struct S_LOCAL_RESET_REPORT {
    const C_BRAND_FILE* brand = nullptr;
    const CSmartcardPrivateKey* key = nullptr;  // only when the card's key was read
    std::string volume_serial;
    std::string volume_path;
    std::string volume_description;
};
// Only for a brand with an online account; 1 when posted and answered.
int log_local_reset(const S_LOCAL_RESET_REPORT& report, bool use_events);

// The fields of a status query (and of a cancel when cancel is set); request_id empty
// when no request is kept for the volume.
void add_query_fields(C_WEB_FORM& form, const C_BRAND_FILE& brand, const std::string& volume_serial,
                      const std::string& request_id, bool cancel);
void add_submit_fields(C_WEB_FORM& form, const C_BRAND_FILE& brand, const std::string& volume_serial,
                       const std::string& request_id, const std::string& request_xml);

// The request's states as the service names them; the index is the page's state.
enum RESET_STATUS : int {
    RESET_STATUS_UNKNOWN,
    RESET_STATUS_NO_CONNECTION,
    RESET_STATUS_DISABLED,
    RESET_STATUS_NO_SERVICE,
    RESET_STATUS_NO_ACCOUNT,
    RESET_STATUS_READY,
    RESET_STATUS_PENDING,
    RESET_STATUS_APPROVED,
    RESET_STATUS_EXPIRED,
    RESET_STATUS_DENIED,
    RESET_STATUS_CANCELLED,
    RESET_STATUS_ERROR,
    RESET_STATUS_COUNT,
};
extern const char* const k_reset_status_words[RESET_STATUS_COUNT];
// The index of the word (matched exactly); -1 for any other.
int reset_status_index(const std::string& word);

struct S_RESET_INFORMATION {
    std::string status, description, request_id, data;
};
// Reads the Information document of an island; 1 when it parsed and has Status,
// Description and Data (RequestID may be missing), else 0 and *out is left alone.
int read_reset_information(const std::string& island, S_RESET_INFORMATION* out);

// The 16-byte serials of brands and cards as the service names them.
std::string serial_text(const uint8_t* serial16);
// A volume's group serial as the contact page keeps it: the first 8 characters of the
// text, empty when the header has none (all zero).
std::string group_serial_text(const uint8_t* serial16);
