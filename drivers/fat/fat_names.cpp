// Name conversion and the short-name rules.
#include "drivers/fat/fat_names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drivers/fat/fat_layout.h"

// Converts names between UTF-8 and UTF-16 and works out how a name is stored in a FAT folder. A
// name arrives as UTF-8, is converted and checked, and fat_plan_name then decides whether the
// 11-byte short name is enough or long-name entries and a numeric tail are needed. fat_tail_name
// puts a number into the planned short name, and the checksum of the final short name goes into
// every entry from fat_long_entries, so the short name must be settled first. The display
// functions go the other way, from bytes on the disk to a name that can be shown. Nothing here
// keeps state between calls.
bool fat_utf8_to_utf16(const std::string& in, std::u16string& out)
{
    out.clear();
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<uint8_t>(in[i]);
        uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is refused before its continuation bytes are
        // read. On any refusal out still holds the units converted so far, so callers must look at
        // the result first.
        if (i + static_cast<size_t>(extra) >= in.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            auto d = static_cast<uint8_t>(in[i + static_cast<size_t>(k)]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The smallest code point each length may carry. Overlong forms are refused here: C0 AF
        // decodes to 0x2F, below the 0x80 a two-byte sequence must reach. Without this, one name
        // could be spelled in several byte strings, and a "/" could be hidden in one.
        static const uint32_t min_cp[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Code points above 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper
        // bits give 0xD83D and whose lower ten bits give 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

// Accepts any UTF-16, even malformed, because names read from a disk may hold anything. Since each
// lone surrogate turns into U+FFFD, such a name does not convert back to the units it came from.
std::string fat_utf16_to_utf8(const std::u16string& in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            // The low half was consumed with the high one; without this step it would be seen
            // again as a lone surrogate.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate from the disk
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Folds one UTF-16 unit to one unit, so a folded name keeps its length. Units outside the listed
// ranges, surrogates among them, come back unchanged.
char16_t fat_upcase(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    // 0xF7 is the division sign and sits among the letters; subtracting 32 would turn it into the
    // multiplication sign 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 32);
    // The capital of 0xFF lies outside Latin-1, so the fixed distance of 32 does not work for it.
    if (c == 0xFF)
        return 0x178;
    // Latin Extended-A: pairs upper/lower, the lower one odd except in 0x139..0x148 and 0x179..0x17E.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    // Here capitals are odd: 0x13A folds to 0x139, while in the ranges above 0x101 folds to 0x100.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? c : static_cast<char16_t>(c - 1);
    // 0x3C2 is the final sigma; 32 below it there is no letter, so it stays as it is.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2)  // Greek
        return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F)  // Cyrillic
        return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 80);
    return c;
}

// Two names that differ only in the case of letters fat_upcase knows give the same key, so keys
// can be compared or used for lookup in place of the names.
std::u16string fat_name_key(const std::u16string& name)
{
    std::u16string k(name);
    for (auto& c : k)
        c = fat_upcase(c);
    return k;
}

// Length is tested first, so an overlong name gives -ENAMETOOLONG even when it also holds refused
// characters. The limit counts UTF-16 units, so a character outside the basic plane counts twice.
int fat_check_name(const std::u16string& name)
{
    if (name.size() > 255)
        return -ENAMETOOLONG;
    if (name.empty())
        return -EINVAL;
    for (char16_t c : name) {
        if (c < 0x20)
            return -EINVAL;
        switch (c) {
        case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
            return -EINVAL;
        default:
            break;
        }
    }
    // This also refuses "." and "..". back() needs the empty name to have been turned away above.
    if (name.back() == u'.' || name.back() == u' ')
        return -EINVAL;
    return 0;
}

namespace {
// Characters a short name may hold besides letters and digits.
bool short_char(char16_t c)
{
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    // The range test comes before the cast, which would otherwise cut 0x121 down to "!". strchr
    // also finds the terminating zero of its list, hence the separate test for c.
    return c < 0x80 && std::strchr("!#$%&'()-@^_`{}~", static_cast<char>(c)) != nullptr && c != 0;
}

// 1 all upper (or no letters), 2 all lower, 3 mixed.
int case_of(const std::u16string& part)
{
    // Bit 1 records an upper-case letter and bit 2 a lower-case one, so both together make 3. A
    // part without letters stays 0 and, like 1, needs no flag.
    int r = 0;
    for (char16_t c : part) {
        if (c >= u'a' && c <= u'z')
            r |= 2;
        else if (c >= u'A' && c <= u'Z')
            r |= 1;
    }
    return r;
}

// Letters are folded before the test, so case alone does not disqualify a name. A space or a
// second dot does, since short_char accepts neither.
bool fits_83(const std::u16string& base, const std::u16string& ext)
{
    if (base.empty() || base.size() > 8 || ext.size() > 3)
        return false;
    for (char16_t c : base)
        if (!short_char(fat_upcase(c)))
            return false;
    for (char16_t c : ext)
        if (!short_char(fat_upcase(c)))
            return false;
    return true;
}
}  // namespace

// Plans in two ways. A name that fits 8.3 becomes its own short name, with flags for parts that
// are wholly lower case: "readme.TXT" gives README TXT and lower_base. Any other name gets a
// squeezed basis and asks for long entries and a tail. Names are expected to have passed
// fat_check_name.
S_FAT_NAME_PLAN fat_plan_name(const std::u16string& name)
{
    S_FAT_NAME_PLAN p;
    p.short_name.fill(' ');
    size_t dot = name.rfind(u'.');
    size_t first_dot = name.find(u'.');
    // The plain 8.3 case: one dot at most, not leading.
    if (dot == first_dot && dot != 0) {
        std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
        std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
        if (fits_83(base, ext)) {
            for (size_t i = 0; i < base.size(); ++i)
                p.short_name[i] = static_cast<uint8_t>(fat_upcase(base[i]));
            for (size_t i = 0; i < ext.size(); ++i)
                p.short_name[8 + i] = static_cast<uint8_t>(fat_upcase(ext[i]));
            int cb = case_of(base), ce = case_of(ext);
            // The flags can only lower a whole part, so "ReadMe.txt" needs its long name to keep
            // its case, yet takes README.TXT without a tail.
            if (cb == 3 || ce == 3) {
                p.needs_long = true;  // kept as typed in the long name; the upper-case short name stands
            } else {
                if (cb == 2)
                    p.nt_flags |= fat_dirent::lower_base;
                if (ce == 2)
                    p.nt_flags |= fat_dirent::lower_ext;
            }
            // The basis is filled here too, so that fat_tail_name also works on a plan that did
            // not ask for a tail.
            for (size_t i = 0; i < 8 && p.short_name[i] != ' '; ++i)
                p.basis.push_back(static_cast<char>(p.short_name[i]));
            return p;
        }
    }
    // Example: "My Notes.v2.text" loses its space, splits at the last dot into "MyNotes.v2" and
    // "text", and gives the basis MYNOTESV and the extension TEX.
    p.needs_long = true;
    p.needs_tail = true;
    std::u16string s;
    for (char16_t c : name)
        if (c != u' ')
            s.push_back(c);
    // Leading dots go before the split, so ".profile" becomes the base PROFILE and not an
    // extension without a base.
    size_t lead = s.find_first_not_of(u'.');
    s = lead == std::u16string::npos ? u"" : s.substr(lead);
    size_t ld = s.rfind(u'.');
    std::u16string base = ld == std::u16string::npos ? s : s.substr(0, ld);
    std::u16string ext = ld == std::u16string::npos ? u"" : s.substr(ld + 1);
    auto conv = [](char16_t c) -> uint8_t {
        char16_t u = fat_upcase(c);
        return short_char(u) ? static_cast<uint8_t>(u) : static_cast<uint8_t>('_');
    };
    for (char16_t c : base) {
        if (c == u'.')
            continue;
        if (p.basis.size() < 8)
            p.basis.push_back(static_cast<char>(conv(c)));
    }
    // Only a name made of nothing but spaces and dots leaves the basis empty, because after the
    // stripping above the first character belongs to the base.
    if (p.basis.empty())
        p.basis = "_";
    for (size_t i = 0; i < ext.size() && i < 3; ++i)
        p.short_name[8 + i] = conv(ext[i]);
    for (size_t i = 0; i < p.basis.size(); ++i)
        p.short_name[i] = static_cast<uint8_t>(p.basis[i]);
    return p;
}

// The tail follows as much of the basis as still fits in eight bytes: MYNOTESV with 12 gives
// MYNOT~12, and AB with 1 gives AB~1. The extension is taken over from the plan.
U_FAT_SHORT_NAME fat_tail_name(const S_FAT_NAME_PLAN& plan, uint32_t n)
{
    U_FAT_SHORT_NAME r = plan.short_name;
    std::string tail = "~" + std::to_string(n);
    size_t keep = std::min(plan.basis.size(), 8 - tail.size());
    for (size_t i = 0; i < 8; ++i)
        r[i] = ' ';
    for (size_t i = 0; i < keep; ++i)
        r[i] = static_cast<uint8_t>(plan.basis[i]);
    for (size_t i = 0; i < tail.size(); ++i)
        r[keep + i] = static_cast<uint8_t>(tail[i]);
    return r;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. After 0x41, the byte 0x42
// gives 0xA0 + 0x42 = 0xE2. All 11 bytes count, padding spaces included.
uint8_t fat_short_checksum(const U_FAT_SHORT_NAME& name)
{
    uint8_t sum = 0;
    for (uint8_t b : name)
        sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + b);
    return sum;
}

namespace {
// Code page 437's upper half where it has letters; other bytes go to a private range so
// that distinct short names stay distinct.
const char16_t oem_high[48] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xA2, 0xA3, 0xA5, 0x20A7, 0x192,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0x2310, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB};

char16_t oem_char(uint8_t b)
{
    if (b < 0x20 || b == '/' || b == 0x7F)
        return fat_stand_in;
    if (b < 0x80)
        return b;
    // The table covers 0x80 to 0xAF, 48 bytes; higher bytes map one to one to 0xF7B0 to 0xF7FF.
    if (b < 0xB0)
        return oem_high[b - 0x80];
    return static_cast<char16_t>(0xF700 + b);
}
}  // namespace

std::u16string fat_short_display(const uint8_t* n, uint8_t flags, uint32_t tail)
{
    std::u16string base, ext;
    int be = 8, ee = 11;
    // Only trailing spaces are padding; one inside the base is kept as part of the name.
    while (be > 0 && n[be - 1] == ' ')
        --be;
    while (ee > 8 && n[ee - 1] == ' ')
        --ee;
    for (int i = 0; i < be; ++i) {
        // A first byte of 0xE5 marks a deleted entry on FAT, so a name that really starts with it
        // is stored with a substitute, undone here.
        uint8_t b = (i == 0 && n[0] == fat_dirent::kanji_e5) ? 0xE5 : n[i];
        char16_t c = oem_char(b);
        if ((flags & fat_dirent::lower_base) && c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
        base.push_back(c);
    }
    for (int i = 8; i < ee; ++i) {
        char16_t c = oem_char(n[i]);
        if ((flags & fat_dirent::lower_ext) && c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
        ext.push_back(c);
    }
    if (tail != 0) {
        const std::string t = "~" + std::to_string(tail);
        // With ~1, a base of eight characters is cut to six, while README keeps all six and
        // becomes README~1.
        base.resize(std::min(base.size(), t.size() < 8 ? 8 - t.size() : 0));
        base.append(t.begin(), t.end());
    }
    return ext.empty() ? base : base + u"." + ext;
}

// A leading dot does not start an extension: "a.txt" with 2 gives "a~2.txt", but ".profile" gives
// ".profile~2". Here ext includes its dot.
std::u16string fat_long_with_tail(const std::u16string& name, uint32_t n)
{
    const std::string tail = "~" + std::to_string(n);
    const size_t dot = name.rfind(u'.');
    std::u16string base = dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot);
    std::u16string ext = name.substr(base.size());
    const size_t room = 255 - tail.size();
    // The extension is cut first so that room minus its size cannot drop below zero in the next
    // step. Usually only the base shrinks: 255 units ending in ".txt" with ~2 keep 249 + 2 + 4.
    if (ext.size() > room)
        ext.resize(room);
    if (base.size() + ext.size() > room)
        base.resize(room - ext.size());
    return base + std::u16string(tail.begin(), tail.end()) + ext;
}

std::vector<std::array<uint8_t, 32>> fat_long_entries(const std::u16string& name, uint8_t checksum)
{
    using namespace fat_dirent;
    size_t count = (name.size() + lfn_chars - 1) / lfn_chars;
    std::vector<std::array<uint8_t, 32>> out;
    // Byte offsets of the 13 units in an entry, in runs of five, six and two; the gaps hold the
    // attribute, checksum and other fixed fields.
    static const size_t slot_pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t k = count; k >= 1; --k) {
        std::array<uint8_t, 32> e{};
        // Parts are numbered from 1. The highest one is written first and carries the lfn_last
        // flag, which tells a reader where the set begins.
        e[lfn_ord] = static_cast<uint8_t>(k | (k == count ? lfn_last : 0));
        e[lfn_attr] = attr_long_name;
        e[lfn_checksum] = checksum;
        for (size_t i = 0; i < 13; ++i) {
            size_t at = (k - 1) * 13 + i;
            // A name that does not fill its last entry gets one zero and then 0xFFFF: with 14
            // units, the second entry holds one unit, the zero and eleven fillers. A name of
            // exactly 13 units has no terminator.
            uint16_t v = at < name.size() ? name[at] : at == name.size() ? 0x0000 : 0xFFFF;
            fat_put16(&e[slot_pos[i]], v);
        }
        out.push_back(e);
    }
    return out;
}
