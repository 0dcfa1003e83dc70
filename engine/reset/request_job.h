// The work behind "Request Password Reset", done away from the page's thread: a new reset
// request for the volume, kept in the token server until the administrator answers, and
// the fields that submit it. The page waits a bounded time; a job that ends after the page
// stopped waiting is abandoned: its result is dropped and the request it kept is forgotten,
// so nothing waits in the token server for an answer that was never asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/brand/brand_file.h"
#include "engine/brand/brand_record.h"

struct S_REQUEST_JOB {
    // In: copies, so the job never reaches into the page.
    uint8_t brand_record[BRAND_RECORD_SIZE] = {};
    std::string volume_serial, volume_description, volume_path;
    uint8_t volume_public[BRAND_PUBLIC_SIZE] = {};
    std::string client_name, client_phone, client_email, admin_email, comment;

    // Out, once finished is set.
    std::string request_id, request_xml;
    int succeeded = 0;

    std::atomic<bool> finished{false};
    std::mutex lock;
    bool abandoned = false;  // under lock
};

// Runs the job on a thread of its own; the job stays alive until both sides let it go.
void start_request_job(const std::shared_ptr<S_REQUEST_JOB>& job);
// The page stops waiting: 1 when the job had finished (its result stands), else 0 and the
// job cleans up after itself when it ends.
int abandon_unless_finished(S_REQUEST_JOB& job);
// The job's work on the calling thread (the thread start_request_job makes runs this).
void run_request_job(S_REQUEST_JOB& job);
