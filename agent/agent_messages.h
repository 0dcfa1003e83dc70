// The messages and command ids the agent's command window answers, as other programs post
// them on the instance bus, and the ids of the icon's menu.
#pragma once

#include <cstdint>

#include "engine/devices/security_device.h"  // DEVICE_EVENTS_MESSAGE

inline constexpr char AGENT_WINDOW_CLASS[] = "VellumarkInvisibleWindowClass";

enum : uint32_t {
    WM_NULL_MESSAGE = 0x0000,
    WM_DESTROY_MESSAGE = 0x0002,
    WM_COMMAND_MESSAGE = 0x0111,
    WM_INITMENUPOPUP_MESSAGE = 0x0117,
    WM_LBUTTONUP_MESSAGE = 0x0202,
    WM_LBUTTONDBLCLK_MESSAGE = 0x0203,
    WM_RBUTTONUP_MESSAGE = 0x0205,
    WM_DEVICECHANGE_MESSAGE = 0x0219,
    WM_TRAY_NOTIFY = 0x800A,
};

enum : unsigned {
    ID_TRAY_MENU = 102,
    ID_TRAY_FIND_NAVIGATOR = 119,
    ID_TRAY_EXPLORE_DRIVE = 5000,
    ID_TRAY_EXPLORE_DRIVE_LAST = 5100,
    ID_TRAY_EXIT = 40001,
    ID_TRAY_OPEN_PRIMARY = 40003,
    ID_TRAY_NOTHING = 40004,
    ID_TRAY_CLOSE_ALL = 40005,
    ID_TRAY_CLOSE_VOLUME = 40006,
    ID_TRAY_OPEN_VOLUME = 40007,
    ID_TRAY_OPTIONS = 40009,
    ID_TRAY_EXPLORE = 40015,
    ID_TRAY_SUSPEND = 40018,
    ID_TRAY_NAVIGATOR = 40019,
};
