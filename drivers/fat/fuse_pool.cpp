// The threads that serve a FUSE session (a FAT folder's, a daemon's disk folder). The
// kernel hands each request to the thread that has waited longest in the device, so a
// pool whose idle threads all wait there sends a lone stream of requests (one reader,
// queue depth 1) through every thread in turn: each wakes cold, on a processor that has
// gone idle in the meantime, and the wake costs more than the request. Here at most two
// threads wait in the device while the pool is quiet; the others wait in a stack and are
// called back newest first when no reader is left. A lone stream keeps to two warm
// threads, and a burst still finds threads ready, up to the limit, without starting or
// ending one per request.
#include <algorithm>
#include <chrono>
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

// Sent to a thread waiting in the device to make it look at the pool again; its handler
// does nothing, and it is installed without restarting, so the wait returns EINTR.
int kick_signal()
{
    static const int sig = [] {
        const int s = SIGRTMIN + 7;
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(s, &sa, nullptr);
        return s;
    }();
    return sig;
}

}  // namespace

C_FUSE_POOL::C_FUSE_POOL(fuse_session* session) : session_(session)
{
    threads_.reserve(k_max_threads);
    workers_.reserve(k_max_threads);
}

void C_FUSE_POOL::run()
{
    std::unique_lock<std::mutex> g(mu_);
    if (stop_)
        return;
    ++readers_;
    start_thread();
    ended_.wait(g, [&] { return alive_ == 0; });
    std::vector<std::thread> threads = std::move(threads_);
    g.unlock();
    for (std::thread& t : threads)
        t.join();
}

void C_FUSE_POOL::end()
{
    const int sig = kick_signal();
    std::unique_lock<std::mutex> g(mu_);
    leave_all();
    // A kick that lands just before a thread enters the device is lost: kick again until
    // every thread has come out. A thread leaves the records only under mu_.
    while (alive_ > 0) {
        for (S_WORKER* w : workers_) {
            std::lock_guard<std::mutex> d(w->device_lock);
            if (w->in_device)
                pthread_kill(w->self, sig);
        }
        ended_.wait_for(g, std::chrono::milliseconds(10));
    }
}

// Under mu_.
void C_FUSE_POOL::leave_all()
{
    stop_ = true;
    for (S_WORKER* p : parked_)
        p->wake.notify_one();
    parked_.clear();
}

// Under mu_; the new thread counts as a reader already. Where no thread can start, the
// ones there are serve on.
void C_FUSE_POOL::start_thread()
{
    ++alive_;
    try {
        threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
        --alive_;
        --readers_;
    }
}

// Under mu_, after a thread took a request: a reader again when none is left. A thread
// that has served its request reads again while the readers are short, so under a steady
// stream nothing is called back.
void C_FUSE_POOL::refill()
{
    if (stop_ || readers_ > 0)
        return;
    if (!parked_.empty()) {
        S_WORKER* p = parked_.back();
        parked_.pop_back();
        p->called = true;
        ++readers_;
        p->wake.notify_one();
    } else if (alive_ < k_max_threads) {
        ++readers_;
        start_thread();
    }
}

void C_FUSE_POOL::serve()
{
    // Stop signals belong to the program's own thread that waits for them; the kick is
    // let through whatever the starting thread blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&stop_signals, s);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    sigset_t kick;
    sigemptyset(&kick);
    sigaddset(&kick, kick_signal());
    pthread_sigmask(SIG_UNBLOCK, &kick, nullptr);

    pthread_setname_np(pthread_self(), "fuse-pool");

    fuse_buf buf{};
    S_WORKER me;
    me.self = pthread_self();
    std::unique_lock<std::mutex> g(mu_);
    workers_.push_back(&me);
    g.unlock();
    for (;;) {
        // An exited session may already be going: its device is not read again.
        if (stop_ || fuse_session_exited(session_)) {
            --readers_;
            break;
        }
        // Only the wait in the device is ever kicked: the flag is set and cleared under
        // the thread's own lock, which is not held in between.
        {
            std::lock_guard<std::mutex> d(me.device_lock);
            me.in_device = true;
        }
        const int got = fuse_session_receive_buf(session_, &buf);
        {
            std::lock_guard<std::mutex> d(me.device_lock);
            me.in_device = false;
        }
        if (got == -EINTR)
            continue;
        // Serving first, so a thread that looks at both counts never finds the pool idle
        // while this one is only between them.
        if (got > 0)
            ++serving_;
        const int readers = --readers_;
        if (got <= 0 || fuse_session_exited(session_)) {
            // The connection ended (or failed): everyone leaves, parked or not, once the
            // request in hand is answered.
            g.lock();
            leave_all();
            g.unlock();
            if (got <= 0)
                break;
        } else if (readers == 0) {
            g.lock();
            refill();
            g.unlock();
        }
        fuse_session_process_buf(session_, &buf);
        --serving_;
        if (stop_)
            break;
        // While others serve, requests come faster than one at a time: every thread waits
        // in the device, as many as the kernel may need at once.
        if (readers_ < k_readers || serving_ > 0) {
            ++readers_;
            continue;
        }
        g.lock();
        // Looked at again where refill() looks: a reader that left meanwhile either finds
        // this one parked or this one finds the device short.
        if (!stop_ && (readers_ < k_readers || serving_ > 0)) {
            ++readers_;
            g.unlock();
            continue;
        }
        if (stop_) {
            g.unlock();
            break;
        }
        me.called = false;
        parked_.push_back(&me);
        me.wake.wait(g, [&] { return me.called || stop_; });
        g.unlock();
        if (stop_)
            break;
    }
    std::free(buf.mem);
    g.lock();
    workers_.erase(std::find(workers_.begin(), workers_.end(), &me));
    if (--alive_ == 0)
        ended_.notify_all();
}

void serve_fuse_session(fuse_session* session)
{
    C_FUSE_POOL(session).run();
}
