// The utility object's members. Every member answers S_OK; failures show only in the
// results, as scripts written for this object expect.
#include "automation/utility_object.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/driver/driver_client.h"
#include "engine/reset/reset_exports.h"
#include "platform/processes/process_heap.h"
#include "platform/processes/program_runner.h"
#include "platform/processes/se_translator.h"
#include "platform/processes/shared_library.h"
#include "platform/settings/settings_store.h"

namespace {
// Serves a script object's members by number: call() selects the code by DISPID, reads arguments
// by position and stores results by position. The driver members open a driver connection for each
// call and answer with a default when that fails. The password-reset and properties members go
// through core_call(), which locates the installation, loads the core library and calls one of its
// exports. directory_ passes the located folder between those two steps, so find_installation()
// has to succeed before it is used.
constexpr char k_about[] = "Vellumark COM Utility 1.01";
constexpr char k_core_library[] = "libvmkcore.so";
constexpr char k_open_program[] = "vmkopen";
constexpr size_t k_directory_limit = 260;
constexpr size_t k_folder_limit = 259;
constexpr size_t k_command_line_limit = 498;

// stat follows symbolic links, so a link to a regular file counts; a folder or a missing path does
// not.
bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Texts the library hands out live on the process heap; keys among them are wiped first.
std::string take_core_text(char* text) {
    if (!text) return {};
    // The copy comes first because the wipe zeroes the text, and the wipe comes before the free
    // because the memory may not be touched after it.
    std::string copy(text);
    OPENSSL_cleanse(text, std::strlen(text));
    heap_free(text);
    return copy;
}
}  // namespace

C_UTILITY_OBJECT::C_UTILITY_OBJECT() : C_AUTOMATION_OBJECT(k_utility_class) {}

std::string C_UTILITY_OBJECT::driver_version() {
    std::unique_ptr<C_DRIVER> driver(create_driver());
    if (!driver) return "0.0.0";
    uint16_t words[4] = {};
    if (driver->get_version(words) != 1) return "0.0.0";
    char text[32];
    // Words 3, 2 and 0 make the text and word 1 is left out: {88, 0, 4, 3} gives "3.04.088". Even
    // three words of 65535 need only 17 characters, so the buffer suffices.
    std::snprintf(text, sizeof text, "%u.%02u.%03u", unsigned(words[3]), unsigned(words[2]), unsigned(words[0]));
    return text;
}

std::string C_UTILITY_OBJECT::mapped_drive_letters() {
    std::unique_ptr<C_DRIVER> driver(create_driver());
    if (!driver) return {};
    char letters[32] = {};
    const VOLUME_ERROR e = driver->list_drives(letters, sizeof letters);
    // Forces an end inside the buffer, so that building the string cannot run past it.
    letters[sizeof letters - 1] = 0;
    std::string text(letters);
    // Only a successful listing is put into upper case; otherwise the buffer's text is returned as
    // it stands, which is empty if the driver wrote nothing.
    if (e == VE_SUCCESS)
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string C_UTILITY_OBJECT::volume_file_of(const std::string& drive) {
    if (drive.empty()) return {};
    std::unique_ptr<C_DRIVER> driver(create_driver());
    if (!driver) return {};
    char path[260] = {};
    // Only the first character counts, so "x:" and "X" both ask for X. The cast to unsigned char
    // is needed because toupper is undefined for negative values other than EOF.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    if (driver->get_volume_file(path, sizeof path, letter) != VE_SUCCESS) return {};
    path[sizeof path - 1] = 0;
    // The path is given as the driver holds it: file names differ by case here.
    return path;
}

int32_t C_UTILITY_OBJECT::execute_program(const std::string& app, const std::string& command_line,
                                          const std::string& folder, int32_t wait) {
    const std::string dir = folder.substr(0, k_folder_limit);
    // The cut applies before the space is added, so the line passed on has at most 499 characters,
    // and it is a single space when there are no arguments.
    const std::string line = " " + command_line.substr(0, k_command_line_limit);
    // Only the exact value VARIANT_TRUE asks for waiting; other nonzero numbers do not. An empty
    // folder is passed as null.
    return run_program(app.c_str(), line.c_str(), wait == VARIANT_TRUE, dir.empty() ? nullptr : dir.c_str());
}

// directory_ is assigned only after every check has passed, so a failed search leaves its earlier
// value in place.
bool C_UTILITY_OBJECT::find_installation() {
    SettingsStore store(SettingsHive::machine);
    std::string dir;
    if (store.read_text(k_settings_root, "Directory", &dir) != 0 || dir.empty() || dir.size() >= k_directory_limit)
        return false;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Only an absolute path is accepted, since a relative one would depend on the process's
    // current folder. The trimming above turns "/opt/x//" into "/opt/x" but leaves "/" alone, so
    // there is a first character to test.
    if (dir.front() != '/') return false;
    if (!is_file(dir + "/" + k_open_program) || !is_file(dir + "/" + k_core_library)) return false;
    directory_ = dir;
    return true;
}

void C_UTILITY_OBJECT::core_call(CALL& call, int32_t* result) {
    *result = 1;
    if (!find_installation()) return;
    C_SHARED_LIBRARY core;
    if (!core.open(directory_ + "/" + k_core_library)) return;
    const int32_t dispid = call.member->dispid;
    // The name chosen here and the cast in the switch below must agree, because entry is an
    // untyped pointer and nothing checks the signature at run time. A new library member needs a
    // change in both places, or it is treated as GetVolumeProperties.
    const char* export_name = dispid == 7   ? "PerformPasswordReset"
                              : dispid == 8 ? "GetPasswordResetRequest"
                              : dispid == 9 ? "PerformLocalPasswordReset"
                                            : "GetVolumeProperties";
    void* entry = core.entry(export_name);
    if (!entry) return;
    const std::string volume = call.text(0);
    switch (dispid) {
    case 7: {
        // The type is taken from the header's declaration, so the arguments are checked against it
        // at compile time although the function is found by name at run time.
        auto fn = reinterpret_cast<decltype(&PerformPasswordReset)>(entry);
        const std::string response = call.text(1), key = call.text(2), password = call.text(3);
        *result = static_cast<int32_t>(fn(volume.c_str(), response.c_str(), key.c_str(), password.c_str()));
        break;
    }
    case 8: {
        auto fn = reinterpret_cast<decltype(&GetPasswordResetRequest)>(entry);
        char* request = nullptr;
        char* key = nullptr;
        *result = static_cast<int32_t>(fn(volume.c_str(), &request, &key));
        call.set_text(0, take_core_text(request));
        // take_core_text() wipes only the library's buffer, so this copy of the key is held in a
        // named string that can be wiped once it has been stored.
        std::string key_text = take_core_text(key);
        call.set_text(1, key_text);
        OPENSSL_cleanse(key_text.data(), key_text.size());
        break;
    }
    case 9: {
        auto fn = reinterpret_cast<decltype(&PerformLocalPasswordReset)>(entry);
        const std::string admin = call.text(1), password = call.text(2);
        *result = static_cast<int32_t>(fn(volume.c_str(), admin.c_str(), password.c_str()));
        break;
    }
    default: {
        auto fn = reinterpret_cast<decltype(&GetVolumeProperties)>(entry);
        char* properties = nullptr;
        *result = static_cast<int32_t>(fn(volume.c_str(), &properties));
        // When the call leaves properties null, the out text becomes empty.
        call.set_text(0, take_core_text(properties));
        break;
    }
    }
}

HRESULT C_UTILITY_OBJECT::call(CALL& call) {
    switch (call.member->dispid) {
    case 1:
        call.set_text(0, k_about);
        return S_OK;
    case 2:
        call.set_text(0, driver_version());
        return S_OK;
    case 3:
        call.set_text(0, mapped_drive_letters());
        return S_OK;
    case 4:
        call.set_text(0, volume_file_of(call.text(0)));
        return S_OK;
    case 5:
        call.set_number(0, execute_program(call.text(0), call.text(1), call.text(2), call.number(3)));
        return S_OK;
    default: {
        // Out texts first (empty), the result code last; a fault inside the library is
        // swallowed and the code reached so far is answered.
        const int last = call.member->dispid == 8 ? 2 : call.member->dispid == 10 ? 1 : 0;
        // last is both the number of out texts and the position of the result code: for DISPID 8,
        // texts 0 and 1 are emptied and the code goes to 2; for 10, text 0 and position 1; for the
        // others, just position 0.
        for (int i = 0; i < last; ++i) call.set_text(i, "");
        int32_t result = 1;
        try {
            C_SE_SCOPE scope;
            // result lives outside the try block and is filled through the pointer, so a value
            // stored before an exception survives it.
            core_call(call, &result);
        } catch (...) {
        }
        call.set_number(last, result);
        return S_OK;
    }
    }
}
