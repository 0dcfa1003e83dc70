// The threads that serve a FAT folder's FUSE session. The kernel hands each request to the
// thread that has waited longest in the device, so a pool whose idle threads all wait
// there sends a lone stream of requests (one reader, queue depth 1) through every thread
// in turn: each wakes cold, on a processor that has gone idle in the meantime, and the
// wake costs more than the request. Here at most two threads wait in the device while the
// pool is quiet; the others wait in a stack and are called back newest first when no
// reader is left. A lone stream keeps to two warm threads, and a burst still finds
// threads ready, up to the limit, without starting or ending one per request.
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "drivers/fat/fuse_pool.h"

namespace {

constexpr int k_readers = 2;
constexpr int k_threads = 16;

class C_FUSE_POOL {
public:
    explicit C_FUSE_POOL(fuse_session* session) : session_(session) { threads_.reserve(k_threads); }

    void run()
    {
        std::unique_lock<std::mutex> g(mu_);
        ++readers_;
        start_thread();
        ended_.wait(g, [&] { return alive_ == 0; });
        std::vector<std::thread> threads = std::move(threads_);
        g.unlock();
        for (std::thread& t : threads)
            t.join();
    }

private:
    struct S_PARKED {
        std::condition_variable wake;
        bool called = false;
    };

    // Under mu_; the new thread counts as a reader already. Where no thread can start,
    // the ones there are serve on.
    void start_thread()
    {
        ++alive_;
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            --alive_;
            --readers_;
        }
    }

    // Under mu_, after a thread took a request: a reader again when none is left. A
    // thread that has served its request reads again while the readers are short, so
    // under a steady stream nothing is called back.
    void refill()
    {
        if (stop_ || readers_ > 0)
            return;
        if (!parked_.empty()) {
            S_PARKED* p = parked_.back();
            parked_.pop_back();
            p->called = true;
            ++readers_;
            p->wake.notify_one();
        } else if (alive_ < k_threads) {
            ++readers_;
            start_thread();
        }
    }

    void serve()
    {
        // Stop signals belong to the program's own thread that waits for them.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            sigaddset(&stop_signals, s);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

        fuse_buf buf{};
        S_PARKED parked;
        for (;;) {
            const int got = fuse_session_receive_buf(session_, &buf);
            if (got == -EINTR)
                continue;
            {
                std::lock_guard<std::mutex> g(mu_);
                --readers_;
                if (got > 0)
                    ++serving_;
                if (got <= 0 || fuse_session_exited(session_)) {
                    // The connection ended (or failed): everyone leaves, parked or not,
                    // once the request in hand is answered.
                    stop_ = true;
                    for (S_PARKED* p : parked_)
                        p->wake.notify_one();
                    parked_.clear();
                    if (got <= 0)
                        break;
                } else {
                    refill();
                }
            }
            fuse_session_process_buf(session_, &buf);
            std::unique_lock<std::mutex> g(mu_);
            --serving_;
            if (stop_)
                break;
            // While others serve, requests come faster than one at a time: every thread
            // waits in the device, as many as the kernel may need at once.
            if (readers_ < k_readers || serving_ > 0) {
                ++readers_;
                continue;
            }
            parked.called = false;
            parked_.push_back(&parked);
            parked.wake.wait(g, [&] { return parked.called || stop_; });
            if (stop_)
                break;
        }
        std::free(buf.mem);
        std::lock_guard<std::mutex> g(mu_);
        if (--alive_ == 0)
            ended_.notify_all();
    }

    fuse_session* const session_;
    std::mutex mu_;
    std::condition_variable ended_;
    std::vector<std::thread> threads_;
    std::vector<S_PARKED*> parked_;  // the newest last
    int readers_ = 0;                // threads in the device or on their way there
    int serving_ = 0;                // threads between a request and its answer
    int alive_ = 0;
    bool stop_ = false;
};

}  // namespace

void serve_fuse_session(fuse_session* session)
{
    C_FUSE_POOL(session).run();
}
