// One status line on standard error, redrawn in place while the user waits
// and erased before anything else is written, so that what stays on the
// screen is exactly what the program prints without it. Off until the
// program enables it (it does so only for a terminal); while off, every
// call returns at once.
#pragma once

#include <string_view>

namespace status_line {

// Turns the line on or off for the rest of the process. While on, an
// interrupt, hang-up or termination erases the line before the process dies
// as it would have.
void enable(bool on);
[[nodiscard]] bool enabled();

// Draws `text` in place of the current line ("\r", the text cut to the
// terminal's width, "\x1b[K"). Redraws at most ten times a second: a call
// that comes sooner is dropped, and so is one whose text is on screen.
void show(std::string_view text);

// Whether show would draw now: the line is on and the last drawing is at
// least a tenth of a second old. Lets a caller skip building the text.
[[nodiscard]] bool due();

// Erases the line if one is on screen ("\r\x1b[K"). Every writer of
// standard output and standard error calls it first.
void erase();

// erase for a signal handler (async-signal-safe): for handlers of their own
// that end the process.
void erase_for_signal();

}  // namespace status_line
