// A named block of shared memory between two processes of the same user (POSIX shared
// memory). The name carries the user's uid, the block is created exclusively with mode
// 0600, and a block that exists already is used only when this user owns it and nobody
// else may read or write it: a block planted by another user is refused.
#pragma once

#include <cstddef>
#include <string>

class C_SHARED_BLOCK {
public:
    C_SHARED_BLOCK() = default;
    ~C_SHARED_BLOCK();
    C_SHARED_BLOCK(const C_SHARED_BLOCK&) = delete;
    C_SHARED_BLOCK& operator=(const C_SHARED_BLOCK&) = delete;

    // Creates or opens the block of that size and maps all of it. Without a name a fresh
    // GUID text is used. False (errno set) for a bad name, a refused block or a failure.
    bool open(size_t size, const char* name);
    // Unmaps the view and closes the handle; the name stays.
    void close();
    // Removes the name, so that nobody opens this block again; the view stays usable.
    void unlink();

    bool was_created() const { return created_; }
    void* data() const { return view_; }
    size_t size() const { return size_; }
    // The system-wide name ("/vellumark-<uid>-<name>").
    const std::string& name() const { return name_; }

private:
    void* view_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
    std::string name_;
    bool created_ = false;
};

// The system-wide name of a block name for this user.
std::string shared_block_name(const char* name);
