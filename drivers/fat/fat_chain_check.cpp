// The check of every cluster chain before a volume is served writable. A chain that two
// files (or a file and a folder) share, one that loops, and one that runs into a free or
// bad cluster or past the last cluster all turn a later delete or write into damage to
// another file: freeing a shared cluster gives it to the next new file while the other
// entry still claims it, and a cluster a chain reaches though the FAT calls it free is
// handed out again. Each chain is walked once with one bit per cluster, and each folder
// is read only as far as its end mark, so the check costs in proportion to what the
// volume holds. Chains no entry reaches are left alone: nothing here frees them.
#include "drivers/fat/fat_volume.h"

#include <algorithm>
#include <cerrno>

namespace {

class C_CLUSTER_BITS {
public:
    explicit C_CLUSTER_BITS(uint32_t max_cluster) : bits_(static_cast<size_t>(max_cluster) / 64 + 1, 0) {}
    // Marks c; false when it was marked already.
    bool take(uint32_t c)
    {
        uint64_t& word = bits_[c / 64];
        const uint64_t bit = uint64_t{1} << (c % 64);
        if (word & bit)
            return false;
        word |= bit;
        return true;
    }

private:
    std::vector<uint64_t> bits_;
};

// A name from the disk as it may be shown in a log: no control characters.
std::string printable(const std::u16string& name)
{
    std::string s = fat_utf16_to_utf8(name);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return s;
}

}  // namespace

// A folder the walk reached (the first is the root): its first cluster (0 for the fixed
// root of FAT12/16), and the folder and slot of its entry, which name it only when a fault
// is found.
struct C_FAT_VOLUME::S_FOLDER_SEEN {
    uint32_t first = 0;
    uint32_t parent = 0, slot = 0;
};

int C_FAT_VOLUME::read_checked_folder(uint32_t first, std::vector<uint8_t>& bytes, bool whole)
{
    const S_FAT_GEOMETRY& g = geometry_;
    bytes.clear();
    if (first == 0) {
        bytes.resize(static_cast<size_t>(g.root_dir_sectors) * g.bytes_per_sector);
        const int r = device_.read(g.root_dir_sector * g.bytes_per_sector, bytes.size(), bytes.data());
        bytes.resize(static_cast<size_t>(g.root_entries) * 32);
        return r;
    }
    // As far as the chain goes and a folder may reach; whole: every cluster of that,
    // otherwise only up to the end mark, a few sectors at a time and exactly those (a cache
    // in between would bring in its whole block for each): the rest of a folder is no
    // one's, and most folders end in their first sectors.
    const uint32_t max_clusters = (65536u * 32 + g.cluster_bytes - 1) / g.cluster_bytes;
    const uint32_t step = whole ? g.cluster_bytes : std::min<uint32_t>(g.cluster_bytes, 4096);
    uint32_t c = first;
    for (uint32_t n = 0; n < max_clusters && g.valid_cluster(c); ++n) {
        for (uint32_t in = 0; in < g.cluster_bytes; in += step) {
            const size_t old = bytes.size();
            bytes.resize(old + step);
            if (int r = device_.read_data(g.cluster_offset(c) + in, step, bytes.data() + old); r != 0)
                return r;
            if (whole)
                continue;
            for (size_t off = old; off < bytes.size(); off += fat_dirent::size)
                if (bytes[off] == fat_dirent::end_mark)
                    return 0;
        }
        const uint32_t next = table_.get(c);
        if (table_.is_end(next))
            break;
        c = next;
    }
    return 0;
}

std::string C_FAT_VOLUME::checked_path(const std::vector<S_FOLDER_SEEN>& seen, uint32_t folder, uint32_t slot)
{
    // The chain of entries from the root down, the deepest 32 named.
    std::vector<std::pair<uint32_t, uint32_t>> steps{{folder, slot}};
    for (uint32_t f = folder; f != 0 && steps.size() <= 32; f = seen[f].parent)
        steps.push_back({seen[f].parent, seen[f].slot});
    std::string path = steps.size() > 32 ? "/..." : "";
    std::vector<uint8_t> raw;
    for (size_t i = std::min<size_t>(steps.size(), 32); i-- > 0;) {
        const auto [in, at] = steps[i];
        std::u16string name;
        if (read_checked_folder(seen[in].first, raw, true) == 0 && (static_cast<size_t>(at) + 1) * 32 <= raw.size()) {
            // The name the folder shows it under, which may differ from what its bytes say.
            S_DIR d;
            d.bytes.assign(raw.begin(), raw.end());
            parse_dir(d);
            const S_DIRENT* e = entry_at(d, at);
            name = e != nullptr ? shown_name(d, *e)
                                : fat_short_display(&raw[static_cast<size_t>(at) * 32], raw[at * 32 + fat_dirent::nt_flags]);
        }
        path += "/" + (name.empty() ? "(entry " + std::to_string(at) + ")" : printable(name));
    }
    return path;
}

// wanted 0: walks everything until the first fault: what it is goes into damage, or, for
// a cluster taken before, the path of the chain that reached it, with the cluster in at.
// wanted a cluster: stops at the first chain (in the same order) that holds it.
C_FAT_VOLUME::E_CHAIN_WALK C_FAT_VOLUME::walk_chains(uint32_t wanted, std::string& damage, uint32_t& at)
{
    using namespace fat_dirent;
    const S_FAT_GEOMETRY& g = geometry_;
    C_CLUSTER_BITS used(g.max_cluster());
    std::vector<S_FOLDER_SEEN> seen{{g.type == E_FAT_TYPE::FAT32 ? g.root_cluster : 0, 0, 0}};
    auto path = [&](uint32_t folder) {
        return folder == 0 ? std::string("/") : checked_path(seen, seen[folder].parent, seen[folder].slot);
    };

    E_CHAIN_WALK result = E_CHAIN_WALK::SOUND;
    // Walks one chain, of the entry at slot in folder (or of that folder itself, slot
    // UINT32_MAX); false when it is at fault (or holds wanted).
    auto walk = [&](uint32_t first, uint32_t folder, uint32_t slot) {
        auto named = [&] { return slot == UINT32_MAX ? path(folder) : checked_path(seen, folder, slot); };
        uint32_t c = first;
        uint32_t before = 0;
        while (true) {
            if (!g.valid_cluster(c)) {
                at = before;
                damage = named() + (before == 0 ? ": its first cluster lies outside the volume's clusters"
                                    : c == 0    ? ": its chain runs into a free cluster"
                                    : c == g.bad() ? ": its chain runs into a bad cluster"
                                                   : ": its chain runs past the volume's last cluster");
                result = E_CHAIN_WALK::BROKEN;
                return false;
            }
            if (c == wanted) {
                damage = named();
                result = E_CHAIN_WALK::FOUND;
                return false;
            }
            if (!used.take(c)) {
                at = c;
                damage = named();
                result = E_CHAIN_WALK::TAKEN;
                return false;
            }
            const uint32_t next = table_.get(c);
            if (table_.is_end(next))
                return true;
            before = c;
            c = next;
        }
    };

    std::vector<uint32_t> to_read{0};
    std::vector<uint8_t> bytes;
    while (!to_read.empty()) {
        const uint32_t folder = to_read.back();
        to_read.pop_back();
        const uint32_t first = seen[folder].first;
        if (first != 0 && !walk(first, folder, UINT32_MAX))
            return result;
        if (read_checked_folder(first, bytes, false) != 0) {
            damage = path(folder) + ": the folder cannot be read";
            return E_CHAIN_WALK::BROKEN;
        }
        // Every entry the folder shows, by the rule that decides what it shows.
        for (size_t off = 0; off + size <= bytes.size(); off += size) {
            const uint8_t* raw = &bytes[off];
            if (raw[0] == end_mark)
                break;
            if (raw[0] == free_mark || fat_hidden_entry(raw))
                continue;
            const S_FAT_SHORT_ENTRY e = fat_unpack_entry(raw, g.type);
            if (e.first_cluster == 0)
                continue;
            const auto slot = static_cast<uint32_t>(off / size);
            if ((e.attr & attr_directory) != 0) {
                seen.push_back({e.first_cluster, folder, slot});
                to_read.push_back(static_cast<uint32_t>(seen.size() - 1));
            } else if (!walk(e.first_cluster, folder, slot)) {
                return result;
            }
        }
    }
    return result;
}

bool C_FAT_VOLUME::check_chains(std::string& damage)
{
    uint32_t at = 0;
    const E_CHAIN_WALK found = walk_chains(0, damage, at);
    if (found != E_CHAIN_WALK::TAKEN)
        return found == E_CHAIN_WALK::SOUND;
    // Walked into a cluster taken before: whose it was, the same walk finds again.
    const std::string second = damage;
    std::string owner;
    uint32_t ignored = 0;
    if (walk_chains(at, owner, ignored) != E_CHAIN_WALK::FOUND)
        owner.clear();
    const std::string cluster = std::to_string(at);
    if (owner == second)
        damage = second + ": its chain loops (cluster " + cluster + ")";
    else if (!owner.empty())
        damage = owner + " and " + second + " share cluster " + cluster;
    else
        damage = second + ": its chain reaches cluster " + cluster + ", which another chain holds";
    return false;
}
