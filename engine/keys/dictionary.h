// The weak-password dictionary (Dictionary.dat beside the programs), loaded in the
// background while the user types a new password.
//
// File layout, little-endian: 32-byte text "Vellumark Password Dictionary" zero-filled,
// u32 version 1, u32 entry count n, then n sorted u64 entries. An entry is the first 8
// bytes of SHA-1(phrase + "kQ-Wmz%") read as a little-endian number.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

constexpr char DICTIONARY_FILE_NAME[] = "Dictionary.dat";
constexpr char DICTIONARY_HEAD_TEXT[] = "Vellumark Password Dictionary";
constexpr size_t DICTIONARY_HEAD_SIZE = 40;
constexpr size_t DICTIONARY_PHRASE_MAX = 50;  // characters of a query that count

// The entry of a phrase, taken as it stands.
uint64_t dictionary_entry(const char* phrase, size_t length);

class C_DICTIONARY {
public:
    explicit C_DICTIONARY(std::string path);
    ~C_DICTIONARY();  // stops the loader and waits for it
    C_DICTIONARY(const C_DICTIONARY&) = delete;
    C_DICTIONARY& operator=(const C_DICTIONARY&) = delete;

    void start_loading(unsigned delay_ms = 250);
    void stop();
    bool is_ready() const { return ready_.load(std::memory_order_acquire); }
    bool contains(const char* phrase) const;
    size_t entry_count() const { return is_ready() ? entries_.size() : 0; }

private:
    void load(unsigned delay_ms);

    std::string path_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::vector<uint64_t> entries_;
    std::thread loader_;
};

// The process's one dictionary: made by the first InitDictionary (from the folder that
// holds Dictionary.dat), destroyed by UnInitDictionary.
void InitDictionary(const char* folder);
void UnInitDictionary();
// 1 when the phrase (lower-cased, at most 50 characters) is in the loaded dictionary.
int IsCommonPhrase(const char* phrase);
// Waits up to timeout_ms for the process's dictionary to finish loading; true when ready.
bool wait_for_dictionary(unsigned timeout_ms);

// Builds Dictionary.dat from a word list (one phrase a line, CR, LF or both; empty lines
// skipped; at most 49 characters a phrase, taken as they stand). Returns 1 when the file
// was written completely. A set stop flag ends the reading early.
int build_dictionary(const std::string& word_list, const std::string& output, const std::atomic<bool>* stop = nullptr);
