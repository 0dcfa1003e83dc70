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
#include <map>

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

struct S_FOLDER_TO_READ {
    uint32_t first;
    std::string path;
};

}  // namespace

// wanted 0: walks everything until the first fault: what it is goes into damage, or, for
// a cluster taken before, the path of the chain that reached it, with the cluster in at.
// wanted a cluster: stops at the first chain (in the same order) that holds it.
C_FAT_VOLUME::E_CHAIN_WALK C_FAT_VOLUME::walk_chains(uint32_t wanted, std::string& damage, uint32_t& at)
{
    using namespace fat_dirent;
    const S_FAT_GEOMETRY& g = geometry_;
    C_CLUSTER_BITS used(g.max_cluster());
    const uint32_t dir_clusters_max = (65536u * 32 + g.cluster_bytes - 1) / g.cluster_bytes;

    E_CHAIN_WALK result = E_CHAIN_WALK::SOUND;
    // Walks one chain; false when it is at fault (or holds wanted).
    auto walk = [&](uint32_t first, const std::string& path, std::vector<uint32_t>* keep) {
        uint32_t c = first;
        uint32_t before = 0;
        while (true) {
            if (!g.valid_cluster(c)) {
                at = before;
                damage = path + (before == 0 ? ": its first cluster lies outside the volume's clusters"
                                 : c == 0    ? ": its chain runs into a free cluster"
                                 : c == g.bad() ? ": its chain runs into a bad cluster"
                                                : ": its chain runs past the volume's last cluster");
                result = E_CHAIN_WALK::BROKEN;
                return false;
            }
            if (c == wanted) {
                damage = path;
                result = E_CHAIN_WALK::FOUND;
                return false;
            }
            if (!used.take(c)) {
                at = c;
                damage = path;
                result = E_CHAIN_WALK::TAKEN;
                return false;
            }
            if (keep != nullptr && keep->size() < dir_clusters_max)
                keep->push_back(c);
            const uint32_t next = table_.get(c);
            if (table_.is_end(next))
                return true;
            before = c;
            c = next;
        }
    };

    std::vector<S_FOLDER_TO_READ> folders;
    if (g.type == E_FAT_TYPE::FAT32)
        folders.push_back({g.root_cluster, ""});
    else
        folders.push_back({0, ""});
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> clusters;
    while (!folders.empty()) {
        S_FOLDER_TO_READ folder = std::move(folders.back());
        folders.pop_back();
        const std::string shown = folder.path.empty() ? "/" : folder.path;
        bytes.clear();
        if (folder.first == 0) {
            // The fixed root of FAT12/16.
            bytes.resize(static_cast<size_t>(g.root_dir_sectors) * g.bytes_per_sector);
            if (device_.read(g.root_dir_sector * g.bytes_per_sector, bytes.size(), bytes.data()) != 0) {
                damage = shown + ": the folder cannot be read";
                return E_CHAIN_WALK::BROKEN;
            }
            bytes.resize(static_cast<size_t>(g.root_entries) * 32);
        } else {
            clusters.clear();
            if (!walk(folder.first, shown, &clusters))
                return result;
            // As far as the end mark, a few sectors at a time and exactly those (a cache
            // in between would bring in its whole block for each): the rest of a folder is
            // no one's, and most folders end in their first sectors.
            const uint32_t step = std::min<uint32_t>(g.cluster_bytes, 4096);
            bool ended = false;
            for (size_t i = 0; i < clusters.size() && !ended; ++i) {
                for (uint32_t in = 0; in < g.cluster_bytes && !ended; in += step) {
                    const size_t old = bytes.size();
                    bytes.resize(old + step);
                    if (device_.read_data(g.cluster_offset(clusters[i]) + in, step, bytes.data() + old) != 0) {
                        damage = shown + ": the folder cannot be read";
                        return E_CHAIN_WALK::BROKEN;
                    }
                    for (size_t off = old; off < bytes.size() && !ended; off += size)
                        ended = bytes[off] == end_mark;
                }
            }
        }
        // Long names where the folder has them, for naming what is found.
        S_DIR parsed;
        parsed.bytes = bytes;
        parse_dir(parsed);
        std::map<uint32_t, std::u16string> names;
        for (const S_DIRENT& e : parsed.entries)
            names[e.slot] = e.name;
        for (size_t off = 0; off + size <= bytes.size(); off += size) {
            const uint8_t* raw = &bytes[off];
            if (raw[0] == end_mark)
                break;
            if (raw[0] == free_mark || (raw[attr] & 0x3F) == attr_long_name || (raw[attr] & attr_volume) != 0 ||
                (raw[0] == '.' && (raw[1] == ' ' || raw[1] == '.')))
                continue;
            const S_FAT_SHORT_ENTRY e = fat_unpack_entry(raw, g.type);
            if (e.first_cluster == 0)
                continue;
            auto named = names.find(static_cast<uint32_t>(off / size));
            const std::u16string name =
                named != names.end() ? named->second : fat_short_display(raw, raw[nt_flags]);
            std::string path = folder.path + "/" + printable(name);
            if ((e.attr & attr_directory) != 0)
                folders.push_back({e.first_cluster, std::move(path)});
            else if (!walk(e.first_cluster, path, nullptr))
                return result;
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
