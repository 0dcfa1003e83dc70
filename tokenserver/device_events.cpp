/*
 * Accepts drive arrivals and removals and does nothing with them.
 */
#include "tokenserver/device_events.h"

void provider_device_change(uint32_t, const std::string&) {}
