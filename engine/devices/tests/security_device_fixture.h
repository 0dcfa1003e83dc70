// A security device that keeps its entries in memory, put behind the device kinds for the
// tests, and a prompter that records what it was asked and answers from a script.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/prompts/prompter.h"
#include "engine/devices/security_device.h"

namespace vmk_test {

struct TEST_ENTRY {
    std::string password, description, volume_file;
};

struct TEST_DEVICE_STATE {
    std::map<std::string, TEST_ENTRY> entries;  // by serial
    std::vector<int> present_types;             // kinds that detect a device
    bool writes_fail = false;
    bool deletes_fail = false;
    bool no_list = false;  // list_entries gives no list
    int deleted = 0;  // devices deleted so far
};

inline TEST_DEVICE_STATE& test_devices() {
    static TEST_DEVICE_STATE state;
    return state;
}

class C_TEST_DEVICE : public C_SECURITY_DEVICE {
public:
    // As the real kinds: the library device and the virtual card are only chosen by number.
    explicit C_TEST_DEVICE(int type)
        { set_kind(type, "Test device", DEVCAP_SELF_TEST, type != DEVICE_PKCS11 && type != DEVICE_VIRTUAL_CARD); }
    ~C_TEST_DEVICE() override { ++test_devices().deleted; }
    int detect(int) override {
        bool present = false;
        for (int t : test_devices().present_types) present |= t == device_type();
        set_present(present ? 1 : 0);
        return 1;
    }
    int read_entry(void*, const char* serial) override {
        // The device knows a volume by the first 8 characters of its serial text.
        auto it = test_devices().entries.find(std::string(serial ? serial : "").substr(0, 8));
        if (it == test_devices().entries.end()) {
            set_last_result(DEVRESULT_NOT_FOUND);
            return 0;
        }
        set_password(it->second.password.c_str());
        set_description(it->second.description.c_str());
        set_volume_file(it->second.volume_file.c_str());
        set_serial_number(serial);
        set_last_result(DEVRESULT_SUCCESS);
        return 1;
    }
    int write_entry(void*) override {
        if (test_devices().writes_fail) {
            set_last_result(DEVRESULT_ERROR);
            return 0;
        }
        test_devices().entries[serial_number()] = {password(), description(), volume_file()};
        set_last_result(DEVRESULT_SUCCESS);
        return 1;
    }
    int delete_entry(void*) override {
        if (test_devices().deletes_fail) return 0;
        return test_devices().entries.erase(serial_number()) ? 1 : 0;
    }
    // The serials of the entries, ';' between them, in a heap text the caller frees.
    int list_entries(void*, char** out) override {
        *out = nullptr;
        if (test_devices().no_list) return 0;
        std::string names;
        for (const auto& [serial, entry] : test_devices().entries) names += (names.empty() ? "" : ";") + serial;
        *out = strdup(names.c_str());
        return 1;
    }
};

inline C_SECURITY_DEVICE* make_test_device(int type) { return new C_TEST_DEVICE(type); }

// Installs the test devices for one test and removes them after.
struct TestDevices {
    TestDevices() {
        test_devices() = {};
        set_security_device_factory(make_test_device);
    }
    ~TestDevices() {
        set_security_device_factory(nullptr);
        test_devices() = {};
    }
};

class RecordingPrompter : public C_PROMPTER {
public:
    RecordingPrompter() { set_prompter(this); }
    ~RecordingPrompter() override { set_prompter(nullptr); }
    int confirm_header_repair(const std::string&) override { return ANSWER_CANCEL; }
    void message(const std::string& text, const std::string&, PROMPT_ICON) override { messages.push_back(text); }
    int question(const std::string& text, const std::string&, PROMPT_ICON) override {
        questions.push_back(text);
        return answer;
    }
    int password(const S_PASSWORD_PROMPT& request, const std::string&) override {
        prompts.push_back(request.prompt);
        if (typed.empty()) return PROMPT_CANCELLED;
        std::snprintf(request.password, request.size, "%s", typed.c_str());
        return PROMPT_ENTERED;
    }

    int yes_no_cancel(const std::string& text, const std::string&, PROMPT_ICON) override { return choose(text); }
    int ok_cancel(const std::string& text, const std::string&, PROMPT_ICON) override { return choose(text); }
    int retry_cancel(const std::string& text, const std::string&, PROMPT_ICON) override { return choose(text); }
    int choose(const std::string& text) {
        questions.push_back(text);
        if (three_way.empty()) return ANSWER_CANCEL;
        const int next = three_way.front();
        three_way.erase(three_way.begin());
        return next;
    }

    std::vector<int> three_way;  // the answers of the boxes with a Cancel button, in turn
    std::string typed;  // empty: the person cancels
    int answer = ANSWER_NO;
    std::vector<std::string> prompts, questions, messages;
};

}  // namespace vmk_test
