// HTTPS requests over libcurl's multi interface, so that a cancel wakes the transfer at
// once instead of at its next progress tick.
#include "platform/net/https_transfer.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct RECEIVER {
    std::string* body;
    size_t cap;
};

size_t receive(char* data, size_t size, size_t count, void* context) {
    auto* receiver = static_cast<RECEIVER*>(context);
    const size_t n = size * count;
    if (receiver->body->size() + n > receiver->cap) return 0;  // ends the transfer with a write error
    receiver->body->append(data, n);
    return n;
}

}  // namespace

HttpsTransfer::HttpsTransfer() = default;

HttpsTransfer::~HttpsTransfer() {
    cancel();
    if (end_fd_ >= 0) close(end_fd_);
}

int HttpsTransfer::start(const HTTPS_REQUEST& request) {
    cancel();
    if (end_fd_ >= 0) close(end_fd_);
    end_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (end_fd_ < 0) return errno;
    cancelled_ = false;
    answer_ = HTTPS_ANSWER{};
    global_init();
    try {
        thread_ = std::thread(&HttpsTransfer::run, this, request);
    } catch (const std::system_error& e) {
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    return 0;
}

bool HttpsTransfer::ended() const {
    if (end_fd_ < 0) return false;
    pollfd p{end_fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

bool HttpsTransfer::wait(unsigned timeout_ms) const {
    if (end_fd_ < 0) return false;
    pollfd p{end_fd_, POLLIN, 0};
    const int timeout = timeout_ms > 0x7FFFFFFFu ? -1 : static_cast<int>(timeout_ms);
    int n;
    while ((n = poll(&p, 1, timeout)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

void HttpsTransfer::cancel() {
    if (!thread_.joinable()) return;
    {
        // The handle is published only while the transfer runs, so a wake-up never
        // reaches one already cleaned up.
        std::lock_guard<std::mutex> guard(multi_lock_);
        cancelled_ = true;
        if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
    thread_.join();
}

const HTTPS_ANSWER& HttpsTransfer::finish() {
    if (thread_.joinable()) thread_.join();
    return answer_;
}

void HttpsTransfer::run(HTTPS_REQUEST request) {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    RECEIVER receiver{&answer_.body, request.answer_cap};
    CURLcode result = CURLE_FAILED_INIT;
    if (easy && multi) {
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeout_ms);
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.answer_cap));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiver);
        if (request.post) {
            headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
            // Bodies go at once; no waiting for a "100 Continue" that a server may never send.
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        curl_multi_add_handle(multi, easy);
        {
            std::lock_guard<std::mutex> guard(multi_lock_);
            multi_ = multi;
        }
        int running = 1;
        while (running && !cancelled_) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (running && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
        }
        {
            std::lock_guard<std::mutex> guard(multi_lock_);
            multi_ = nullptr;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        if (cancelled_) result = CURLE_ABORTED_BY_CALLBACK;
        else if (running) result = CURLE_RECV_ERROR;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        answer_.http_status = status;
        const char* type = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer_.content_type = type;
        curl_multi_remove_handle(multi, easy);
    }
    answer_.transport_error = result;
    if (result != CURLE_OK) {
        OPENSSL_cleanse(answer_.body.data(), answer_.body.size());
        answer_.body.clear();
    }
    curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    // This thread's copy of the body may carry passwords (the caller wipes its own).
    OPENSSL_cleanse(request.body.data(), request.body.size());
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(end_fd_, &one, sizeof one);
}
