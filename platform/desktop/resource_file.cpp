/*
 * Keeps named resources in a trailer at the end of a file: the file's own bytes come first, then
 * the resource data, a directory and a footer that ends in a CRC. ResourceFile checks the trailer
 * before it exposes an entry, and read then relies on the checked offsets. ResourceUpdate works in
 * the order begin, update, commit: begin loads the present resources into memory, update edits
 * that list, and commit writes the body and a new trailer to a temporary file that takes the old
 * one's place.
 */
#include "platform/desktop/resource_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/file_io.h"

namespace {

constexpr char k_magic[8] = {'V', 'M', 'K', 'R', 'E', 'S', '0', '1'};
constexpr uint32_t k_version = 1;
// Two text lengths, language, offset and size: 22 bytes before any text. It is a lower bound that
// lets parse refuse an impossible count early.
constexpr size_t k_min_entry = 2 + 2 + 2 + 8 + 8;

uint64_t get_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint32_t get_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// CRC-32 sliced by eight: table k gives a byte's CRC followed by k zero bytes, so eight
// bytes take eight lookups and no shifts through the register one byte at a time.
struct CRC_TABLES {
    uint32_t t[8][256];
};

const CRC_TABLES& crc_tables() {
    static const CRC_TABLES tables = [] {
        CRC_TABLES c{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t v = i;
            // 0xEDB88320 is the CRC-32 polynomial with its bits reversed, which is why the
            // register shifts right and the lowest bit decides.
            for (int k = 0; k < 8; ++k) v = v & 1 ? 0xEDB88320u ^ (v >> 1) : v >> 1;
            c.t[0][i] = v;
        }
        // Table k is table k - 1 moved on by one more zero byte, so k has to run upwards.
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xFF];
        return c;
    }();
    return tables;
}

// Types and names match without regard to case. The lengths are compared first, since strncasecmp
// over a.size() bytes would accept a longer b that merely begins with a.
bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Owns one descriptor and closes it at the end of the scope, so early returns need no close.
// Copying is deleted because two owners would close the same number twice. A negative value is
// allowed, so a failed open can be tested through get().
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

private:
    int fd_;
};

}  // namespace

// Can be continued: the register is inverted on entry and on exit, so passing the result for one
// block as crc for the next gives the CRC of both joined. Start with 0; parse feeds its chunks
// this way.
uint32_t crc32_of(const void* data, size_t size, uint32_t crc) {
    const uint32_t(*t)[256] = crc_tables().t;
    crc = ~crc;
    const auto* p = static_cast<const uint8_t*>(data);
    for (; size >= 8; p += 8, size -= 8) {
        const uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        // The first of the eight bytes still has seven after it and so uses t[7]; the last has
        // none and uses t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; size > 0; --size, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string resource_id(unsigned number) { return "#" + std::to_string(number); }

int ResourceFile::open(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return errno;
    // Only a regular file has an st_size by which the footer can be found. Up to here the object
    // keeps its earlier state.
    if (!S_ISREG(st.st_mode)) return EINVAL;
    path_ = path;
    bytes_ = nullptr;
    const int f = fd.get();
    return parse(static_cast<uint64_t>(st.st_size),
                 [f](uint64_t off, void* buf, size_t n) { return pread_all(f, off, buf, n); });
}

// The buffer is kept by pointer, not copied, so it must outlive every later read.
int ResourceFile::open_bytes(const uint8_t* data, size_t size) {
    path_.clear();
    bytes_ = data;
    return parse(size, [data, size](uint64_t off, void* buf, size_t n) {
        // Written as a subtraction because off + n could wrap around.
        if (off > size || n > size - off) return false;
        if (n) memcpy(buf, data + off, n);
        return true;
    });
}

// Starts by describing a file without resources, whose whole size is body, and fills in the rest
// only after every check. A file that is too short or lacks the magic is therefore a success with
// no entries, while a damaged trailer gives EBADMSG and exposes none.
int ResourceFile::parse(uint64_t size, const Reader& reader) {
    entries_.clear();
    has_trailer_ = false;
    body_size_ = size;
    trailer_start_ = size;
    if (size < k_resource_footer_size) return 0;

    uint8_t footer[k_resource_footer_size];
    if (!reader(size - sizeof footer, footer, sizeof footer)) return EIO;
    if (memcmp(footer, k_magic, sizeof k_magic) != 0) return 0;

    const uint32_t version = get_le32(footer + 8);
    const uint32_t count = get_le32(footer + 12);
    const uint64_t start = get_le64(footer + 16);
    const uint64_t dir_offset = get_le64(footer + 24);
    const uint32_t dir_size = get_le32(footer + 32);
    const uint32_t stored_crc = get_le32(footer + 36);
    const uint64_t footer_at = size - sizeof footer;
    // The order matters: each comparison makes the next subtraction valid. The directory must end
    // exactly where the footer begins, and the count is multiplied in 64 bits so it cannot
    // overflow.
    if (version != k_version || start > dir_offset || dir_offset > footer_at ||
        footer_at - dir_offset != dir_size || uint64_t(count) * k_min_entry > dir_size)
        return EBADMSG;

    // Everything from the trailer start up to the CRC is covered by it.
    uint32_t crc = 0;
    std::vector<uint8_t> chunk(64 * 1024);
    for (uint64_t at = start; at < size - 4;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - 4 - at));
        if (!reader(at, chunk.data(), n)) return EIO;
        crc = crc32_of(chunk.data(), n, crc);
        at += n;
    }
    if (crc != stored_crc) return EBADMSG;

    std::vector<uint8_t> dir(dir_size);
    if (dir_size && !reader(dir_offset, dir.data(), dir_size)) return EIO;
    const uint64_t data_room = dir_offset - start;
    size_t at = 0;
    std::vector<RESOURCE_ENTRY> entries;
    for (uint32_t i = 0; i < count; ++i) {
        RESOURCE_ENTRY e;
        for (std::string* text : {&e.type, &e.name}) {
            // at never exceeds dir_size, so the difference cannot wrap; each field is tested
            // against what is left before it is read.
            if (dir_size - at < 2) return EBADMSG;
            const uint16_t len = get_le16(&dir[at]);
            at += 2;
            if (len == 0 || len > k_resource_text_limit || dir_size - at < len) return EBADMSG;
            text->assign(reinterpret_cast<const char*>(&dir[at]), len);
            at += len;
        }
        if (dir_size - at < 18) return EBADMSG;
        e.language = get_le16(&dir[at]);
        e.offset = get_le64(&dir[at + 2]);
        e.size = get_le64(&dir[at + 10]);
        at += 18;
        // Offsets count from the trailer start. read copies without a range check of its own, so
        // this test is what keeps it inside the data area.
        if (e.offset > data_room || e.size > data_room - e.offset) return EBADMSG;
        entries.push_back(std::move(e));
    }
    // Bytes left over mean that the count and the directory disagree.
    if (at != dir_size) return EBADMSG;

    entries_ = std::move(entries);
    has_trailer_ = true;
    body_size_ = start;
    trailer_start_ = start;
    return 0;
}

// With k_any_language a neutral entry wins wherever it stands, otherwise the first match in
// directory order. A definite language has no fallback: a miss gives null. The pointer leads into
// entries_ and is good only until the object is opened again.
const RESOURCE_ENTRY* ResourceFile::find(const std::string& type, const std::string& name,
                                         int language) const {
    const RESOURCE_ENTRY* first = nullptr;
    for (const RESOURCE_ENTRY& e : entries_) {
        if (!same_text(e.type, type) || !same_text(e.name, name)) continue;
        if (language == k_any_language) {
            if (e.language == k_language_neutral) return &e;
            if (!first) first = &e;
        } else if (e.language == language) {
            return &e;
        }
    }
    return first;
}

// The entry must come from this object. For a file the path is opened again, so it must still name
// the contents that were parsed.
int ResourceFile::read(const RESOURCE_ENTRY& entry, std::vector<uint8_t>* out) const {
    const uint64_t at = trailer_start_ + entry.offset;
    out->assign(static_cast<size_t>(entry.size), 0);
    if (bytes_) {
        if (entry.size) memcpy(out->data(), bytes_ + at, static_cast<size_t>(entry.size));
        return 0;
    }
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    if (!pread_all(fd.get(), at, out->data(), out->size())) return EIO;
    return 0;
}

// Drops any earlier unfinished update. active_ is set last, so after a failure update and commit
// answer EINVAL. With delete_existing the list starts empty, but the body size is still taken from
// the file, so commit leaves the old trailer out.
int ResourceUpdate::begin(const std::string& path, bool delete_existing) {
    discard();
    ResourceFile file;
    int rc = file.open(path);
    if (rc) return rc;
    items_.clear();
    if (!delete_existing) {
        for (const RESOURCE_ENTRY& e : file.entries()) {
            ITEM item{e, {}};
            rc = file.read(e, &item.data);
            if (rc) return rc;
            items_.push_back(std::move(item));
        }
    }
    // A link is followed, so the file it names is the one that changes.
    char* real = realpath(path.c_str(), nullptr);
    path_ = real ? real : path;
    free(real);
    body_size_ = file.body_size();
    active_ = true;
    return 0;
}

int ResourceUpdate::update(const std::string& type, const std::string& name, uint16_t language,
                           const void* data, size_t size) {
    if (!active_) return EINVAL;
    if (type.empty() || name.empty() || type.size() > k_resource_text_limit ||
        name.size() > k_resource_text_limit || (!data && size))
        return EINVAL;
    auto same = [&](const ITEM& i) {
        return same_text(i.entry.type, type) && same_text(i.entry.name, name) &&
               i.entry.language == language;
    };
    auto it = std::find_if(items_.begin(), items_.end(), same);
    // Null data with size 0 deletes, and deleting what is not there also succeeds. An empty
    // resource needs a non-null pointer with size 0.
    if (!data) {
        if (it != items_.end()) items_.erase(it);
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    if (it == items_.end()) {
        // The zeros stand in for offset and size, which commit works out from the data.
        items_.push_back(ITEM{{type, name, language, 0, 0}, {p, p + size}});
    } else {
        it->data.assign(p, p + size);
    }
    return 0;
}

void ResourceUpdate::discard() {
    items_.clear();
    path_.clear();
    active_ = false;
}

// The original file is only read until the rename, so a failure before it leaves the file as it
// was and keeps the items for another try.
int ResourceUpdate::commit() {
    if (!active_) return EINVAL;
    Fd src(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.get() < 0) return errno;
    struct stat st;
    if (fstat(src.get(), &st) != 0) return errno;

    const size_t slash = path_.rfind('/');
    // For a file in the root the slash itself is kept: "/a" gives "/", while "/x/a" gives "/x".
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + (slash == 0));
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // The temporary file sits in the same folder because rename cannot cross file systems. Within
    // one it replaces the name in a single step, so others see either the old file or the new one.
    std::string tmp = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + "." +
                      base + ".XXXXXX";
    Fd out(mkostemp(tmp.data(), O_CLOEXEC));
    if (out.get() < 0) return errno;
    auto fail = [&](int err) {
        unlink(tmp.c_str());
        return err;
    };

    std::vector<uint8_t> buf(64 * 1024);
    // Only the body is copied; an old trailer behind it is left out.
    for (uint64_t at = 0; at < body_size_;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), body_size_ - at));
        if (!pread_all(src.get(), at, buf.data(), n)) return fail(EIO);
        if (!write_all(out.get(), buf.data(), n)) return fail(errno ? errno : EIO);
        at += n;
    }

    // The trailer is built in memory: resources are small next to the files that carry them.
    std::vector<uint8_t> trailer;
    std::vector<uint8_t> dir;
    for (const ITEM& item : items_) {
        put_le16(dir, static_cast<uint16_t>(item.entry.type.size()));
        dir.insert(dir.end(), item.entry.type.begin(), item.entry.type.end());
        put_le16(dir, static_cast<uint16_t>(item.entry.name.size()));
        dir.insert(dir.end(), item.entry.name.begin(), item.entry.name.end());
        put_le16(dir, item.entry.language);
        // The data gathered so far is this item's offset: items of 10 and 5 bytes get offsets 0
        // and 10.
        put_le64(dir, trailer.size());
        put_le64(dir, item.data.size());
        trailer.insert(trailer.end(), item.data.begin(), item.data.end());
    }
    // With a body of 1000 bytes and one 10-byte resource of type "A" and name "B", the directory
    // starts at 1010 and takes 2 + 1 + 2 + 1 + 18 = 24 bytes, the footer starts at 1034 and the
    // file ends at 1074.
    const uint64_t dir_offset = body_size_ + trailer.size();
    trailer.insert(trailer.end(), dir.begin(), dir.end());
    trailer.insert(trailer.end(), k_magic, k_magic + sizeof k_magic);
    put_le32(trailer, k_version);
    put_le32(trailer, static_cast<uint32_t>(items_.size()));
    put_le64(trailer, body_size_);
    put_le64(trailer, dir_offset);
    put_le32(trailer, static_cast<uint32_t>(dir.size()));
    // Has to come last: the CRC covers data, directory and footer fields, everything but itself.
    put_le32(trailer, crc32_of(trailer.data(), trailer.size()));
    if (items_.empty()) trailer.clear();  // no resources: the file goes back to its own contents

    if (!write_all(out.get(), trailer.data(), trailer.size())) return fail(errno ? errno : EIO);
    if (fchmod(out.get(), st.st_mode & 07777) != 0) return fail(errno);
    if (geteuid() == 0 && fchown(out.get(), st.st_uid, st.st_gid) != 0) return fail(errno);
    // The contents must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    if (fsync(out.get()) != 0) return fail(errno);
    if (rename(tmp.c_str(), path_.c_str()) != 0) return fail(errno);
    // Syncing the folder makes the rename itself last through a crash. A failure here is not
    // reported, because the file has already been replaced.
    Fd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() >= 0) fsync(dirfd.get());
    discard();
    return 0;
}
