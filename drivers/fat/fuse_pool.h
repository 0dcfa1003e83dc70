// Serving a FUSE session on a pool of threads that keeps a lone stream of requests to a
// few warm ones.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

#include <atomic>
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
        // Its own lock, not the pool's: taken twice for every request, by this thread
        // alone except while the pool ends.
        std::mutex device_lock;
        bool in_device = false;
        pthread_t self{};
    };

    void start_thread();
    void refill();
    void serve();
    void leave_all();

    fuse_session* const session_;
    // Guards the threads' records, parking and starting. A request in a steady stream
    // does not take it: the counts below are counted without it, and every choice they
    // lead to that could leave the device without a reader (parking, calling one back)
    // is made again under it.
    std::mutex mu_;
    std::condition_variable ended_;
    std::vector<std::thread> threads_;
    std::vector<S_WORKER*> workers_;  // every thread's record
    std::vector<S_WORKER*> parked_;   // the newest last
    std::atomic<int> readers_{0};     // threads in the device or on their way there
    std::atomic<int> serving_{0};     // threads between a request and its answer
    int alive_ = 0;
    std::atomic<bool> stop_{false};
};

// C_FUSE_POOL(session).run(): for a session that ends with its connection.
void serve_fuse_session(fuse_session* session);
