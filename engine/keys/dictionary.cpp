/*
 * Answers whether a typed phrase is in a sorted array of 64-bit phrase hashes read from disk. A
 * background thread checks and reads the file, then sets ready_ last, so lookups made earlier
 * simply answer no. The process-wide functions share one instance behind g_mutex, from
 * InitDictionary, which starts the loader, to UnInitDictionary, which joins it. build_dictionary
 * writes the format that load reads, and both building and lookup hash through dictionary_entry,
 * so a change to the hash needs a rebuilt file.
 */
#include "engine/keys/dictionary.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "engine/common/le.h"

namespace {
constexpr char k_salt[] = "kQ-Wmz%";
constexpr size_t k_max_line = 49;
}  // namespace

uint64_t dictionary_entry(const char* phrase, size_t length) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The salt goes in without its terminating zero. The && chain stops at the first failed step,
    // and the caller then gets 0.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) && EVP_DigestUpdate(ctx, phrase, length) &&
              EVP_DigestUpdate(ctx, k_salt, sizeof k_salt - 1) && EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    if (!ok) return 0;
    uint64_t v = 0;
    // md[7] becomes the top byte and md[0] the lowest, so digest bytes 01 02 followed by six zeros
    // give 0x0201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | md[i];
    return v;
}

C_DICTIONARY::C_DICTIONARY(std::string path) : path_(std::move(path)) {}

C_DICTIONARY::~C_DICTIONARY() { stop(); }

void C_DICTIONARY::start_loading(unsigned delay_ms) {
    // A loader that has finished stays joinable until stop() joins it, so a repeated call does
    // nothing.
    if (loader_.joinable()) return;
    stop_ = false;
    loader_ = std::thread([this, delay_ms] { load(delay_ms); });
}

// Must run before loader_ is destroyed, because destroying a joinable std::thread ends the
// process. The flag is set before the join so that load can leave at its next check.
void C_DICTIONARY::stop() {
    stop_ = true;
    if (loader_.joinable()) loader_.join();
}

void C_DICTIONARY::load(unsigned delay_ms) {
    // Give the program time to show its window before touching the disk.
    for (unsigned waited = 0; waited < delay_ms; waited += 10) {
        if (stop_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stop_) return;
    try {
        std::ifstream f(path_, std::ios::binary);
        if (!f) return;
        uint8_t head[DICTIONARY_HEAD_SIZE];
        if (!f.read(reinterpret_cast<char*>(head), sizeof head)) return;
        // The comparison ends at the text's terminating zero, so the padding after it is not
        // checked.
        if (std::strncmp(reinterpret_cast<const char*>(head), DICTIONARY_HEAD_TEXT, 32) != 0) return;
        if (vmk::load_le32(head + 32) != 1) return;
        const uint32_t count = vmk::load_le32(head + 36);
        if (count == 0) return;
        f.seekg(0, std::ios::end);
        const auto file_size = static_cast<uint64_t>(f.tellg());
        // Checked before allocating, so a wrong count cannot ask for memory the file does not
        // back. Three entries need at least 40 + 24 = 64 bytes; extra bytes at the end are
        // accepted.
        if (file_size < DICTIONARY_HEAD_SIZE + 8ull * count) return;
        f.seekg(DICTIONARY_HEAD_SIZE);
        std::vector<uint8_t> raw(8ull * count);
        for (size_t done = 0; done < raw.size();) {
            if (stop_) return;
            // Reads at most 1 MiB at a time, so a stop request is noticed between pieces.
            const size_t take = std::min<size_t>(raw.size() - done, 1 << 20);
            if (!f.read(reinterpret_cast<char*>(raw.data() + done), static_cast<std::streamsize>(take))) return;
            done += take;
        }
        std::vector<uint64_t> entries(count);
        for (size_t i = 0; i < count; ++i)
            entries[i] = static_cast<uint64_t>(vmk::load_le32(&raw[8 * i])) |
                         (static_cast<uint64_t>(vmk::load_le32(&raw[8 * i + 4])) << 32);
        entries_ = std::move(entries);
        // The release store pairs with the acquire in is_ready(): a thread that sees true also
        // sees the filled entries_. Setting it before the move would let contains search an
        // unfinished vector.
        ready_.store(true, std::memory_order_release);
    } catch (...) {
        // Anything that goes wrong leaves the dictionary not ready, which only means
        // passwords are not checked against it.
    }
}

bool C_DICTIONARY::contains(const char* phrase) const {
    if (!is_ready() || phrase == nullptr) return false;
    char lower[DICTIONARY_PHRASE_MAX];
    size_t n = 0;
    for (; n < DICTIONARY_PHRASE_MAX && phrase[n]; ++n)
        lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(phrase[n])));
    const uint64_t key = dictionary_entry(lower, n);
    // A plain memset before the array goes out of scope may be dropped by the compiler.
    OPENSSL_cleanse(lower, sizeof lower);
    // The binary search relies on the file's entries being in ascending order, which load does not
    // check.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key);
    return it != entries_.end() && *it == key;
}

namespace {
std::mutex g_mutex;
// A plain pointer, freed only by UnInitDictionary: the library's unload calls that after
// the process's static objects are gone, so an owner with a destructor of its own would
// free the dictionary a second time.
C_DICTIONARY* g_dictionary = nullptr;
}  // namespace

void InitDictionary(const char* folder) {
    std::lock_guard lock(g_mutex);
    if (g_dictionary) return;
    std::string path = folder ? folder : ".";
    // "/opt/x" becomes "/opt/x/", while an empty folder stays empty and leaves the path relative
    // to the working directory.
    if (!path.empty() && path.back() != '/') path += '/';
    g_dictionary = new C_DICTIONARY(path + DICTIONARY_FILE_NAME);
    g_dictionary->start_loading();
}

void UnInitDictionary() {
    C_DICTIONARY* gone = nullptr;
    {
        std::lock_guard lock(g_mutex);
        // Only the swap happens under the lock, so other callers find null at once and do not wait
        // for the loader to be joined.
        std::swap(gone, g_dictionary);
    }
    delete gone;  // stops and joins the loader
}

int IsCommonPhrase(const char* phrase) {
    // Held through the lookup, so UnInitDictionary cannot delete the object while it is being
    // searched.
    std::lock_guard lock(g_mutex);
    return g_dictionary && g_dictionary->contains(phrase) ? 1 : 0;
}

bool wait_for_dictionary(unsigned timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard lock(g_mutex);
            if (!g_dictionary) return false;
            if (g_dictionary->is_ready()) return true;
        }
        // Tested after the ready check, so a timeout of 0 still looks once. A load that failed
        // never becomes ready and uses up the full time.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int build_dictionary(const std::string& word_list, const std::string& output, const std::atomic<bool>* stop) {
    std::ifstream in(word_list, std::ios::binary);
    if (!in) return 0;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint64_t> entries;
    entries.reserve(500000);
    size_t pos = 0;
    while (pos < text.size()) {
        if (stop && stop->load()) break;
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        // With CR LF the second character yields an empty piece, which is skipped: "ab\r\ncd"
        // gives "ab" and "cd".
        if (end > pos) entries.push_back(dictionary_entry(text.data() + pos, std::min(end - pos, k_max_line)));
        pos = end + 1;
    }
    std::sort(entries.begin(), entries.end());

    std::vector<uint8_t> out(DICTIONARY_HEAD_SIZE + 8 * entries.size(), 0);
    // Copies the text with its zero; the vector's zero fill supplies the remaining padding.
    std::memcpy(out.data(), DICTIONARY_HEAD_TEXT, sizeof DICTIONARY_HEAD_TEXT);
    vmk::store_le32(out.data() + 32, 1);
    vmk::store_le32(out.data() + 36, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        vmk::store_le32(&out[DICTIONARY_HEAD_SIZE + 8 * i], static_cast<uint32_t>(entries[i]));
        vmk::store_le32(&out[DICTIONARY_HEAD_SIZE + 8 * i + 4], static_cast<uint32_t>(entries[i] >> 32));
    }
    // Written beside the target and renamed, so a reader never sees half a file.
    const std::string temp = output + ".tmp";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (!f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size())) ||
            !f.flush()) {
            std::remove(temp.c_str());
            return 0;
        }
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
        std::remove(temp.c_str());
        return 0;
    }
    return 1;
}
