// Reading a secret from the person at a terminal, or one line from whatever feeds
// standard input, for programs that have no window to ask in.
#pragma once

#include <cstddef>

enum class SECRET_READ {
    entered,   // the buffer holds the text, zero-terminated
    empty,     // an empty line
    ended,     // end of input (Ctrl-D at a terminal, or nothing left in the pipe)
    too_long,  // the line does not fit the buffer; the buffer is wiped
    failed,    // standard input cannot be read
    interrupted,  // a stop signal (Ctrl-C, SIGTERM, SIGHUP) came while waiting; the buffer is wiped
};

// Whether standard input is a terminal.
bool stdin_is_terminal();

// Writes the prompt to the terminal (standard error), turns echo off, reads one line from
// standard input and turns echo back on, even when the person interrupts. The line break
// is not kept. SIGINT, SIGTERM and SIGHUP while it waits end it as interrupted instead of
// ending the process (a handler installed before hears of the signal too); SIGQUIT and
// SIGTSTP keep their meaning once echo is back on.
SECRET_READ read_secret_from_terminal(const char* prompt, char* buffer, size_t size);

// The same for an answer that is no secret: echo stays on while it is typed.
SECRET_READ read_answer_from_terminal(const char* prompt, char* buffer, size_t size);

// One line from standard input, read byte by byte so nothing behind the line is taken
// from the pipe. A line break ("\n" or "\r\n") is not kept.
SECRET_READ read_line_from_stdin(char* buffer, size_t size);
