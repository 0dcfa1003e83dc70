// The virtual smart card provider: a PKCS #11 module whose one slot (id 1) holds the first
// card file found on a removable drive. The token server binds it through its function
// list, like any vendor's module; libvmkvcard.so offers the same list to other programs.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The function list (the module's C_GetFunctionList).
CK_RV vcard_get_function_list(CK_FUNCTION_LIST_PTR_PTR list);

// A drive arrived or left (DEVICE_ARRIVAL, DEVICE_REMOVE_COMPLETE), by its mount point.
void provider_device_change(uint32_t event, const std::string& mount_point);
// The card's path while a card is present, else empty.
std::string provider_card_path();
// The card's automatic PIN (PIN.TXT beside it), or empty.
std::string provider_auto_pin();
// A card file result code (SMART_RESULT); the open card is re-keyed when it is the one.
int provider_change_password(const std::string& path, const char* old_password, const char* new_password);

// Tests replace the millisecond clock; null restores the steady clock.
void provider_set_clock(std::function<uint64_t()> clock);
// Tests replace the removable drives the scan looks at (their mount points); null restores
// the host's.
void provider_set_drives(std::function<std::vector<std::string>()> drives);
