#include "engine/header/header_backup.h"

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/common/le.h"
#include "engine/prompts/prompter.h"
#include "platform/files/file_util.h"
#include "platform/files/host_file.h"

using vmk::load_le32;
using vmk::store_le32;

namespace {
// Slot fields, from the slot start.
constexpr size_t k_in_use = 0, k_time_low = 4, k_time_high = 8, k_sum = 12, k_state = 16, k_copy = 20;
constexpr uint32_t k_state_new = 0, k_state_good = 1;
}  // namespace

uint32_t backup_sum(const uint8_t* copy) {
    uint32_t sum = 0;
    for (size_t i = 0; i < BACKUP_COPY_SIZE; i += 4) sum += load_le32(copy + i);
    return sum;
}

C_HEADER_BACKUP::C_HEADER_BACKUP(HostFile& file, const std::string& file_name)
    : file_(file), file_name_(file_name), stream_name_(file_name + BACKUP_STREAM_SUFFIX) {
    usable_ = file_.is_open() && file_name_.size() > 3 && host_has_named_streams(file_name_);
}

C_HEADER_BACKUP::~C_HEADER_BACKUP() {
    if (!stream_.empty()) OPENSSL_cleanse(stream_.data(), stream_.size());
    if (!start_.empty()) OPENSSL_cleanse(start_.data(), start_.size());
}

uint8_t* C_HEADER_BACKUP::slot(uint32_t index) { return stream_.data() + BACKUP_HEAD_SIZE + index * BACKUP_SLOT_SIZE; }

uint32_t C_HEADER_BACKUP::newest_slot() const {
    const uint32_t next = load_le32(stream_.data() + 20);
    return next == 0 ? BACKUP_SLOTS - 1 : next - 1;
}

bool C_HEADER_BACKUP::open_stream(bool writable, bool create) {
    if (!usable()) return false;
    stream_.clear();
    const int error = read_whole_file(stream_name_, &stream_, BACKUP_STREAM_SIZE * 2);
    if (error != 0 && error != ENOENT) return false;
    if (error == ENOENT || stream_.size() < BACKUP_STREAM_SIZE) {
        // Missing, or short (which counts as missing): a writable use starts afresh.
        if (!writable || !create) return false;
        stream_.assign(BACKUP_STREAM_SIZE, 0);
        store_le32(stream_.data(), BACKUP_MAGIC);
        store_le32(stream_.data() + 4, BACKUP_VERSION);
        store_le32(stream_.data() + 16, BACKUP_SLOTS);
        return write_stream();
    }
    stream_.resize(BACKUP_STREAM_SIZE);
    if (load_le32(stream_.data()) != BACKUP_MAGIC || load_le32(stream_.data() + 4) != BACKUP_VERSION ||
        load_le32(stream_.data() + 16) != BACKUP_SLOTS || load_le32(stream_.data() + 20) >= BACKUP_SLOTS) {
        remove_file(stream_name_);
        return false;
    }
    return true;
}

bool C_HEADER_BACKUP::write_stream() {
    const uint64_t now = file_write_time(file_name_);
    store_le32(stream_.data() + 8, static_cast<uint32_t>(now));
    store_le32(stream_.data() + 12, static_cast<uint32_t>(now >> 32));
    return write_file_atomically(stream_name_, stream_.data(), stream_.size()) == 0;
}

bool C_HEADER_BACKUP::read_file_start() {
    start_.assign(BACKUP_COPY_SIZE, 0);
    size_t done = 0;
    return file_.read_at(0, start_.data(), start_.size(), &done) == 0 && done == BACKUP_COPY_SIZE;
}

bool C_HEADER_BACKUP::write_file_start(const uint8_t* copy) {
    return file_.writable() && file_.write_at(0, copy, BACKUP_COPY_SIZE) == 0 && file_.sync_data() == 0;
}

void C_HEADER_BACKUP::record(bool mark_previous_good, bool forget_older) {
    if (!open_stream(true, true) || !read_file_start()) return;
    const uint32_t newest = newest_slot();
    if (forget_older) {
        for (uint32_t i = 0; i < BACKUP_SLOTS; ++i) store_le32(slot(i) + k_in_use, 0);
    } else if (mark_previous_good && load_le32(slot(newest) + k_in_use) == 1) {
        store_le32(slot(newest) + k_state, k_state_good);
    }
    const uint32_t next = load_le32(stream_.data() + 20);
    uint8_t* s = slot(next);
    const uint64_t time = file_write_time(file_name_);
    store_le32(s + k_in_use, 1);
    store_le32(s + k_time_low, static_cast<uint32_t>(time));
    store_le32(s + k_time_high, static_cast<uint32_t>(time >> 32));
    std::memcpy(s + k_copy, start_.data(), BACKUP_COPY_SIZE);
    store_le32(s + k_sum, backup_sum(start_.data()));
    store_le32(s + k_state, k_state_new);
    store_le32(stream_.data() + 20, (next + 1) % BACKUP_SLOTS);
    write_stream();
}

void C_HEADER_BACKUP::check_at_open() {
    // Without a stream there is nothing to compare; no empty stream is made here, so
    // opening a file that turns out not to be a volume leaves nothing behind.
    if (!open_stream(true, false) || !read_file_start()) return;
    uint8_t* s = slot(newest_slot());
    if (load_le32(s + k_in_use) != 1) return;
    const uint32_t stored = load_le32(s + k_sum);
    const bool file_matches = backup_sum(start_.data()) == stored;
    const bool copy_matches = backup_sum(s + k_copy) == stored;
    if (file_matches && !copy_matches) {
        // The copy is damaged: refresh it from the file.
        std::memcpy(s + k_copy, start_.data(), BACKUP_COPY_SIZE);
        write_stream();
    } else if (copy_matches && !file_matches) {
        if (prompter().confirm_header_repair(file_name_) == ANSWER_OK) write_file_start(s + k_copy);
    }
}

bool C_HEADER_BACKUP::good_copy_available() {
    if (!open_stream(false, false)) return false;
    for (uint32_t i = 0, n = newest_slot(); i < BACKUP_SLOTS; ++i, n = (n + BACKUP_SLOTS - 1) % BACKUP_SLOTS) {
        const uint8_t* s = slot(n);
        if (load_le32(s + k_in_use) == 1 && load_le32(s + k_state) == k_state_good) return true;
    }
    return false;
}

bool C_HEADER_BACKUP::restore_good_copy() {
    if (!file_.writable() || !open_stream(true, true) || !read_file_start()) return false;
    const uint32_t newest = newest_slot();
    for (uint32_t i = 0, n = newest; i < BACKUP_SLOTS; ++i, n = (n + BACKUP_SLOTS - 1) % BACKUP_SLOTS) {
        uint8_t* s = slot(n);
        if (load_le32(s + k_in_use) != 1 || load_le32(s + k_state) != k_state_good) continue;
        if (backup_sum(s + k_copy) != load_le32(s + k_sum)) {
            store_le32(s + k_in_use, 0);
            write_stream();
            return false;
        }
        if (!write_file_start(s + k_copy)) return false;
        // The newest copy is the damaged start that was just replaced.
        store_le32(slot(newest) + k_in_use, 0);
        write_stream();
        return true;
    }
    return false;
}

void C_HEADER_BACKUP::delete_stream() {
    if (usable()) remove_file(stream_name_);
}
