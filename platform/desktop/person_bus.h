// The instance bus of the person a root tool acts for (platform/processes/person.h). A
// session bus admits its owner only, never root, so each question is asked by dbus-send
// started as the person, in the person's environment. Without a bus of the person's, or
// without dbus-send, nothing is found and nothing is posted.
#pragma once

#include <cstdint>
#include <string>

struct PERSON;

// As InstanceBus::find_window and InstanceBus::post, on the person's bus.
bool person_find_window(const PERSON& person, const std::string& window_class);
bool person_post(const PERSON& person, const std::string& window_class, uint32_t message, uint64_t wparam,
                 int64_t lparam);
