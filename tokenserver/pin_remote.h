// The PIN dialog on a client's display that is not the server's own (a server the session
// bus started before the desktop had a display, or another display of the person's): a
// process of its own, the server's program started with the client's display, that reaches
// the token through the server over a socket pair. The server answers its token checks
// and PIN tries, tells it of slot events, and hears where it was left and how it ended.
#pragma once

#include <string>

#include "platform/desktop/client_display.h"

class C_TOKEN_SERVER;

// Server side: shows the dialog on that display. TOKEN_SUCCESS (with the PIN that logged
// in), TOKEN_CANCELLED, or TOKEN_NO_DISPLAY when it could not be shown there. ended hears
// the outcome of a dialog that showed as it ends, inside this call's loop.
int run_remote_pin_dialog(C_TOKEN_SERVER& server, const S_CLIENT_DISPLAY& display, std::string* pin,
                          void (*ended)(int result, const std::string& pin));
// Server side: a slot event for the dialog shown elsewhere, when one is up.
void remote_pin_dialog_slot_event();

// Set in the environment of the dialog's process: its end of the socket pair, descriptor 3.
inline constexpr char PIN_DIALOG_SOCKET_VARIABLE[] = "VMKCARDSRV_PIN_DIALOG_SOCKET";
// The dialog's process: shows the dialog and ends with it. Exit code 0 when it showed, 3
// when no display answers, 2 when the socket is not one the server handed down.
int pin_dialog_process();
