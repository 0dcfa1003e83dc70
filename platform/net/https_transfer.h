// HttpsTransfer: one HTTPS request, run on a thread of its own so that the caller can
// wait for it as it likes (keeping an event loop turning, or plainly on a worker). Only
// https:// is spoken: the peer's certificate chain and host name are always checked,
// redirects are followed only to https:// addresses, and an answer larger than the cap
// is refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

struct HTTPS_REQUEST {
    std::string url;
    // A POST of this body with the given content type, else a GET.
    bool post = false;
    std::string body;
    std::string content_type;
    // Trusted certificates (PEM); empty: the system's bundle.
    std::string ca_file;
    long timeout_ms = 30000;
    size_t answer_cap = 1 << 20;
};

struct HTTPS_ANSWER {
    // Of the last answer, 0 when none came.
    long http_status = 0;
    // libcurl's code of a failed transfer, 0 when the transfer worked.
    int transport_error = 0;
    std::string body;
    std::string content_type;
};

class HttpsTransfer {
public:
    HttpsTransfer();
    // A transfer still running is cancelled.
    ~HttpsTransfer();
    HttpsTransfer(const HttpsTransfer&) = delete;
    HttpsTransfer& operator=(const HttpsTransfer&) = delete;

    // Starts the request. 0, or an errno value when no thread or descriptor could be made.
    int start(const HTTPS_REQUEST& request);
    // Becomes readable when the transfer has ended (-1 before start).
    int end_fd() const { return end_fd_; }
    bool ended() const;
    // Waits up to timeout_ms for the end without turning any event loop (for worker
    // threads); true once ended. Use wait_with_messages on end_fd() where a loop must turn.
    bool wait(unsigned timeout_ms) const;
    // Stops a running transfer at once and waits for its thread; the answer then says
    // "aborted".
    void cancel();
    // Waits for the thread (after end_fd became readable, this does not block) and
    // hands out the answer.
    const HTTPS_ANSWER& finish();

private:
    void run(HTTPS_REQUEST request);

    std::thread thread_;
    int end_fd_ = -1;
    std::atomic<bool> cancelled_{false};
    std::mutex multi_lock_;
    void* multi_ = nullptr;
    HTTPS_ANSWER answer_;
};
