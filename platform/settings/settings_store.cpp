/*
 * Keeps settings as a tree of keys and typed values, stored as one text file per hive.
 * SettingsTree does the work in memory: it normalises and looks up keys, edits values, and
 * converts to and from the text. SettingsStore adds the file: each read loads and parses it again,
 * and the writers hand a change to update(), which locks the folder, loads, applies the change and
 * replaces the file. Lookups ignore ASCII case by using folded paths as map keys, while each key
 * also keeps its path as first written. Failures are reported as errno values.
 */
#include "platform/settings/settings_store.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "platform/settings/ascii_case.h"
#include "platform/files/atomic_file.h"
#include "platform/files/file_names.h"

namespace {

constexpr size_t k_max_hive_size = 16u << 20;
// Counts bytes in memory, before escaping. The limits on names and values hold for set() and
// parse() alike, so a value that set() accepts is not refused for its size on reading back.
constexpr size_t k_max_value_size = 1u << 20;
constexpr size_t k_max_key_name = 255;
constexpr size_t k_max_value_name = 16383;

// Only ASCII letters change, so the folded text has the same length as the original. subkeys()
// relies on this when it cuts a stored path at a length measured on the folded one.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_control(char ch) {
    // Without the unsigned cast, UTF-8 bytes would be negative where char is signed and would
    // count as control characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
}

// The key path with empty parts dropped ("a\\b\" is "a\b"); false for a bad name.
bool normalise_key(std::string_view key, std::string* out) {
    out->clear();
    size_t start = 0;
    // The loop also runs with start at the very end, where it sees one empty part and drops it.
    // The length limit holds for each part, not for the whole path. On failure out may hold the
    // parts before the bad one.
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string_view::npos) end = key.size();
        const std::string_view part = key.substr(start, end - start);
        if (!part.empty()) {
            if (part.size() > k_max_key_name) return false;
            for (const char c : part)
                if (is_control(c)) return false;
            if (!out->empty()) *out += '\\';
            *out += part;
        }
        start = end + 1;
    }
    return true;
}

bool valid_value(const SettingValue& v) {
    if (v.name.size() > k_max_value_name) return false;
    return v.text.size() <= k_max_value_size && v.bytes.size() <= k_max_value_size;
}

// Escapes quotation marks, backslashes and control characters, so a value with line breaks still
// fills exactly one line, which parse() needs. A byte of 7 becomes \x07; UTF-8 bytes pass through
// as they are.
void append_quoted(std::string* out, std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    *out += '"';
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            *out += '\\';
            *out += ch;
        } else if (ch == '\n') {
            *out += "\\n";
        } else if (ch == '\r') {
            *out += "\\r";
        } else if (ch == '\t') {
            *out += "\\t";
        } else if (is_control(ch)) {
            *out += "\\x";
            *out += digits[c >> 4];
            *out += digits[c & 15];
        } else {
            *out += ch;
        }
    }
    *out += '"';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads a quoted text at *pos; false when it is not one.
bool take_quoted(std::string_view line, size_t* pos, std::string* out) {
    // The caller's position moves only on success, to just past the closing quotation mark. On
    // failure out may hold a partial text.
    out->clear();
    size_t i = *pos;
    if (i >= line.size() || line[i] != '"') return false;
    for (++i; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c != '\\') {
            *out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, so the text is not closed.
        if (++i >= line.size()) return false;
        switch (line[i]) {
            case '\\': *out += '\\'; break;
            case '"': *out += '"'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'x': {
                // Both hex digits must lie inside the line: with the x at i, they are at i + 1 and
                // i + 2.
                if (i + 2 >= line.size()) return false;
                const int hi = hex_value(line[i + 1]), lo = hex_value(line[i + 2]);
                if (hi < 0 || lo < 0) return false;
                *out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            // An unknown escape makes the line invalid, and with it the whole file, rather than
            // being kept as plain text.
            default: return false;
        }
    }
    return false;
}

// Expects a new value, because binary bytes are appended to what v already holds. The line has the
// form "name"=type:data, with no blanks allowed between the parts and the type in lower case.
bool parse_value_line(std::string_view line, SettingValue* v) {
    size_t pos = 0;
    if (!take_quoted(line, &pos, &v->name)) return false;
    if (pos >= line.size() || line[pos] != '=') return false;
    // The search begins after the quoted name, and the first colon ends the type. Colons in the
    // name or the data do no harm: "a:b"=text:"c:d" splits into text and "c:d".
    const size_t colon = line.find(':', pos + 1);
    if (colon == std::string_view::npos) return false;
    const std::string_view type = line.substr(pos + 1, colon - pos - 1);
    const std::string_view data = line.substr(colon + 1);
    if (type == "text") {
        v->type = SettingType::text;
        size_t p = 0;
        // The closing quotation mark must end the line; anything after it makes the line invalid.
        return take_quoted(data, &p, &v->text) && p == data.size();
    }
    if (type == "u32") {
        v->type = SettingType::u32;
        // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. Larger
        // ten-digit numbers such as 4294967296 are refused after the loop.
        if (data.empty() || data.size() > 10) return false;
        uint64_t n = 0;
        for (const char c : data) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (n > 0xFFFFFFFFull) return false;
        v->number = static_cast<uint32_t>(n);
        return true;
    }
    if (type == "binary") {
        v->type = SettingType::binary;
        // Each byte takes two digits, so an odd count is invalid. No digits at all is a valid
        // empty value.
        if (data.size() % 2) return false;
        for (size_t i = 0; i < data.size(); i += 2) {
            const int hi = hex_value(data[i]), lo = hex_value(data[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v->bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        return true;
    }
    return false;
}

std::string env_folder(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

// A folder named by an environment variable is used as it stands; "/vellumark" is added only to
// the default user folder.
std::string hive_folder(SettingsHive hive) {
    if (hive == SettingsHive::machine) {
        const std::string moved = env_folder("VELLUMARK_MACHINE_CONFIG");
        return moved.empty() ? "/etc/vellumark" : moved;
    }
    const std::string moved = env_folder("VELLUMARK_CONFIG_HOME");
    if (!moved.empty()) return moved;
    return config_home() + "/vellumark";
}

}  // namespace

// ---------------------------------------------------------------------------- tree

SettingsTree::Key* SettingsTree::find_key(std::string_view key) {
    std::string path;
    if (!normalise_key(key, &path)) return nullptr;
    // The top of the hive is never stored as an entry, so an empty path gives null here;
    // key_exists() treats it separately.
    const auto it = keys_.find(fold(path));
    return it == keys_.end() ? nullptr : &it->second;
}

const SettingsTree::Key* SettingsTree::find_key(std::string_view key) const {
    // The cast only avoids a second copy of the lookup, which changes nothing in the tree.
    return const_cast<SettingsTree*>(this)->find_key(key);
}

bool SettingsTree::key_exists(std::string_view key) const {
    std::string path;
    if (!normalise_key(key, &path)) return false;
    // The top exists even in an empty tree, but it can hold no values.
    return path.empty() || find_key(path) != nullptr;
}

const SettingValue* SettingsTree::find(std::string_view key, std::string_view name) const {
    const Key* k = find_key(key);
    if (!k) return nullptr;
    for (const SettingValue& v : k->values)
        if (equal_nocase(v.name, name)) return &v;
    return nullptr;
}

std::vector<std::string> SettingsTree::subkeys(std::string_view key) const {
    std::vector<std::string> names;
    std::string path;
    if (!normalise_key(key, &path)) return names;
    // The closing backslash keeps siblings out: for "a" the prefix is "a\", which takes "a\b" but
    // not "ab". Deeper keys such as "a\b\c" share the prefix and are skipped for their further
    // backslash.
    const std::string prefix = path.empty() ? std::string() : fold(path) + '\\';
    for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (it->first.size() == prefix.size()) continue;
        if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
        // The name is cut from the stored path, not the folded one, so it keeps its case.
        names.push_back(it->second.path.substr(prefix.size()));
    }
    return names;
}

std::vector<SettingValue> SettingsTree::values(std::string_view key) const {
    const Key* k = find_key(key);
    return k ? k->values : std::vector<SettingValue>();
}

bool SettingsTree::holds_values() const {
    for (const auto& [folded, k] : keys_)
        if (!k.values.empty()) return true;
    return false;
}

int SettingsTree::create_key(std::string_view key) {
    std::string path;
    if (!normalise_key(key, &path)) return EINVAL;
    // Parents first, each keeping the case it already has.
    for (size_t end = 0; end != std::string::npos && !path.empty();) {
        // Each turn reaches one level further: for "A\B\C", end is 1, then 3, then npos, giving
        // "A", "A\B" and the whole path. Starting the search at 1 skips nothing, since a
        // normalised path never begins with a backslash.
        end = path.find('\\', end + 1);
        const std::string part = path.substr(0, end);
        const std::string folded = fold(part);
        if (!keys_.count(folded)) {
            Key k;
            const size_t parent_end = part.rfind('\\');
            const auto parent = parent_end == std::string::npos ? keys_.end() : keys_.find(fold(part.substr(0, parent_end)));
            // The parent's stored path is reused, so with "Soft" present, creating "soft\X" stores
            // "Soft\X".
            k.path = parent == keys_.end() ? part : parent->second.path + part.substr(parent_end);
            keys_.emplace(folded, std::move(k));
        }
    }
    return 0;
}

int SettingsTree::set(std::string_view key, const SettingValue& value, bool create) {
    std::string path;
    if (!normalise_key(key, &path) || !valid_value(value)) return EINVAL;
    if (path.empty()) return EINVAL;  // values live in keys, not at the top of a hive
    // With create false a missing key is an error and the tree stays as it was; otherwise the key
    // and its missing parents are made first.
    if (!find_key(path)) {
        if (!create) return ENOENT;
        const int e = create_key(path);
        if (e) return e;
    }
    Key* k = find_key(path);
    for (SettingValue& v : k->values) {
        if (equal_nocase(v.name, value.name)) {
            // Replacing a value changes its type and data but keeps the case of the name first
            // stored, as well as its place in the list.
            const std::string keep = v.name;
            v = value;
            v.name = keep;
            return 0;
        }
    }
    k->values.push_back(value);
    return 0;
}

int SettingsTree::remove_value(std::string_view key, std::string_view name) {
    Key* k = find_key(key);
    if (!k) return ENOENT;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
        if (equal_nocase(it->name, name)) {
            k->values.erase(it);
            return 0;
        }
    }
    return ENOENT;
}

int SettingsTree::remove_tree(std::string_view key) {
    std::string path;
    if (!normalise_key(key, &path) || path.empty()) return EINVAL;
    const std::string folded = fold(path);
    const auto it = keys_.find(folded);
    if (it == keys_.end()) return ENOENT;
    // The children need their own search because they need not follow the key directly: "a!" sorts
    // between "a" and "a\b", and must survive the removal of "a".
    const std::string prefix = folded + '\\';
    keys_.erase(it);
    for (auto c = keys_.lower_bound(prefix); c != keys_.end() && c->first.compare(0, prefix.size(), prefix) == 0;)
        c = keys_.erase(c);
    return 0;
}

std::string SettingsTree::serialise() const {
    static const char digits[] = "0123456789abcdef";
    std::string out = "; Vellumark settings\n";
    // Every key gets a header, even without values, so empty keys survive a reload. The map's
    // order is fixed by the folded paths, so the same tree always gives the same text, with
    // parents before their children.
    for (const auto& [folded, k] : keys_) {
        out += '[';
        out += k.path;
        out += "]\n";
        for (const SettingValue& v : k.values) {
            append_quoted(&out, v.name);
            switch (v.type) {
                case SettingType::text:
                    out += "=text:";
                    append_quoted(&out, v.text);
                    break;
                case SettingType::u32:
                    out += "=u32:" + std::to_string(v.number);
                    break;
                case SettingType::binary:
                    out += "=binary:";
                    for (const uint8_t b : v.bytes) {
                        out += digits[b >> 4];
                        out += digits[b & 15];
                    }
                    break;
            }
            out += '\n';
        }
    }
    return out;
}

int SettingsTree::parse(std::string_view text) {
    // The old content goes first, and any bad line clears the tree again, so a failed parse leaves
    // it empty, never half filled.
    keys_.clear();
    std::string key;
    bool in_key = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        bool ok = false;
        // The last character must close the header, so a "]" inside a key name is kept: "[a]b]"
        // names the key "a]b".
        if (line[0] == '[' && line.back() == ']') {
            ok = normalise_key(line.substr(1, line.size() - 2), &key) && (key.empty() || create_key(key) == 0);
            in_key = ok;
        } else if (line[0] == '"' && in_key) {
            // A value line needs a header with a real key before it. Under an empty "[]" header it
            // makes the parse fail.
            SettingValue v;
            ok = parse_value_line(line, &v) && valid_value(v) && !key.empty();
            // The first of several values with the same name wins, compared without case. Later
            // ones are dropped, but they must still be well formed.
            if (ok && !find(key, v.name)) ok = set(key, v, false) == 0;
        }
        if (!ok) {
            keys_.clear();
            return EBADMSG;
        }
    }
    return 0;
}

// --------------------------------------------------------------------------- store

SettingsStore::SettingsStore(SettingsHive hive)
    : file_(hive_file(hive)), file_mode_(hive == SettingsHive::user ? 0600 : 0644) {}

SettingsStore::SettingsStore(std::string file, unsigned file_mode) : file_(std::move(file)), file_mode_(file_mode) {}

std::string SettingsStore::hive_file(SettingsHive hive) {
    return hive_folder(hive) + (hive == SettingsHive::user ? "/user.reg" : "/machine.reg");
}

int SettingsStore::load(SettingsTree* tree) const {
    std::string text;
    const int e = read_small_file(file_, k_max_hive_size, &text);
    // A hive not yet written reads as an empty tree, so the first write can start from nothing.
    // Other errors are passed on, which keeps update() from replacing a file it could not read.
    if (e == ENOENT) {
        *tree = SettingsTree();
        return 0;
    }
    if (e) return e;
    return tree->parse(text);
}

int SettingsStore::update(const std::function<int(SettingsTree&)>& change) {
    const std::string folder = parent_folder(file_);
    // Only the owner may look into the user's settings folder.
    int e = make_folders(folder, file_mode_ == 0600 ? 0700 : 0755);
    if (e) return e;
    // The lock must come before the load: two writers starting from the same old tree would
    // otherwise each write back only their own change. It stays held until the file is replaced.
    FolderLock lock;
    if ((e = lock.lock(folder)) != 0) return e;
    SettingsTree tree;
    if ((e = load(&tree)) != 0) return e;
    // An error from the change ends the update before the file is written, so a refused edit
    // leaves the stored text as it was.
    if ((e = change(tree)) != 0) return e;
    return replace_file(file_, tree.serialise(), file_mode_, &lock);
}

int SettingsStore::read(std::string_view key, std::string_view name, SettingValue* value) const {
    SettingsTree tree;
    const int e = load(&tree);
    if (e) return e;
    const SettingValue* v = tree.find(key, name);
    // The out value is set only on success; the typed readers below keep the same rule and answer
    // EILSEQ for a value of another type.
    if (!v) return ENOENT;
    *value = *v;
    return 0;
}

int SettingsStore::read_text(std::string_view key, std::string_view name, std::string* text) const {
    SettingValue v;
    const int e = read(key, name, &v);
    if (e) return e;
    if (v.type != SettingType::text) return EILSEQ;
    *text = std::move(v.text);
    return 0;
}

int SettingsStore::read_u32(std::string_view key, std::string_view name, uint32_t* number) const {
    SettingValue v;
    const int e = read(key, name, &v);
    if (e) return e;
    if (v.type != SettingType::u32) return EILSEQ;
    *number = v.number;
    return 0;
}

int SettingsStore::read_binary(std::string_view key, std::string_view name, std::vector<uint8_t>* bytes) const {
    SettingValue v;
    const int e = read(key, name, &v);
    if (e) return e;
    if (v.type != SettingType::binary) return EILSEQ;
    *bytes = std::move(v.bytes);
    return 0;
}

bool SettingsStore::key_exists(std::string_view key) const {
    SettingsTree tree;
    // A hive that cannot be read or parsed gives false, the same answer as for a missing key.
    return load(&tree) == 0 && tree.key_exists(key);
}

int SettingsStore::write_text(std::string_view key, std::string_view name, std::string_view text, bool create) {
    SettingValue v;
    v.name = name;
    v.type = SettingType::text;
    v.text = text;
    return update([&](SettingsTree& t) { return t.set(key, v, create); });
}

int SettingsStore::write_u32(std::string_view key, std::string_view name, uint32_t number, bool create) {
    SettingValue v;
    v.name = name;
    v.type = SettingType::u32;
    v.number = number;
    return update([&](SettingsTree& t) { return t.set(key, v, create); });
}

int SettingsStore::write_binary(std::string_view key, std::string_view name, const std::vector<uint8_t>& bytes,
                                bool create) {
    SettingValue v;
    v.name = name;
    v.type = SettingType::binary;
    v.bytes = bytes;
    return update([&](SettingsTree& t) { return t.set(key, v, create); });
}

int SettingsStore::create_key(std::string_view key) {
    return update([&](SettingsTree& t) { return t.create_key(key); });
}

// Nothing to delete from a hive that does not exist: no folder or file is made for it.
int SettingsStore::delete_value(std::string_view key, std::string_view name) {
    // Checked before update(), which would create the folder. Other access errors go on to
    // update().
    if (::access(file_.c_str(), F_OK) != 0 && errno == ENOENT) return ENOENT;
    return update([&](SettingsTree& t) { return t.remove_value(key, name); });
}

int SettingsStore::remove_if_empty() {
    const std::string folder = parent_folder(file_);
    {
        FolderLock lock;
        // A missing folder means there is nothing to remove, which counts as success.
        if (int e = lock.lock(folder)) return e == ENOENT ? 0 : e;
        SettingsTree tree;
        if (int e = load(&tree)) return e;
        // Only values count as content: keys without values are deleted along with the file.
        if (tree.holds_values()) return ENOTEMPTY;
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return errno;
    }
    ::rmdir(folder.c_str());  // only when nothing else is in it
    return 0;
}

int SettingsStore::delete_tree(std::string_view key) {
    // Tested first, so a missing hive gives ENOENT even for a key name that remove_tree() would
    // refuse with EINVAL.
    if (::access(file_.c_str(), F_OK) != 0 && errno == ENOENT) return ENOENT;
    return update([&](SettingsTree& t) { return t.remove_tree(key); });
}
