// HTTPS requests over libcurl's multi interface, so that a cancel wakes the transfer at
// once instead of at its next progress tick.
#include "platform/net/https_transfer.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <type_traits>

namespace {

// libcurl, and the score of libraries under it (TLS, HTTP/2, LDAP, Kerberos, IDN ...), are
// loaded at the first transfer instead of at the start of every program that links this
// library: few programs ever make one, and loading them took tens of milliseconds of every
// start. The library is the one the build compiled against (its soname), from the system's
// own library folders.
struct S_CURL {
    bool loaded = false;
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLM* (*multi_init)() = nullptr;
    CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
    CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
    CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
    CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
};

const S_CURL& curl() {
    static const S_CURL api = [] {
        S_CURL a;
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) return a;
        bool found = true;
        auto get = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            found = found && function;
        };
        get(a.global_init, "curl_global_init");
        get(a.easy_init, "curl_easy_init");
        get(a.easy_setopt, "curl_easy_setopt");
        get(a.easy_getinfo, "curl_easy_getinfo");
        get(a.easy_cleanup, "curl_easy_cleanup");
        get(a.slist_append, "curl_slist_append");
        get(a.slist_free_all, "curl_slist_free_all");
        get(a.multi_init, "curl_multi_init");
        get(a.multi_add_handle, "curl_multi_add_handle");
        get(a.multi_remove_handle, "curl_multi_remove_handle");
        get(a.multi_perform, "curl_multi_perform");
        get(a.multi_poll, "curl_multi_poll");
        get(a.multi_wakeup, "curl_multi_wakeup");
        get(a.multi_info_read, "curl_multi_info_read");
        get(a.multi_cleanup, "curl_multi_cleanup");
        // Kept loaded for the life of the process: transfers may run on other threads.
        a.loaded = found && a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return a;
    }();
    return api;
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
    curl();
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
        if (multi_) curl().multi_wakeup(static_cast<CURLM*>(multi_));
    }
    thread_.join();
}

const HTTPS_ANSWER& HttpsTransfer::finish() {
    if (thread_.joinable()) thread_.join();
    return answer_;
}

void HttpsTransfer::run(HTTPS_REQUEST request) {
    // Without libcurl the transfer fails as one that could not start.
    const S_CURL& api = curl();
    CURL* easy = api.loaded ? api.easy_init() : nullptr;
    CURLM* multi = api.loaded ? api.multi_init() : nullptr;
    curl_slist* headers = nullptr;
    RECEIVER receiver{&answer_.body, request.answer_cap};
    CURLcode result = CURLE_FAILED_INIT;
    if (easy && multi) {
        api.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        api.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        api.easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!request.ca_file.empty()) api.easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
        api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeout_ms);
        api.easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.answer_cap));
        api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, receive);
        api.easy_setopt(easy, CURLOPT_WRITEDATA, &receiver);
        if (request.post) {
            headers = api.slist_append(headers, ("Content-Type: " + request.content_type).c_str());
            // Bodies go at once; no waiting for a "100 Continue" that a server may never send.
            headers = api.slist_append(headers, "Expect:");
            api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            api.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        api.multi_add_handle(multi, easy);
        {
            std::lock_guard<std::mutex> guard(multi_lock_);
            multi_ = multi;
        }
        int running = 1;
        while (running && !cancelled_) {
            if (api.multi_perform(multi, &running) != CURLM_OK) break;
            if (running && api.multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
        }
        {
            std::lock_guard<std::mutex> guard(multi_lock_);
            multi_ = nullptr;
        }
        int left = 0;
        while (CURLMsg* message = api.multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        if (cancelled_) result = CURLE_ABORTED_BY_CALLBACK;
        else if (running) result = CURLE_RECV_ERROR;
        long status = 0;
        api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        answer_.http_status = status;
        const char* type = nullptr;
        if (api.easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer_.content_type = type;
        api.multi_remove_handle(multi, easy);
    }
    answer_.transport_error = result;
    if (result != CURLE_OK) {
        OPENSSL_cleanse(answer_.body.data(), answer_.body.size());
        answer_.body.clear();
    }
    if (headers) api.slist_free_all(headers);
    if (easy) api.easy_cleanup(easy);
    if (multi) api.multi_cleanup(multi);
    // This thread's copy of the body may carry passwords (the caller wipes its own).
    OPENSSL_cleanse(request.body.data(), request.body.size());
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(end_fd_, &one, sizeof one);
}
