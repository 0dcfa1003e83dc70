// The administration object's members over the configured security device: the
// administrator's key on a card, the list of keys, and volume entries.
#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

#include "automation/admin_object.h"
#include "automation/smartcard_list.h"
#include "engine/common/hex.h"
#include "engine/common/le.h"
#include "platform/processes/process_heap.h"

namespace {
constexpr char k_no_device[] = "Smartcard not available.";
constexpr char k_brand_not_loaded[] = "Brand file not loaded.";
constexpr char k_key_not_loaded[] = "Smartcard key not loaded.";
constexpr size_t k_serial_limit = 8;

// Copies the text, then frees the heap buffer it came in, so the caller must not use the pointer
// afterwards; a null pointer gives an empty string.
std::string take_text(char* text) {
    std::string copy = text ? text : "";
    heap_free(text);
    return copy;
}

// The entry's password leaves the device buffer and is wiped there.
std::string take_password(C_SECURITY_DEVICE* device) {
    std::string password = device->password();
    device->clear_entry();
    return password;
}
}  // namespace

// The reference obtained from the holder either stays in device_, where the destructor releases
// it, or is released here when the device lacks DEVCAP_PRIVATE_KEYS. device_ then remains null.
void C_ADMIN_OBJECT::hold_configured_device() {
    C_DEVICE_HOLDER holder;
    C_SECURITY_DEVICE* device = holder.device();
    if (device && (device->capabilities() & DEVCAP_PRIVATE_KEYS))
        device_ = device;
    else if (device)
        device->release();
}

// Last stage of the dispatch that starts in call(). The first switch serves members that work
// without a device, the second those that use device_.
HRESULT C_ADMIN_OBJECT::device_member(CALL& call) {
    const int32_t dispid = call.member->dispid;
    switch (dispid) {
    case 14:
        call.set_bool(0, device_ != nullptr);
        return S_OK;
    case 15:
        call.set_text(0, device_ && device_->device_name() ? device_->device_name() : "");
        return S_OK;
    case 21:
        call.set_bool(0, key_.is_loaded());
        return S_OK;
    case 24:
        key_.clear();
        return S_OK;
    case 17:
    case 18:
    case 19:
    case 20: {
        if (!key_.is_loaded()) return fail(k_key_not_loaded);
        const S_PRIVATE_KEY_ENTRY& entry = key_.entry();
        if (dispid == 17) call.set_text(0, key_.entry_name());
        if (dispid == 18) call.set_text(0, vmk::bytes_to_hex(entry.card_serial, sizeof entry.card_serial));
        if (dispid == 19) call.set_text(0, key_.group_name());
        if (dispid == 20) call.set_text(0, filetime_text(entry.time_created));
        return S_OK;
    }
    default:
        break;
    }
    // Stands between the two switches because everything below dereferences device_. Without a
    // device, a dispid unknown to both switches also ends here.
    if (!device_) return fail(k_no_device);
    void* const owner = nullptr;  // no window hosts the object here
    switch (dispid) {
    case 26: {
        if (!brand_.is_loaded()) return fail(k_brand_not_loaded);
        // The old key is dropped before the read and a failed read is cleared again, so a key left
        // loaded comes from a successful read. Failure reaches the script as text, with S_OK.
        key_.clear();
        const int result = key_.read(owner, device_, nullptr);
        if (result != PRIVATE_KEY_SUCCESS) key_.clear();
        call.set_text(0, private_key_error_text(result));
        return S_OK;
    }
    case 27:
        call.set_bool(0, device_->delete_private_key(owner, call.text(0).c_str()) != 0);
        return S_OK;
    case 28: {
        char* list = nullptr;
        device_->list_private_keys(owner, &list);
        call.set_text(0, take_text(list));
        return S_OK;
    }
    case 40: {
        C_SMARTCARD_LIST list;
        call.set_text(0, list.fill(owner, device_) ? list.xml() : "");
        return S_OK;
    }
    case 32: {
        char* list = nullptr;
        device_->list_entries(owner, &list);
        call.set_text(0, take_text(list));
        return S_OK;
    }
    case 35: {
        std::string password = call.text(0);
        device_->set_password(password.c_str());
        // Wipes the local copy once the device has been given it; the clear_entry call after the
        // write deals with the entry set up in the device.
        OPENSSL_cleanse(password.data(), password.size());
        device_->set_volume_file(call.text(1).c_str());
        device_->set_description(call.text(2).c_str());
        // Keeps the first 8 bytes: "1234567890" is passed on as "12345678".
        device_->set_serial_number(call.text(3).substr(0, k_serial_limit).c_str());
        // The outcome is saved first so that clear_entry runs whether or not the write succeeded.
        const bool written = device_->write_entry(owner) != 0;
        device_->clear_entry();
        call.set_bool(0, written);
        return S_OK;
    }
    case 36: {
        // Argument 0 goes both ways: it holds the text to look up and later receives the password,
        // so it must be read before the set_text calls.
        const bool found = device_->read_entry(owner, call.text(0).c_str()) != 0;
        if (found) {
            call.set_text(1, device_->volume_file());
            call.set_text(2, device_->description());
            call.set_text(3, device_->serial_number());
            // Comes last because take_password clears the device's entry, from which the other
            // three fields are read.
            call.set_text(0, take_password(device_));
        } else {
            // Blanks the four texts, including the lookup text in argument 0, so the script cannot
            // take its own input for a password.
            for (int i = 0; i < 4; ++i) call.set_text(i, "");
        }
        call.set_bool(4, found);
        return S_OK;
    }
    case 37:
        // Cut to 8 bytes as in member 35, so the same long serial given to both members reaches
        // the device in the same form.
        device_->set_serial_number(call.text(0).substr(0, k_serial_limit).c_str());
        call.set_bool(0, device_->delete_entry(owner) != 0);
        return S_OK;
    case 38: {
        const bool found = device_->read_entry(owner, call.text(0).c_str()) != 0;
        // A missing entry and an entry with an empty password both give an empty text here; member
        // 36 tells them apart through argument 4.
        call.set_text(0, found ? take_password(device_) : "");
        return S_OK;
    }
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
}
