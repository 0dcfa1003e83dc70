// Whether a window can be shown: a display that answers, not only one named in the
// environment. A stale DISPLAY (ssh, sudo) or WAYLAND_DISPLAY is common, and the toolkit
// ends the process when its display does not answer, so a program asks here first and,
// without a display, asks its questions on the terminal instead.
#pragma once

// True when the toolkit can show windows here: the platform named by QT_QPA_PLATFORM (an
// X or Wayland display that answers, or one that needs none, such as the off-screen one
// tests use), else an X or Wayland display that answers. When QT_QPA_PLATFORM is not set
// and the toolkit would try the other one first, it is set to the display that answered.
// The answer is kept while the variables stay as they were.
bool display_available();

// A connection to the X display named (DISPLAY when null) can be made within limit_ms.
bool x_display_answers(const char* name, int limit_ms);
// A Wayland compositor listens where WAYLAND_DISPLAY (with XDG_RUNTIME_DIR) points.
bool wayland_display_answers();
