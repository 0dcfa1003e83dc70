// Drives arriving and leaving, as the token server hands them to the virtual smart card
// provider (tokenserver/vcard/vcard_provider.cpp).
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t DEVICE_ARRIVAL = 0x8000;
constexpr uint32_t DEVICE_REMOVE_COMPLETE = 0x8004;

void provider_device_change(uint32_t event, const std::string& mount_point);
