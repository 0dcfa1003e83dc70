/*
 * Keeps volume entries on a smartcard by sending requests to a logon manager reached over a named
 * bus. Every entry operation goes through run_request, which connects if needed, packs the entry
 * fields into one UTF-16 record, sends it and lets report_result turn the answer into a device
 * result, a prompt and a decision whether to send again. A record that comes back with success is
 * unpacked into the same fields by read_back. Reading, writing and deleting differ in the
 * operation text they pass, and the connection, once made, is kept for later requests.
 */
#include "engine/devices/sphinx_device.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/prompts/prompter.h"
#include "platform/desktop/logon_manager.h"
#include "platform/settings/registry.h"

namespace {

constexpr char k_caption[] = "Vellumark";
constexpr uint64_t k_message_gap_ms = 5000;
constexpr size_t k_text_limit = 256;
constexpr size_t k_serial_limit = 8;
constexpr char k_pattern[] = "Vellumark-*";

// One clock for the whole process; while it is empty, now_ms uses the steady clock.
std::function<uint64_t()> g_clock;

uint64_t now_ms() {
    if (g_clock) return g_clock();
    // The steady clock never runs backwards, so changing the system time cannot upset the gap
    // between messages.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string machine_text(const char* key, const char* name, const char* fallback) {
    std::string value;
    // A value that exists but is empty also gives the fallback.
    if (!read_registry_text(SettingsHive::machine, key, name, &value) || value.empty()) return fallback;
    return value;
}

void say(const char* text, PROMPT_ICON icon) { prompter().message(text, k_caption, icon); }

// Reads the items of a record one at a time, never past its end.
class C_RECORD_READER {
public:
    // Only a reference is kept, so the record must outlive the reader.
    explicit C_RECORD_READER(const std::u16string& record) : record_(record) {}
    // The next item; false (and nothing more to read) when its length or units are missing.
    bool next(std::u16string* item) {
        // at_ never passes the end of the record, so this unsigned subtraction cannot wrap.
        if (failed_ || record_.size() - at_ < 2) return fail();
        // The length takes two units, high byte first: units 0x01 and 0x04 mean 260 units of text.
        const size_t length = (static_cast<size_t>(record_[at_] & 0xFF) << 8) | (record_[at_ + 1] & 0xFF);
        // Each length unit may carry only a byte; the OR exceeds 0xFF as soon as either one does.
        // The length is also checked against what is left before anything is copied.
        if ((record_[at_] | record_[at_ + 1]) > 0xFF || record_.size() - at_ - 2 < length) return fail();
        item->assign(record_, at_ + 2, length);
        at_ += 2 + length;
        return true;
    }

private:
    bool fail() {
        failed_ = true;
        return false;
    }
    const std::u16string& record_;
    size_t at_ = 0;
    // Stays set after the first failure, because the start of any later item is then unknown.
    bool failed_ = false;
};

}  // namespace

std::u16string utf16_of(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code = 0xFFFD;
        // The lead byte tells how many continuation bytes follow; 9 marks a byte that cannot start
        // a character.
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (extra == 0) {
            code = c;
        } else if (extra <= 3 && i + extra < text.size()) {
            // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
            // three further bytes. Bytes C3 A9 give 0x03, then (0x03 << 6) | 0x29 = 0xE9.
            code = c & (0x3F >> extra);
            for (size_t k = 1; k <= extra; ++k) {
                const unsigned char d = static_cast<unsigned char>(text[i + k]);
                if ((d & 0xC0) != 0x80) {
                    code = 0xFFFD;
                    // Only the bytes accepted so far are skipped, so the offending byte is read
                    // again as the possible start of a character.
                    extra = k - 1;
                    break;
                }
                code = (code << 6) | (d & 0x3F);
            }
        } else {
            // A byte that cannot lead, or a sequence cut off by the end of the text, costs one
            // byte and yields one U+FFFD.
            extra = 0;
        }
        i += extra + 1;
        if (code >= 0x10000 && code <= 0x10FFFF) {
            // Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, which splits
            // into D83D and DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code > 0x10FFFF ? 0xFFFD : code));
        }
    }
    return out;
}

std::string utf8_of(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so the replacement
            // character is written instead.
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::u16string record_item(const std::u16string& text) {
    // Two units of length hold at most 0xFFFF units.
    const size_t length = text.size() > 0xFFFF ? 0xFFFF : text.size();
    // The length counts UTF-16 units, not bytes: "35" becomes the units 0, 2, '3', '5'.
    std::u16string item;
    item.push_back(static_cast<char16_t>((length >> 8) & 0xFF));
    item.push_back(static_cast<char16_t>(length & 0xFF));
    item.append(text, 0, length);
    return item;
}

std::u16string entry_record(const std::string& label, const std::string& access, const std::string& password,
                            const std::string& volume_file, const std::string& description, const std::string& serial) {
    // read_back depends on this order: the label first, three items it skips, a fifth that must
    // read as 4, then four groups of value, name and flag. Moving or adding an item here means
    // changing read_back as well.
    std::u16string record;
    for (const std::string& item : {label, std::string(LOGON_MANAGER_APPLICATION), access, std::string("35"),
                                    std::string("04"), password, std::string("Password"), std::string("1"),
                                    volume_file, std::string("Volume File"), std::string("0"), description,
                                    std::string("Description"), std::string("0"), serial,
                                    std::string("Serial Number"), std::string("0")})
        record += record_item(utf16_of(item));
    return record;
}

std::string listing_serials(const std::u16string& listing) {
    std::vector<std::u16string> pieces;
    // Each '-' starts a new serial and 0xFF ends it, so the label prefix before the '-' is passed
    // over. "Vellumark-AB12CD34", 0xFF, "Vellumark-EF56" gives "AB12CD34;EF56". A ';' inside a
    // serial is dropped because it separates serials in the result.
    bool copying = false;
    for (char16_t c : listing) {
        if (c == u'-') {
            pieces.emplace_back();
            copying = true;
        } else if (c == 0xFF) {
            copying = false;
        } else if (copying && c != u';' && pieces.back().size() < k_serial_limit) {
            // copying is true only after a piece has been added, so back() always has an element.
            pieces.back().push_back(c);
        }
    }
    std::string out;
    // Empty serials at the end leave only semicolons, which the loop below strips along with the
    // last separator; an empty one in the middle still shows as ";;".
    for (const std::u16string& piece : pieces) out += utf8_of(piece) + ";";
    while (!out.empty() && out.back() == ';') out.pop_back();
    return out;
}

// An empty function brings the steady clock back.
void C_SPHINX_DEVICE::set_clock(std::function<uint64_t()> clock) { g_clock = std::move(clock); }

C_SPHINX_DEVICE::C_SPHINX_DEVICE() { set_kind(DEVICE_SPHINX, "Sphinx / PowerLogon Card Reader", DEVCAP_SELF_TEST, 1); }

C_SPHINX_DEVICE::~C_SPHINX_DEVICE() = default;

int C_SPHINX_DEVICE::detect(int) {
    std::string title;
    // Finding the value at all counts as installed; an empty title merely keeps the built-in
    // display name.
    const bool installed = read_registry_text(SettingsHive::machine, LOGON_MANAGER_TITLE_KEY,
                                              LOGON_MANAGER_TITLE_VALUE, &title) != 0;
    const std::string bus = machine_text(LOGON_MANAGER_KEY, LOGON_MANAGER_BUS_VALUE, LOGON_MANAGER_BUS_DEFAULT);
    if (installed && logon_manager_available(bus)) {
        if (!title.empty()) set_kind(DEVICE_SPHINX, title.c_str(), DEVCAP_SELF_TEST, 1);
        set_present(1);
    }
    // Returns 1 whether or not the card reader was found; callers learn that from is_present.
    return 1;
}

void C_SPHINX_DEVICE::throttled_message(const char* text) {
    const uint64_t now = now_ms();
    // The flag lets the first message through whatever the clock reads. After a message at 10000
    // ms, one at 14999 is swallowed and one at 15000 is shown; swallowed messages do not extend
    // the wait, since last_message_ moves only when one is shown.
    if (message_shown_ && now - last_message_ < k_message_gap_ms) return;
    message_shown_ = true;
    last_message_ = now;
    say(text, PROMPT_ICON::none);
}

int C_SPHINX_DEVICE::connect(void*) {
    // Returns 0 when connected and nonzero otherwise, with the last result already set on failure.
    if (manager_) return 0;
    const std::string bus = machine_text(LOGON_MANAGER_KEY, LOGON_MANAGER_BUS_VALUE, LOGON_MANAGER_BUS_DEFAULT);
    std::unique_ptr<C_LOGON_MANAGER> manager = connect_logon_manager(bus);
    int32_t major = 0, minor = 0;
    // Asking for the version also proves that the manager answers.
    if (!manager || !manager->version(&major, &minor)) {
        throttled_message("Error loading Sphinx/Power Logon smartcard reader program object.\rYour card reader "
                          "software may need to be updated, or it might not be\rcorrectly installed.");
        set_last_result(DEVRESULT_ERROR);
        return 1;
    }
    // Version 3.2 is the lowest accepted: 3.1 is refused, 3.2 and 4.0 pass.
    if (major < 3 || (major == 3 && minor < 2)) {
        throttled_message("The SphinxLogonManager (card reader) software is an older version that is not\rfully "
                          "compatible with Vellumark. Please update your card reader software.");
        set_last_result(DEVRESULT_SERVER_TOO_OLD);
        return 9;
    }
    set_present(1);
    // Stored only after every check has passed, so a refused connection is not kept and the next
    // request tries afresh.
    manager_ = std::move(manager);
    return 0;
}

bool C_SPHINX_DEVICE::report_result(int result) {
    // True means "send the request again" and comes only from the busy, replaced card and starting
    // manager cases, when the person agrees. The result is recorded before the prompt, so after a
    // refusal last_result still tells the cause.
    switch (result) {
    case 0: set_last_result(DEVRESULT_SUCCESS); return false;
    case -1:
        set_last_result(DEVRESULT_ERROR);
        say("A general error occurred while attempting to access your card reader.", PROMPT_ICON::error);
        return false;
    case -2: set_last_result(DEVRESULT_CANCELLED); return false;
    case -3: set_last_result(DEVRESULT_NOT_FOUND); return false;
    case -4:
        // In a session a record the person may not see counts as one that is not there.
        if (session_) {
            // This matters to store_volume_password, which writes a new entry after "not found"
            // but gives up after "no permission".
            set_last_result(DEVRESULT_NOT_FOUND);
            return false;
        }
        set_last_result(DEVRESULT_NO_PERMISSION);
        say("Insufficient permission to access the named card reader record.", PROMPT_ICON::error);
        return false;
    case -5:
        set_last_result(DEVRESULT_READER_BUSY);
        return prompter().retry_cancel("The card reader is busy processing another request.", k_caption,
                                       PROMPT_ICON::warning) == ANSWER_RETRY;
    case -6:
        set_last_result(DEVRESULT_NAME_INVALID);
        say("Card reader entry name already exists or is invalid. Request denied.", PROMPT_ICON::none);
        return false;
    case -7:
        set_last_result(DEVRESULT_CARD_REPLACED);
        return prompter().ok_cancel("Starting logon manager for card authentication...\r\rThe card in the reader has "
                                    "been replaced by another card.",
                                    k_caption, PROMPT_ICON::warning) == ANSWER_OK;
    case -9:
        set_last_result(DEVRESULT_MANAGER_STARTING);
        return prompter().ok_cancel("Starting logon manager for card authentication...\r\rPlease click OK when the "
                                    "card reader has finished initializing.",
                                    k_caption, PROMPT_ICON::warning) == ANSWER_OK;
    default:
        set_last_result(DEVRESULT_UNKNOWN);
        say("Unknown error returned from card reader.", PROMPT_ICON::error);
        return false;
    }
}

void C_SPHINX_DEVICE::read_back(const std::u16string& record) {
    C_RECORD_READER reader(record);
    std::u16string item;
    if (!reader.next(&item)) return;
    // The label is taken over even when the rest of the record turns out to be unusable.
    set_entry_label(utf8_of(item).c_str());
    for (int skip = 0; skip < 3; ++skip)
        if (!reader.next(&item)) return;
    // The item is text such as "04"; atoi reads it as 4 despite the leading zero.
    if (!reader.next(&item) || std::atoi(utf8_of(item).c_str()) != 4) return;
    std::string values[4];
    // The values are gathered first and set only once all four are complete, so a cut-off record
    // cannot leave a mixture of old and new fields.
    for (std::string& value : values) {
        std::u16string name, flag;
        if (!reader.next(&item) || !reader.next(&name) || !reader.next(&flag)) return;  // all four or none
        value = utf8_of(item);
    }
    set_password(values[0].c_str());
    set_volume_file(values[1].c_str());
    set_description(values[2].c_str());
    // The serial field, not the label: the label came from the record's first item.
    const std::string label = entry_label();
    set_serial_number(values[3].substr(0, k_serial_limit).c_str());
    // set_serial_number has just rebuilt the label from the serial, so the saved copy puts back
    // the one the record named.
    set_entry_label(label.c_str());
}

int C_SPHINX_DEVICE::run_request(const char* operation, void* owner) {
    // connect has already recorded the reason, so the last result is left as it is.
    if (connect(owner) != 0) return -1;
    const std::string access =
        machine_text(LOGON_MANAGER_KEY, LOGON_MANAGER_ACCESS_VALUE, LOGON_MANAGER_ACCESS_DEFAULT);
    const std::u16string sent =
        entry_record(entry_label(), access, password(), volume_file(), description(), serial_number());
    int32_t result = -1;
    std::u16string record;
    for (;;) {
        // The manager may have overwritten the record in the previous round, so each attempt
        // starts from the packed original.
        record = sent;
        // False here means the call itself failed and there is no result code to report, so the
        // loop ends without a prompt.
        if (!manager_->request(LOGON_MANAGER_APPLICATION, access, operation, entry_label(), &record,
                               option_flag() ? "1" : "0", &result)) {
            set_last_result(DEVRESULT_ERROR);
            return -1;
        }
        if (!report_result(result)) break;
    }
    // After a negative result the entry fields keep what was sent.
    if (result >= 0) read_back(record);
    return result;
}

int C_SPHINX_DEVICE::read_entry(void* owner, const char* serial) {
    // Sets the label the request is sent under as well; the other fields travel in the record as
    // they stand.
    set_serial_number(serial);
    return run_request("5", owner) == 0 ? 1 : 0;
}

int C_SPHINX_DEVICE::write_entry(void* owner) {
    // Setting the serial to itself looks idle but rebuilds the label, which an earlier read_back
    // may have replaced with the one from a record.
    set_serial_number(serial_number());
    return run_request("6", owner) == 0 ? 1 : 0;
}

int C_SPHINX_DEVICE::delete_entry(void* owner) {
    set_serial_number(serial_number());
    return run_request("3", owner) == 0 ? 1 : 0;
}

int C_SPHINX_DEVICE::list_entries(void* owner, char** out) {
    // Cleared first, so each failure path leaves the caller with null.
    if (out) *out = nullptr;
    if (connect(owner) != 0) return 0;
    std::u16string listing;
    int32_t result = -1;
    do {
        if (!manager_->list(k_pattern, &listing, &result)) {
            set_last_result(DEVRESULT_ERROR);
            return 0;
        }
    } while (report_result(result));
    // report_result also returns false for failures that are not retried, so the end of the loop
    // does not by itself mean success.
    if (last_result() != DEVRESULT_SUCCESS) return 0;
    // The caller owns the text and frees it with free; a listing without serials gives an empty
    // string, not null.
    if (out) *out = strdup(listing_serials(listing).c_str());
    return 1;
}

int C_SPHINX_DEVICE::self_test(void* owner) {
    const char* failure = nullptr;
    try {
        // The test serial has exactly 8 characters and the test file's extension is already in
        // lower case, so the setters change neither and the later comparison can be exact.
        set_serial_number("POQPRDBJ");
        if (connect(owner) != 0) {
            failure = "Unable to write test password entry into smartcard.";
        } else {
            set_password("ProbeQuillXY");
            set_volume_file("TestFile.dat");
            set_description("This is a test.");
            set_serial_number("POQPRDBJ");
            if (!write_entry(owner)) {
                failure = "Unable to write test password entry into smartcard.";
            } else {
                // Without this the comparison could pass on the values set above rather than on
                // what the card returned.
                clear_entry();
                if (!read_entry(owner, "POQPRDBJ")) {
                    failure = "Unable to read back test password entry from smartcard.";
                } else if (std::strcmp(password(), "ProbeQuillXY") != 0 ||
                           std::strcmp(volume_file(), "TestFile.dat") != 0 ||
                           std::strcmp(description(), "This is a test.") != 0 ||
                           std::strcmp(serial_number(), "POQPRDBJ") != 0) {
                    failure = "Test data patterns read back did not match the patterns\rthat were written to the "
                              "smartcard.";
                } else if (!delete_entry(owner)) {
                    failure = "Unable to delete test entry written to smartcard.";
                } else {
                    // This read is meant to fail: only "not found" proves the deletion, so its
                    // return value is ignored and the last result is checked.
                    read_entry(owner, "POQPRDBJ");
                    if (last_result() != DEVRESULT_NOT_FOUND)
                        failure = "Unable to delete test entry written to smartcard.";
                }
            }
        }
    } catch (...) {
        // Test data must not stay in the entry fields on this path either.
        set_last_result(DEVRESULT_ERROR);
        clear_entry();
        say("Unexpected exception encountered while accessing smartcard.", PROMPT_ICON::error);
        return 1;
    }
    clear_entry();
    // Checked before failure, because a cancelled step has usually set a failure text too.
    // clear_entry leaves the last result alone, so it can still be read here.
    if (last_result() == DEVRESULT_CANCELLED) {
        say("Test cancelled by user.", PROMPT_ICON::none);
        return 1;
    }
    if (failure) {
        say(failure, PROMPT_ICON::error);
        return 1;
    }
    say("All tests completed successfully.", PROMPT_ICON::none);
    // Zero means the test passed, the opposite of read_entry and write_entry, where 1 is success.
    return 0;
}
