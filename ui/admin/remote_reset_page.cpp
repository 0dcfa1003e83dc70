// The remote reset page: status queries, the request, and the approved answer applied.
#include "ui/admin/remote_reset_page.h"

#include <QApplication>
#include <QEventLoop>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/common/hex.h"
#include "engine/keys/password_quality.h"
#include "engine/reset/admin_service.h"
#include "engine/reset/exchange_key_client.h"
#include "engine/reset/request_job.h"
#include "engine/reset/reset_request.h"
#include "engine/reset/reset_response.h"
#include "platform/files/text_cut.h"
#include "platform/processes/process_heap.h"
#include "ui/admin/admin_state.h"
#include "ui/admin/contact_form.h"
#include "ui/admin/status_browser.h"
#include "ui/secret_text.h"

namespace {

constexpr size_t k_status_text_max = 299;
constexpr size_t k_reset_password_bytes = 256 * 4 + 1;

std::string cut_status(const std::string& text, size_t limit) { return text.substr(0, utf8_cut_length(text, limit)); }

// The shared key kept as text (last byte first) back into its 512 bytes; false for a text
// of another length or with another character.
bool decode_key_text(const char* text, uint8_t key[RESET_KEY_SIZE]) {
    // A key of 512 bytes needs exactly 1024 digits. The null check also covers the case where no
    // key was found for the request.
    if (text == nullptr || std::strlen(text) != 2 * RESET_KEY_SIZE) return false;
    for (size_t i = 0; i < RESET_KEY_SIZE; ++i) {
        // Pairs are read from the end of the text: key[0] comes from offset 1022 and key[511] from
        // offset 0.
        const char* pair = text + 2 * (RESET_KEY_SIZE - 1 - i);
        const int high = hex_digit_checked(pair[0]), low = hex_digit_checked(pair[1]);
        // A bad digit can leave key partly filled. The caller must go by the return value and wipe
        // the array either way.
        if (high < 0 || low < 0) return false;
        // The shift binds tighter than the bitwise or, so digits 10 and 3 give 0xA3.
        key[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// Ties the wait cursor to a scope, so every return restores it. Qt stacks override cursors, so the
// nested query made by read_answer restores its own and leaves the outer one in place.
class C_WAIT_CURSOR {
public:
    C_WAIT_CURSOR() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~C_WAIT_CURSOR() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

C_REMOTE_RESET_PAGE::C_REMOTE_RESET_PAGE(S_ADMIN_STATE& state, QWidget* parent) : C_ADMIN_PAGE(state, parent) {
    browser_ = new C_STATUS_BROWSER(this);
    browser_->setObjectName(QString::number(IDC_REMOTE_BROWSER));
    browser_->setMinimumSize(360, 120);
    status_label_ = new QLabel(this);
    status_label_->setObjectName(QString::number(IDC_REMOTE_STATUS));
    status_label_->setWordWrap(true);
    status_label_->setTextFormat(Qt::PlainText);
    button_ = new QPushButton(this);
    button_->setObjectName(QString::number(IDC_REMOTE_BUTTON));
    // Keeps Enter in a password edit from pressing this button, which could otherwise cancel a
    // request.
    button_->setAutoDefault(false);
    new_password_ = new QLineEdit(this);
    new_password_->setObjectName(QString::number(IDC_REMOTE_NEW_PASSWORD));
    make_password_edit(new_password_);
    retype_ = new QLineEdit(this);
    retype_->setObjectName(QString::number(IDC_REMOTE_RETYPE));
    make_password_edit(retype_);
    auto* form = new QFormLayout;
    form->addRow("Password:", new_password_);
    form->addRow("Retype:", retype_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser_);
    layout->addWidget(status_label_);
    layout->addWidget(button_, 0, Qt::AlignLeft);
    layout->addLayout(form);
    layout->addStretch();

    connect(button_, &QPushButton::clicked, this, [this] { button_pressed(); });
    connect(&timer_, &QTimer::timeout, this, [this] { timer_tick(); });
}

// Defined here, where C_EXCHANGE_KEY_CLIENT is complete; the header only declares it, and
// unique_ptr needs the full type to delete it.
C_REMOTE_RESET_PAGE::~C_REMOTE_RESET_PAGE() = default;

void C_REMOTE_RESET_PAGE::start() {
    // Created first, because refresh and query below both look up the kept request through keys_.
    keys_ = std::make_unique<C_EXCHANGE_KEY_CLIENT>();
    show_resource("StatusLoading.html");
    status_ = RESET_STATUS_UNKNOWN;
    status_text_ = admin_text::contacting;
    // The loading page and text are set before the query, which does not return until its post has
    // ended.
    refresh();
    timer_.start(STATUS_QUERY_INTERVAL_MS);
    query();
}

// Keeps page_source_ equal to what the browser was given. read_answer parses that source, so a
// built-in page goes through the same reading as one from the service.
void C_REMOTE_RESET_PAGE::show_resource(const char* name) {
    page_source_ = status_page_source(name);
    browser_->show_page(page_source_);
}

void C_REMOTE_RESET_PAGE::show_post_failure(int server_error) {
    show_resource(server_error ? "StatusUnknown.html" : "StatusConnection.html");
}

std::string C_REMOTE_RESET_PAGE::kept_request_id() {
    return keys_ ? keys_->kept_request_id(state_.serial_text.c_str()) : std::string();
}

void C_REMOTE_RESET_PAGE::forget_kept_request() {
    if (keys_) keys_->forget_request(state_.serial_text.c_str());
}

void C_REMOTE_RESET_PAGE::timer_tick() {
    // Other statuses are not polled. In particular, a poll during an approval would clear the
    // response_data_ that apply needs while the person is typing the new password.
    if (status_ == RESET_STATUS_UNKNOWN || status_ == RESET_STATUS_NO_SERVICE || status_ == RESET_STATUS_PENDING)
        query();
}

// Asks the service for the status, shows its page or a failure page, and lets read_answer take
// over the result. A pending cancel travels with the same post.
void C_REMOTE_RESET_PAGE::query() {
    C_WAIT_CURSOR wait;
    // An older answer must not remain available if this query brings none.
    response_data_.clear();
    C_WEB_FORM form(true);
    form.timeout = ADMIN_SERVICE_LONG_TIMEOUT;
    add_query_fields(form, state_.brand, state_.serial_text, kept_request_id(), cancel_);
    post_to_service(form, k_query_status_path);
    // The kept id is forgotten only after the post, because the cancel has to name the request.
    // The flag is cleared whatever the answer, so one press sends one cancel.
    if (cancel_) {
        forget_kept_request();
        cancel_ = false;
    }
    const SERVICE_ANSWER answer = service_answer(form);
    if (answer == SERVICE_ANSWERED) {
        page_source_ = form.page_source();
        browser_->show_page(page_source_);
    } else {
        show_post_failure(answer == SERVICE_SERVER_ERROR);
    }
    read_answer();
}

void C_REMOTE_RESET_PAGE::read_answer() {
    S_RESET_INFORMATION information;
    const std::string island = html_element_source(page_source_, "xmlData");
    // Without readable information the status, text and button stay as they were, and refresh is
    // not called.
    if (island.empty() || !read_reset_information(island, &information)) return;
    const int index = reset_status_index(information.status);
    // An unknown status word gives a negative index and keeps the previous status.
    if (index >= 0) status_ = index;
    if (status_ == RESET_STATUS_APPROVED && kept_request_id().empty()) {
        // The answer cannot be opened here (the token server lost the request): start
        // over, asking the service once more rather than for as long as it says so.
        status_ = RESET_STATUS_UNKNOWN;
        // The flag limits the recursion. The first approval without a kept request sets it and
        // queries again; if that answer is also such an approval, the inner call finds the flag
        // set and only refreshes. One outer query therefore leads to at most one more.
        if (!requeried_) {
            requeried_ = true;
            query();
            requeried_ = false;
        } else {
            refresh();
        }
        return;
    }
    status_text_ = cut_status(information.description, k_status_text_max);
    response_data_ = information.data.substr(0, RESET_RESPONSE_TEXT_SIZE);
    refresh();
}

// Derives the controls from status_ and the kept request, so it must run after either changes. The
// password edits open only for an approval; outside the ready status the button cancels, and it is
// enabled only if there is a request to cancel.
void C_REMOTE_RESET_PAGE::refresh() {
    status_label_->setText(QString::fromStdString(status_text_));
    const bool approved = status_ == RESET_STATUS_APPROVED;
    new_password_->setEnabled(approved);
    retype_->setEnabled(approved);
    const bool ready = status_ == RESET_STATUS_READY;
    button_->setText(ready ? admin_text::request_button : admin_text::cancel_button);
    button_->setEnabled(ready || !kept_request_id().empty());
}

void C_REMOTE_RESET_PAGE::button_pressed() {
    switch (status_) {
        case RESET_STATUS_READY: request_reset(); break;
        // The three ways of dropping a request differ. An approved one is forgotten first and the
        // status asked afresh, without a cancel; with no connection it is forgotten locally and
        // nothing is posted; otherwise the service is sent a cancel.
        case RESET_STATUS_APPROVED:
            forget_kept_request();
            query();
            break;
        case RESET_STATUS_NO_CONNECTION:
            forget_kept_request();
            refresh();
            break;
        default:
            cancel_ = true;
            query();
            break;
    }
}

// Collects the contact details, has a job prepare the request, then submits the result. The form
// comes first, so cancelling it changes nothing on the page.
void C_REMOTE_RESET_PAGE::request_reset() {
    S_CONTACT_RECORD contact;
    if (C_CONTACT_FORM(window()).run(&contact) != 1) return;

    C_WAIT_CURSOR wait;
    // The wait below runs event loops, so a second press could otherwise start another request.
    // The timer does not interfere either, since the ready status is not polled.
    button_->setEnabled(false);
    show_resource("StatusProcessing.html");
    response_data_.clear();

    // Shared ownership lets the job object outlive this function if the wait is given up while
    // work is still going on.
    auto job = std::make_shared<S_REQUEST_JOB>();
    state_.brand.copy_record(job->brand_record);
    job->volume_serial = state_.serial_text;
    job->volume_description = state_.description;
    job->volume_path = state_.volume_path;
    std::memcpy(job->volume_public, state_.volume_public, sizeof job->volume_public);
    job->client_name = contact.name;
    job->client_phone = contact.phone;
    job->client_email = contact.email;
    job->admin_email = contact.admin_email;
    job->comment = contact.comment;
    start_request_job(job);

    // Wait while the page stays alive; a job that has not ended by then is given up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_JOB_WAIT_MS);
    // Each short loop handles events for about 20 ms before the flag and the deadline are looked
    // at again. The steady clock keeps changes of the system time from altering the wait.
    while (!job->finished && std::chrono::steady_clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // The outcome is taken from this call and not from the loop's last look at the flag, because
    // the job may end between the two.
    const bool finished = abandon_unless_finished(*job) == 1;
    if (finished && job->succeeded) {
        C_WEB_FORM form(true);
        form.timeout = ADMIN_SERVICE_LONG_TIMEOUT;
        add_submit_fields(form, state_.brand, state_.serial_text, job->request_id, job->request_xml);
        post_to_service(form, k_submit_request_path);
        const SERVICE_ANSWER answer = service_answer(form);
        if (answer == SERVICE_ANSWERED) {
            page_source_ = form.page_source();
            browser_->show_page(page_source_);
        } else {
            // The submission got no usable answer, so the page does not go on treating that
            // request as one to follow or cancel.
            forget_kept_request();
            show_post_failure(answer == SERVICE_SERVER_ERROR);
        }
        read_answer();
    } else {
        admin_message(admin_text::request_failed, PROMPT_ICON::warning);
    }
    // Needed even after read_answer, which can return without refreshing; the button was disabled
    // above and would stay so.
    refresh();
}

bool C_REMOTE_RESET_PAGE::apply() {
    // Without an approval there is nothing to apply, so this succeeds and leaves state_.result
    // alone.
    if (status_ != RESET_STATUS_APPROVED) return true;
    char password[k_reset_password_bytes], retype[k_reset_password_bytes];
    copy_secret(new_password_->text(), password, sizeof password);
    copy_secret(retype_->text(), retype, sizeof retype);
    const auto refuse = [&](const char* text) {
        OPENSSL_cleanse(password, sizeof password);
        OPENSSL_cleanse(retype, sizeof retype);
        admin_message(text);
        return false;
    };
    if (password[0] == '\0' || retype[0] == '\0') return refuse(admin_text::no_new_password);
    if (std::strcmp(password, retype) != 0) return refuse(admin_text::passwords_differ);
    OPENSSL_cleanse(retype, sizeof retype);
    if (!ValidateAgainstPasswordProfile(password)) return refuse(GetPasswordProfileHelpString().c_str());

    // The answer opens only with the key of the request kept for this volume.
    const std::string id = kept_request_id();
    char* key_text = id.empty() || !keys_ ? nullptr : keys_->get(id.c_str());
    uint8_t key[RESET_KEY_SIZE] = {};
    const bool have_key = decode_key_text(key_text, key);
    // The text is wiped before it is freed, since freeing alone would leave the key in heap
    // memory.
    if (key_text) OPENSSL_cleanse(key_text, std::strlen(key_text));
    heap_free(key_text);
    C_RESET_RESPONSE response;
    // The checks run left to right, so nothing is parsed without a key. An answer that opens is
    // still refused unless it grants the reset and names both this volume and the kept request.
    const bool valid = have_key && response.parse(response_data_, key, sizeof key) && response.status() == RESET_GRANTED &&
                       state_.serial_text == response.volume_serial() && id == response.request_id();
    OPENSSL_cleanse(key, sizeof key);
    if (!valid) {
        response.clear();
        OPENSSL_cleanse(password, sizeof password);
        admin_message(admin_text::invalid_response);
        response_data_.clear();
        // The unusable answer and its request are both dropped before the new query, so that query
        // starts afresh. If it brings no status, the unknown one set here keeps the timer asking.
        status_ = RESET_STATUS_UNKNOWN;
        forget_kept_request();
        clear_secret_edit(new_password_);
        clear_secret_edit(retype_);
        query();
        return false;
    }

    uint8_t form[ADMIN_DATA_SIZE];
    // The form must be built before response.clear(), because it takes its data from the
    // response's payload.
    make_admin_data_form(form, ADMIN_DATA_SHARED, response.payload());
    response.clear();
    const S_ADMIN_RESET outcome = reset_password_with_admin_data(state_.volume_path.c_str(), form, password);
    OPENSSL_cleanse(form, sizeof form);

    if (outcome.step == ADMIN_RESET_NEW_PASSWORD) {
        OPENSSL_cleanse(password, sizeof password);
        state_.result = VE_INTERNAL;
        return true;
    }
    // The kept request, status and answer are left in place here, so the same approval can be
    // tried again.
    if (outcome.step != ADMIN_RESET_WRITE) {
        OPENSSL_cleanse(password, sizeof password);
        report_reset_failure(outcome, admin_text::wrong_response_key);
        return false;
    }
    // From the write step on, the request counts as used, even if the write itself failed.
    forget_kept_request();
    state_.result = outcome.result;
    if (outcome.result != VE_SUCCESS) {
        OPENSSL_cleanse(password, sizeof password);
        admin_message(admin_text::reset_error);
        return true;
    }
    wipe(state_.new_password_copy);
    // The copy is taken from the UTF-8 buffer, so the buffer can be wiped only afterwards.
    state_.new_password_copy = QString::fromUtf8(password);
    OPENSSL_cleanse(password, sizeof password);
    clear_secret_edit(new_password_);
    clear_secret_edit(retype_);
    offer_device_update(state_);
    return true;
}
