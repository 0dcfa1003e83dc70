// What a folder shows: its entries parsed from its bytes (long names checked), the name
// each is shown under, unique in the folder, and the indexes that find an entry by that
// name and a new entry's short name among the others.
#include "drivers/fat/fat_volume.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

const size_t k_slot_pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The long name in the entries first .. slot - 1, which parse_dir found whole.
std::u16string long_name(const uint8_t* bytes, uint32_t first, uint32_t slot)
{
    const size_t parts = bytes[static_cast<size_t>(first) * 32] & 0x1F;
    std::u16string lfn(parts * 13, u'\0');
    for (uint32_t s = first; s < slot; ++s) {
        const uint8_t* raw = bytes + static_cast<size_t>(s) * 32;
        const size_t ord = raw[fat_dirent::lfn_ord] & 0x1F;
        if (ord < 1 || ord > parts)
            continue;
        for (size_t k = 0; k < 13; ++k)
            lfn[(ord - 1) * 13 + k] = static_cast<char16_t>(fat_get16(raw + k_slot_pos[k]));
    }
    lfn.resize(std::min(lfn.find(u'\0'), lfn.size()));
    // Half a surrogate pair has no character to show: it is shown, and so found, as the
    // stand-in, not as whatever a conversion would make of it.
    for (size_t i = 0; i < lfn.size(); ++i) {
        if (lfn[i] >= 0xD800 && lfn[i] <= 0xDBFF && i + 1 < lfn.size() && lfn[i + 1] >= 0xDC00 && lfn[i + 1] <= 0xDFFF)
            ++i;
        else if (lfn[i] >= 0xD800 && lfn[i] <= 0xDFFF)
            lfn[i] = fat_stand_in;
    }
    return lfn;
}

std::string_view short_name_at(const uint8_t* bytes, uint32_t slot)
{
    return {reinterpret_cast<const char*>(bytes) + static_cast<size_t>(slot) * 32, 11};
}

}  // namespace

std::u16string C_FAT_VOLUME::shown_name(const S_DIR& d, const S_DIRENT& e)
{
    if (e.first_slot == e.slot) {
        const uint8_t* raw = &d.bytes[static_cast<size_t>(e.slot) * 32];
        return fat_short_display(raw, raw[fat_dirent::nt_flags], e.tail);
    }
    std::u16string name = long_name(d.bytes.data(), e.first_slot, e.slot);
    return e.tail == 0 ? name : fat_long_with_tail(name, e.tail);
}

const C_FAT_VOLUME::S_DIRENT* C_FAT_VOLUME::entry_at(const S_DIR& d, uint32_t slot)
{
    auto at = std::lower_bound(d.entries.begin(), d.entries.end(), slot,
                               [](const S_DIRENT& x, uint32_t s) { return x.slot < s; });
    return at != d.entries.end() && at->slot == slot ? &*at : nullptr;
}

void C_FAT_VOLUME::parse_dir(S_DIR& d)
{
    using namespace fat_dirent;
    if (d.parsed)
        return;
    d.entries.clear();
    d.by_key.clear();
    d.shorts.clear();
    d.shorts_made = false;
    std::u16string lfn;
    int expect = 0;  // next long-name ordinal expected, 0 when none is pending
    uint8_t checksum = 0;
    uint32_t lfn_first = 0;
    // Whether an entry already parsed is shown under key.
    auto shown = [&d](const std::u16string& key) {
        return d.by_key.find(fat_hash(key), [&](uint32_t slot) {
            const S_DIRENT* other = entry_at(d, slot);
            return other != nullptr && fat_name_key(shown_name(d, *other)) == key;
        });
    };
    std::vector<size_t> repeated;  // entries shown under the name of one before them
    const size_t slots = d.bytes.size() / 32;
    for (size_t i = 0; i < slots; ++i) {
        const uint8_t* raw = &d.bytes[i * 32];
        if (raw[0] == end_mark)
            break;
        if (raw[0] == free_mark) {
            expect = 0;
            continue;
        }
        if ((raw[attr] & 0x3F) == attr_long_name) {
            int ord = raw[lfn_ord] & 0x1F;
            if ((raw[lfn_ord] & lfn_last) != 0 && ord >= 1 && ord <= 20) {
                expect = ord;
                checksum = raw[lfn_checksum];
                lfn.assign(static_cast<size_t>(ord) * 13, u'\0');
                lfn_first = static_cast<uint32_t>(i);
            } else if (expect == 0 || ord != expect || raw[lfn_checksum] != checksum) {
                expect = 0;
                continue;
            }
            for (size_t k = 0; k < 13; ++k)
                lfn[static_cast<size_t>(ord - 1) * 13 + k] = static_cast<char16_t>(fat_get16(raw + k_slot_pos[k]));
            expect = ord - 1;
            if (expect == 0)
                expect = -1;  // complete; the short entry must come next
            continue;
        }
        bool have_lfn = expect == -1;
        expect = 0;
        if (fat_hidden_entry(raw))
            continue;
        S_DIRENT e;
        e.slot = static_cast<uint32_t>(i);
        e.first_slot = e.slot;
        U_FAT_SHORT_NAME sn;
        std::memcpy(sn.data(), raw, 11);
        if (have_lfn && fat_short_checksum(sn) == checksum) {
            const std::u16string name = lfn.substr(0, lfn.find(u'\0'));
            if (fat_check_name(name) == 0 && name != u"." && name != u"..")
                e.first_slot = lfn_first;
        }
        const std::u16string name = shown_name(d, e);
        if (name.empty() || name == u"." || name == u"..")
            continue;
        const std::u16string key = fat_name_key(name);
        if (shown(key))
            repeated.push_back(d.entries.size());
        else
            d.by_key.insert(fat_hash(key), e.slot);
        d.entries.push_back(e);
    }
    // The later of two entries shown under one name takes the next tail that makes its
    // name one no entry of the folder is shown under. One count for the whole folder: each
    // tail is tried once, so a folder made to collide costs no more than its entries.
    uint32_t tail = 0;
    for (size_t i : repeated) {
        S_DIRENT& e = d.entries[i];
        std::u16string key;
        do {
            e.tail = ++tail;
            key = fat_name_key(shown_name(d, e));
        } while (shown(key));
        d.by_key.insert(fat_hash(key), e.slot);
    }
    d.parsed = true;
}

bool C_FAT_VOLUME::short_taken(S_DIR& d, const U_FAT_SHORT_NAME& name)
{
    parse_dir(d);
    if (!d.shorts_made) {
        for (const S_DIRENT& e : d.entries)
            d.shorts.insert(fat_hash(short_name_at(d.bytes.data(), e.slot)), e.slot);
        d.shorts_made = true;
    }
    const std::string_view wanted(reinterpret_cast<const char*>(name.data()), name.size());
    return d.shorts.find(fat_hash(wanted),
                         [&](uint32_t slot) { return short_name_at(d.bytes.data(), slot) == wanted; });
}

void C_FAT_VOLUME::index_entry(S_DIR& d, const S_DIRENT& e)
{
    d.by_key.insert(fat_hash(fat_name_key(shown_name(d, e))), e.slot);
    if (d.shorts_made)
        d.shorts.insert(fat_hash(short_name_at(d.bytes.data(), e.slot)), e.slot);
    auto at = std::lower_bound(d.entries.begin(), d.entries.end(), e.slot,
                               [](const S_DIRENT& x, uint32_t slot) { return x.slot < slot; });
    d.entries.insert(at, e);
}

// Before the entry's bytes change: its name and short name are read from them.
void C_FAT_VOLUME::unindex_entry(S_DIR& d, uint32_t slot)
{
    auto at = std::lower_bound(d.entries.begin(), d.entries.end(), slot,
                               [](const S_DIRENT& x, uint32_t s) { return x.slot < s; });
    if (at == d.entries.end() || at->slot != slot)
        return;
    d.by_key.erase(fat_hash(fat_name_key(shown_name(d, *at))), slot);
    if (d.shorts_made)
        d.shorts.erase(fat_hash(short_name_at(d.bytes.data(), slot)), slot);
    d.entries.erase(at);
}

const C_FAT_VOLUME::S_DIRENT* C_FAT_VOLUME::find(S_NODE& dir, const std::u16string& key)
{
    S_DIR& d = *dir.dir;
    parse_dir(d);
    const S_DIRENT* found = nullptr;
    d.by_key.find(fat_hash(key), [&](uint32_t slot) {
        const S_DIRENT* e = entry_at(d, slot);
        if (e == nullptr || fat_name_key(shown_name(d, *e)) != key)
            return false;
        found = e;
        return true;
    });
    return found;
}
