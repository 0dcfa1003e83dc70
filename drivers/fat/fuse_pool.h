// Serving a FUSE session on a pool of threads that keeps a lone stream of requests to a
// few warm ones.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

class C_FUSE_POOL {
public:
    // Threads at most, each named "fuse-pool". Sixteen on one connection spent more of
    // their time on the device's queue lock than they gained: random reads at depth 16
    // ran about a fifth faster with eight on an idle eight-processor machine. On two busy
    // processors sixteen ran faster again, by taking a larger share of them from the
    // programs beside them.
    static constexpr int k_max_threads = 8;

    explicit C_FUSE_POOL(fuse_session* session);
    C_FUSE_POOL(const C_FUSE_POOL&) = delete;
    C_FUSE_POOL& operator=(const C_FUSE_POOL&) = delete;

    // Serves the session's requests until the kernel ends the connection (an unmount, or
    // the last handle of a detached folder closed) or end() is called.
    void run();
    // From another thread: every thread leaves once the request in hand is answered, the
    // ones waiting in the device at once. Returns when every thread has left.
    void end();

private:
    struct S_WORKER {
        std::condition_variable wake;
        bool called = false;
        bool in_device = false;
        pthread_t self{};
    };

    void start_thread();
    void refill();
    void serve();
    void leave_all();

    fuse_session* const session_;
    std::mutex mu_;
    std::condition_variable ended_;
    std::vector<std::thread> threads_;
    std::vector<S_WORKER*> workers_;  // every thread's record
    std::vector<S_WORKER*> parked_;   // the newest last
    int readers_ = 0;                 // threads in the device or on their way there
    int serving_ = 0;                 // threads between a request and its answer
    int alive_ = 0;
    bool stop_ = false;
};

// C_FUSE_POOL(session).run(): for a session that ends with its connection.
void serve_fuse_session(fuse_session* session);
