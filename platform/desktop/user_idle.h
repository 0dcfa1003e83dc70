// How long the user has left keyboard and mouse alone. On X11 (no Wayland session) the X
// server's screen-saver extension says it; elsewhere the login manager's idle hint of this
// process's session. With neither, the user counts as idle for ever, so whoever asks falls
// back on its own other conditions rather than never acting.
#pragma once

#include <cstdint>
#include <functional>

// Whole minutes since the last keyboard or mouse input; USER_IDLE_UNKNOWN when no source
// can tell.
constexpr uint32_t USER_IDLE_UNKNOWN = 0xFFFFFFFFu;
uint32_t key_mouse_idle_minutes();
// The same in milliseconds (USER_IDLE_MS_UNKNOWN when no source can tell).
constexpr uint64_t USER_IDLE_MS_UNKNOWN = ~uint64_t{0};
uint64_t key_mouse_idle_milliseconds();

// Opens (flag set) or closes the idle source; minutes are only asked while it is open.
// Returns 1 when a source other than the fallback answers.
int Monitor_main(int lock_on_idle);

// Tests: a source of milliseconds of idle time in place of the real ones (null restores
// them); USER_IDLE_MS_UNKNOWN from it means no source.
void set_idle_source(std::function<uint64_t()> milliseconds);
