// A driver client that records its calls and answers from a script, for the steps that
// decide what to ask the driver (the daemon itself is exercised by the end-to-end tests).
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/driver/driver_client.h"

// Stands in for the driver in tests: finds, mounts and unmounts are logged in order in calls, and
// mounts and unmounts take their results from the answers queue. A test fills the queue and the
// open_ fields, runs a step such as open_close_step, then reads the log. Listing drives only
// raises a counter, and asking for a volume file leaves no trace.
struct S_DRIVER_CALL {
    std::string what;
    char letter = 0;
    std::string file;
    int force = 0;
    int attempt = 0;
    bool with_password = false;
};

class C_FAKE_DRIVER : public C_DRIVER {
public:
    C_FAKE_DRIVER() { present_ = 1; }
    int get_version(uint16_t*) override { return 1; }
    VOLUME_ERROR list_drives(char* buffer, size_t size) override {
        ++lists;
        std::snprintf(buffer, size, "%s", open_letters.c_str());
        return VE_SUCCESS;
    }
    VOLUME_ERROR find_drive(char* letter, const char* file) override {
        calls.push_back({"find", 0, file});
        // An empty open_file means nothing is open; on failure the caller's letter stays
        // untouched.
        if (open_file.empty() || open_file != file) return VE_NOT_OPEN;
        *letter = open_letter;
        return VE_SUCCESS;
    }
    VOLUME_ERROR get_volume_file(char* buffer, size_t size, char letter) override {
        std::snprintf(buffer, size, "/volumes/%c.vmkv", letter);
        return VE_SUCCESS;
    }
    VOLUME_ERROR mount(char letter, const char* file, const char* password, int, int, int* grace, int attempt,
                       int) override {
        // Only whether a password pointer came is kept, so an empty password counts as given.
        calls.push_back({"mount", letter, file, 0, attempt, password != nullptr});
        // Set even when the next answer is a failure.
        if (grace) *grace = grace_days;
        return next();
    }
    VOLUME_ERROR unmount_drive(char letter, int force) override {
        calls.push_back({"unmount_drive", letter, {}, force});
        return next();
    }
    VOLUME_ERROR unmount_file(const char* file, int force) override {
        calls.push_back({"unmount_file", 0, file, force});
        return next();
    }

    // With just VE_FILES_OPEN queued, the first unmount is refused and a forced retry succeeds.
    std::deque<VOLUME_ERROR> answers;  // then success
    std::vector<S_DRIVER_CALL> calls;
    std::string open_letters;
    std::string open_file;
    char open_letter = 0;
    int grace_days = 0;
    int lists = 0;

private:
    VOLUME_ERROR next() {
        if (answers.empty()) return VE_SUCCESS;
        const VOLUME_ERROR r = answers.front();
        answers.pop_front();
        return r;
    }
};
