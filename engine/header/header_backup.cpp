#include "engine/header/header_backup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include <openssl/crypto.h>

#include "engine/common/le.h"
#include "engine/common/text.h"
#include "engine/header/chunks.h"
#include "engine/header/header_format.h"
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

namespace {

// Chunk types whose bytes stay as they were made for the life of a volume: a password
// change, a resize or a recovery leaves them alone.
constexpr uint16_t k_identity_types[] = {CHUNK_CHECK, CHUNK_SALT, CHUNK_SERIAL};

// The newest intact chunk of each identity type in a header start; empty spans where
// there is none or the chunk list breaks off before one.
struct S_IDENTITY {
    std::span<const uint8_t> chunk[std::size(k_identity_types)];
};

S_IDENTITY identity_of(const uint8_t* start) {
    S_IDENTITY found;
    const S_HDR_200& hdr = *reinterpret_cast<const S_HDR_200*>(start);
    if (check_fixed_header(hdr) != VE_SUCCESS) return found;
    const size_t end = std::min<size_t>(hdr.header_size.get(), BACKUP_COPY_SIZE);
    size_t offset = HEADER_FIXED_SIZE;
    while (offset + CHUNK_HEAD_SIZE <= end) {
        const uint8_t* p = start + offset;
        const uint16_t size = vmk::load_le16(p);
        if (size == 0 || size % 8 != 0 || size < CHUNK_MIN_SIZE || offset + size > end ||
            vmk::load_le16(p + 4) != offset)
            break;
        const std::unique_ptr<C_CHUNK> chunk = make_chunk(p, size);
        if (!chunk || !chunk->checksum_matches()) break;
        for (size_t i = 0; i < std::size(k_identity_types); ++i)
            if (chunk->type() == k_identity_types[i])
                found.chunk[i] = {p + CHUNK_HEAD_SIZE, static_cast<size_t>(size - CHUNK_HEAD_SIZE)};
        offset += size;
    }
    return found;
}

}  // namespace

BACKUP_KINSHIP backup_kinship(const uint8_t* first, const uint8_t* second) {
    const S_IDENTITY a = identity_of(first), b = identity_of(second);
    // Each of them is plain in the file and so can be copied into a crafted one: only all
    // of them together, as far as both copies have them, make the same volume.
    bool compared = false;
    for (size_t i = 0; i < std::size(k_identity_types); ++i) {
        if (a.chunk[i].empty() || b.chunk[i].empty()) continue;
        compared = true;
        if (a.chunk[i].size() != b.chunk[i].size() ||
            std::memcmp(a.chunk[i].data(), b.chunk[i].data(), a.chunk[i].size()) != 0)
            return BACKUP_KINSHIP::other_volume;
    }
    return compared ? BACKUP_KINSHIP::same_volume : BACKUP_KINSHIP::unknown;
}

namespace {

std::mutex g_reported_lock;
std::set<std::string> g_reported;

// Once for each side file name in a process, however often the side file is met.
void report_not_own(const std::string& stream_name, OWN_FILE state) {
    {
        std::lock_guard lock(g_reported_lock);
        if (!g_reported.insert(stream_name).second) return;
    }
    std::string text = "The header backup \"" + name_shown(stream_name) + "\" is " + own_file_words(state) +
                       ", not a private file of yours, and is not used.";
    text += can_replace_in_folder(stream_name)
                ? " A private copy of yours takes its place when the volume's header is next backed up."
                : " Its folder does not let you replace it: the volume's header has no backup until it is removed.";
    prompter().message(text, "", PROMPT_ICON::warning);
}

}  // namespace

std::string backup_stream_name(const std::string& volume_file) { return volume_file + BACKUP_STREAM_SUFFIX; }

void remove_backup_stream(const std::string& volume_file) { remove_file(backup_stream_name(volume_file)); }

C_HEADER_BACKUP::C_HEADER_BACKUP(HostFile& file, const std::string& file_name)
    : file_(file), file_name_(file_name), stream_name_(backup_stream_name(file_name)) {
    usable_ = file_.is_open() && file_name_.size() > 3 && host_has_named_streams(file_name_);
}

C_HEADER_BACKUP::~C_HEADER_BACKUP() {
    if (!stream_.empty()) OPENSSL_cleanse(stream_.data(), stream_.size());
    if (!start_.empty()) OPENSSL_cleanse(start_.data(), start_.size());
}

bool C_HEADER_BACKUP::drop_other_volumes_copies() {
    bool dropped = false;
    for (uint32_t i = 0; i < BACKUP_SLOTS; ++i) {
        uint8_t* s = slot(i);
        if (load_le32(s + k_in_use) != 1) continue;
        if (backup_kinship(start_.data(), s + k_copy) != BACKUP_KINSHIP::other_volume) continue;
        store_le32(s + k_in_use, 0);
        dropped = true;
    }
    return dropped;
}

uint8_t* C_HEADER_BACKUP::slot(uint32_t index) { return stream_.data() + BACKUP_HEAD_SIZE + index * BACKUP_SLOT_SIZE; }

uint32_t C_HEADER_BACKUP::newest_slot() const {
    const uint32_t next = load_le32(stream_.data() + 20);
    return next == 0 ? BACKUP_SLOTS - 1 : next - 1;
}

bool C_HEADER_BACKUP::open_stream(bool writable, bool create) {
    if (!usable()) return false;
    stream_.clear();
    // The person's own side file, root's, or one of the volume file's owner (whose
    // volume it is) is the volume's; anything else at the name was put there by someone
    // else, or left open to others.
    OWN_FILE state = OWN_FILE::missing;
    const int error = read_own_file(stream_name_, file_name_, &stream_, BACKUP_STREAM_SIZE * 2, &state);
    if (state == OWN_FILE::unreadable) {
        // Left by root, say, for the volume's owner: it counts as missing.
        stream_.clear();
    } else if (error != 0) {
        return false;
    } else if (state != OWN_FILE::missing && state != OWN_FILE::own) {
        // What it holds is never offered or restored, and nothing is written through it:
        // a writable use puts a fresh file of the person's in its place (a rename, which
        // follows no link).
        report_not_own(stream_name_, state);
        stream_.clear();
    }
    if (state != OWN_FILE::own || stream_.size() < BACKUP_STREAM_SIZE) {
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

size_t header_part(const uint8_t* copy) {
    const S_HDR_200& hdr = *reinterpret_cast<const S_HDR_200*>(copy);
    if (check_fixed_header(hdr) != VE_SUCCESS) return BACKUP_COPY_SIZE;
    return std::clamp<size_t>(hdr.header_size.get(), HEADER_SIZE_MIN, BACKUP_COPY_SIZE);
}

bool C_HEADER_BACKUP::read_file_start() {
    start_.assign(BACKUP_COPY_SIZE, 0);
    size_t done = 0;
    return file_.read_at(0, start_.data(), start_.size(), &done) == 0 && done == BACKUP_COPY_SIZE;
}

bool C_HEADER_BACKUP::write_file_start(const uint8_t* copy) {
    // Only the header goes back: behind a header shorter than the copy lie the disk's
    // first sectors, which have moved on since.
    return file_.writable() && file_.write_at(0, copy, header_part(copy)) == 0 && file_.sync_data() == 0;
}

void C_HEADER_BACKUP::record(bool mark_previous_good, bool forget_older) {
    if (!open_stream(true, true) || !read_file_start()) return;
    drop_other_volumes_copies();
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
    // A side file left by a volume that once had this name holds nothing of this one: it
    // is never offered, and goes (the next close starts this volume's own).
    if (drop_other_volumes_copies()) {
        bool any_left = false;
        for (uint32_t i = 0; i < BACKUP_SLOTS; ++i) any_left |= load_le32(slot(i) + k_in_use) == 1;
        if (!any_left) {
            remove_file(stream_name_);
            return;
        }
        write_stream();
    }
    uint8_t* s = slot(newest_slot());
    if (load_le32(s + k_in_use) != 1) return;
    const uint32_t stored = load_le32(s + k_sum);
    const bool copy_matches = backup_sum(s + k_copy) == stored;
    // What lies behind a short header is the disk, not the header: it may differ.
    const size_t part = header_part(s + k_copy);
    const bool file_matches = backup_sum(start_.data()) == stored ||
                              (copy_matches && part < BACKUP_COPY_SIZE &&
                               std::memcmp(start_.data(), s + k_copy, part) == 0);
    if (file_matches && !copy_matches) {
        // The copy is damaged: refresh it from the file.
        std::memcpy(s + k_copy, start_.data(), BACKUP_COPY_SIZE);
        write_stream();
    } else if (copy_matches && !file_matches) {
        if (prompter().confirm_header_repair(file_name_) == ANSWER_OK) write_file_start(s + k_copy);
    }
}

bool C_HEADER_BACKUP::good_copy_available() {
    if (!open_stream(false, false) || !read_file_start()) return false;
    drop_other_volumes_copies();
    for (uint32_t i = 0, n = newest_slot(); i < BACKUP_SLOTS; ++i, n = (n + BACKUP_SLOTS - 1) % BACKUP_SLOTS) {
        const uint8_t* s = slot(n);
        if (load_le32(s + k_in_use) == 1 && load_le32(s + k_state) == k_state_good) return true;
    }
    return false;
}

bool C_HEADER_BACKUP::restore_good_copy() {
    if (!file_.writable() || !open_stream(true, true) || !read_file_start()) return false;
    if (drop_other_volumes_copies()) write_stream();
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
