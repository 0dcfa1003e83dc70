// Boot sector validation, directory entry packing and local-time conversion.
#include "drivers/fat/fat_layout.h"

#include <cstring>

namespace {
// v & (v - 1) clears the lowest set bit, so only a single-bit value leaves 0: 512 & 511 is 0,
// while 12 & 11 is 8. Zero would pass that test and is refused separately, because both checked
// values later serve as divisors.
bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

// Fills a local geometry and copies it to g only after the last check, so a refused volume leaves
// g as it was and sets only why. The order of the checks matters: later steps divide by and
// subtract values that earlier ones have bounded.
bool fat_parse_boot(const uint8_t* b, size_t len, uint64_t device_bytes, S_FAT_GEOMETRY& g,
                    std::string& why)
{
    using namespace fat_bpb;
    if (len < 512) {
        why = "boot sector too short";
        return false;
    }
    if (b[0] != 0xEB && b[0] != 0xE9) {
        why = "no boot jump: not a FAT volume";
        return false;
    }
    S_FAT_GEOMETRY r;
    r.bytes_per_sector = fat_get16(b + bytes_per_sector);
    if (r.bytes_per_sector < 512 || r.bytes_per_sector > 4096 || !power_of_two(r.bytes_per_sector)) {
        why = "bad bytes per sector";
        return false;
    }
    r.sectors_per_cluster = b[sectors_per_cluster];
    // The product cannot overflow: at most 128 * 4096 = 524288 before the 64 KiB limit is applied.
    if (!power_of_two(r.sectors_per_cluster) ||
        r.sectors_per_cluster * r.bytes_per_sector > 65536) {
        why = "bad cluster size";
        return false;
    }
    r.cluster_bytes = r.sectors_per_cluster * r.bytes_per_sector;
    r.reserved_sectors = fat_get16(b + reserved_sectors);
    r.num_fats = b[num_fats];
    r.root_entries = fat_get16(b + root_entries);
    uint32_t total16 = fat_get16(b + total_sectors16), total32 = fat_get32(b + total_sectors32);
    r.total_sectors = total16 != 0 ? total16 : total32;
    uint32_t fat16 = fat_get16(b + fat_size16);
    r.fat_sectors = fat16 != 0 ? fat16 : fat_get32(b + fat_size32);
    if (r.reserved_sectors == 0 || r.num_fats == 0 || r.num_fats > 16 || r.fat_sectors == 0 ||
        r.total_sectors == 0) {
        why = "bad reserved sectors, FAT count, FAT size or total size";
        return false;
    }
    // Dividing the device size, not multiplying the sector count, rounds down, so a partial sector
    // at the device's end does not count.
    if (r.total_sectors > device_bytes / r.bytes_per_sector) {
        why = "volume larger than its device";
        return false;
    }
    // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and 513
    // take 33. With no root entries, as on FAT32, this is 0 and the data starts where the root
    // folder would.
    r.root_dir_sectors = static_cast<uint32_t>(
        (static_cast<uint64_t>(r.root_entries) * 32 + r.bytes_per_sector - 1) / r.bytes_per_sector);
    r.root_dir_sector = r.reserved_sectors + static_cast<uint64_t>(r.num_fats) * r.fat_sectors;
    r.data_sector = r.root_dir_sector + r.root_dir_sectors;
    // Also keeps the unsigned subtraction below from wrapping round.
    if (r.data_sector >= r.total_sectors) {
        why = "no room for data";
        return false;
    }
    uint64_t clusters = (r.total_sectors - r.data_sector) / r.sectors_per_cluster;
    // At the upper limit the last cluster number is 0x0FFFFFF6, one below the FAT32 bad-cluster
    // mark that bad() returns, so no valid cluster can be mistaken for a mark.
    if (clusters < 1 || clusters > 0x0FFFFFF5) {
        why = "bad cluster count";
        return false;
    }
    r.cluster_count = static_cast<uint32_t>(clusters);
    // The cluster count alone decides the type: 4084 clusters make FAT12, 4085 make FAT16, 65525
    // make FAT32.
    if (clusters < 4085)
        r.type = E_FAT_TYPE::FAT12;
    else if (clusters < 65525)
        r.type = E_FAT_TYPE::FAT16;
    else
        r.type = E_FAT_TYPE::FAT32;

    // Cluster numbers start at 2, so the table holds two entries ahead of the first cluster's.
    uint64_t entries = static_cast<uint64_t>(r.cluster_count) + 2;
    // A FAT12 entry takes a byte and a half, rounded up here: 5 entries need (15 + 1) / 2 = 8
    // bytes.
    uint64_t fat_bytes_needed = r.type == E_FAT_TYPE::FAT12 ? (entries * 3 + 1) / 2
                                : r.type == E_FAT_TYPE::FAT16 ? entries * 2
                                                              : entries * 4;
    if (static_cast<uint64_t>(r.fat_sectors) * r.bytes_per_sector < fat_bytes_needed) {
        why = "FAT too small for the clusters";
        return false;
    }
    if (r.type == E_FAT_TYPE::FAT32) {
        if (fat16 != 0 || r.root_entries != 0) {
            why = "FAT32 volume with FAT16 fields";
            return false;
        }
        if (fat_get16(b + fs_version) != 0) {
            why = "unknown FAT32 version";
            return false;
        }
        // Bit 7 turns mirroring off, and the low four bits then name the one copy in use: 0x81
        // selects copy 1.
        uint16_t flags = fat_get16(b + ext_flags);
        r.mirrored = (flags & 0x80) == 0;
        r.active_fat = r.mirrored ? 0 : (flags & 0x0F);
        if (r.active_fat >= r.num_fats) {
            why = "active FAT out of range";
            return false;
        }
        r.root_cluster = fat_get32(b + root_cluster);
        if (!r.valid_cluster(r.root_cluster)) {
            why = "root cluster out of range";
            return false;
        }
        // An unusable FSInfo sector number does not refuse the volume; it becomes 0, which stands
        // for none.
        uint32_t fsi = fat_get16(b + fsinfo_sector);
        r.fsinfo_sector = (fsi != 0 && fsi != 0xFFFF && fsi < r.reserved_sectors) ? fsi : 0;
    } else {
        if (r.root_entries == 0) {
            why = "FAT12/16 volume without a root folder";
            return false;
        }
    }
    g = r;
    return true;
}

S_FAT_SHORT_ENTRY fat_unpack_entry(const uint8_t* raw, E_FAT_TYPE type)
{
    using namespace fat_dirent;
    S_FAT_SHORT_ENTRY e;
    std::memcpy(e.name.data(), raw + name, 11);
    e.attr = raw[attr];
    e.nt_flags = raw[nt_flags];
    e.crt_tenth = raw[crt_tenth];
    e.crt_time = fat_get16(raw + crt_time);
    e.crt_date = fat_get16(raw + crt_date);
    e.acc_date = fat_get16(raw + acc_date);
    e.wrt_time = fat_get16(raw + wrt_time);
    e.wrt_date = fat_get16(raw + wrt_date);
    e.first_cluster = fat_get16(raw + cluster_lo);
    // The high half is read on FAT32 only; on the other types whatever those two bytes hold is
    // ignored, and fat_pack_entry writes them as 0.
    if (type == E_FAT_TYPE::FAT32)
        e.first_cluster |= static_cast<uint32_t>(fat_get16(raw + cluster_hi)) << 16;
    e.size = fat_get32(raw + file_size);
    return e;
}

// Overwrites all 32 bytes of raw, so nothing of the slot's earlier content remains.
void fat_pack_entry(const S_FAT_SHORT_ENTRY& e, E_FAT_TYPE type, uint8_t* raw)
{
    using namespace fat_dirent;
    std::memcpy(raw + name, e.name.data(), 11);
    raw[attr] = e.attr;
    raw[nt_flags] = e.nt_flags;
    raw[crt_tenth] = e.crt_tenth;
    fat_put16(raw + crt_time, e.crt_time);
    fat_put16(raw + crt_date, e.crt_date);
    fat_put16(raw + acc_date, e.acc_date);
    fat_put16(raw + cluster_hi,
              type == E_FAT_TYPE::FAT32 ? static_cast<uint16_t>(e.first_cluster >> 16) : 0);
    fat_put16(raw + wrt_time, e.wrt_time);
    fat_put16(raw + wrt_date, e.wrt_date);
    fat_put16(raw + cluster_lo, static_cast<uint16_t>(e.first_cluster));
    fat_put32(raw + file_size, e.size);
}

S_FAT_STAMP fat_stamp_from_time(const struct timespec& ts)
{
    S_FAT_STAMP s;
    struct tm tm {};
    time_t t = ts.tv_sec;
    if (localtime_r(&t, &tm) == nullptr)
        return s;
    // The year is judged in local time, so the same instant may be clamped in one zone and not in
    // another.
    int year = tm.tm_year + 1900;
    if (year < 1980)
        return S_FAT_STAMP{static_cast<uint16_t>((0 << 9) | (1 << 5) | 1), 0, 0};
    if (year > 2107)
        return S_FAT_STAMP{static_cast<uint16_t>((127 << 9) | (12 << 5) | 31),
                           static_cast<uint16_t>((23 << 11) | (59 << 5) | 29), 199};
    // tm_mon counts from 0, FAT months from 1.
    s.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // The field counts two-second steps; the odd second goes into tenth with the fraction. 37.25
    // seconds gives 18 here and 100 + 25 = 125 there.
    s.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    s.tenth = static_cast<uint8_t>((tm.tm_sec % 2) * 100 + ts.tv_nsec / 10000000);
    return s;
}

// A date with no valid day or month, or a failed conversion, gives time 0. A day past its month's
// end is not refused: timegm carries it into the next month.
struct timespec fat_time_from_stamp(uint16_t date, uint16_t time, uint8_t tenth)
{
    struct timespec ts {};
    int day = date & 0x1F, month = (date >> 5) & 0x0F;
    if (date == 0 || day == 0 || month == 0 || month > 12)
        return ts;
    struct tm tm {};
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = (time >> 11) & 0x1F;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    if (tenth > 199)
        tenth = 0;
    // A tenth of 125 adds one second here and leaves 25 units, 250 ms, for tv_nsec.
    tm.tm_sec += tenth / 100;
    // The stamp is local time. mktime would find the zone's offset, but it re-reads the zone file's status
    // on every call (a stat per stamp, three stamps per entry listed); the offset comes from localtime_r,
    // which keeps the zone it loaded once: guess with the offset at the stamp read as UTC, then once more
    // with the offset found at the guess (the two differ only around a change of summer time).
    time_t as_utc = timegm(&tm);
    // -1 can only mean failure, since stamps start in 1980.
    if (as_utc == static_cast<time_t>(-1))
        return ts;
    struct tm local {};
    if (localtime_r(&as_utc, &local) == nullptr)
        return ts;
    time_t t = as_utc - local.tm_gmtoff;
    if (localtime_r(&t, &local) == nullptr)
        return ts;
    // Subtracts from as_utc again, not from the first guess. If the zone goes from +1 to +2 hours
    // at 01:00 UTC, a stamp of 01:30 that day is first guessed with +2 as 23:30 UTC; the offset
    // there is +1, which gives the right 00:30 UTC.
    t = as_utc - local.tm_gmtoff;
    ts.tv_sec = t;
    ts.tv_nsec = static_cast<long>(tenth % 100) * 10000000L;
    return ts;
}
