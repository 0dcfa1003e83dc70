// The token server's command line: a switch is a word after "-" or "/" that, with
// everything after it, equals the switch's name in any case; words are tried from the left.
// So "/RegServer" registers and "/RegServer x" starts the server.
#pragma once

enum class SWITCH { none, stop, unregister, reg, service };

SWITCH find_switch(int argc, char** argv);

// The switch as find_switch finds it, with what the line holds besides it named on
// standard error as ignored: the words before the switch, or, without one, the line (the
// server then starts as without a switch).
SWITCH read_switch(int argc, char** argv);
