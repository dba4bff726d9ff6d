// Runs the built orvik-nimbra with standard error (and, if asked, standard
// output) on a pseudo-terminal, and shows what a terminal would keep on
// screen of the bytes it received.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace bb {

struct TerminalRun {
  int status = -1;
  std::string out;       // standard output when it is a pipe; empty otherwise
  std::string terminal;  // every byte written to the terminal, as written
};

enum class Stdout { Pipe, Terminal };

struct TerminalOptions {
  int columns = 80;
  int interrupt_after_ms = 0;  // sends SIGINT after this long, if not 0
  int timeout_s = 60;
};

// Runs with the sandbox's environment; the terminal passes bytes unchanged
// (no line-feed translation).
[[nodiscard]] TerminalRun run_on_terminal(const Sandbox& sb, const std::vector<std::string>& args,
                                          Stdout stdout_to, TerminalOptions options = {});

// One step of a session at a terminal: once `wait_for` has appeared on the
// terminal (after what the previous step waited for), type `keys`, or send
// SIGINT as a Ctrl-C would.
struct Keystrokes {
  std::string wait_for;
  std::string keys;
  bool interrupt = false;
};

// Runs with standard input, output and error on one pseudo-terminal (raw
// until the program sets it up), typing each step's keys when its text has
// appeared.
[[nodiscard]] TerminalRun run_session(const Sandbox& sb, const std::vector<std::string>& args,
                                      const std::vector<Keystrokes>& steps, int timeout_s = 60);

// The text left on screen: "\r" returns to the start of the line, "\x1b[K"
// erases from the cursor to the end of the line, "\n" starts a new line,
// anything else is written over what is there. Lines joined with "\n".
[[nodiscard]] std::string screen(std::string_view bytes);

// The texts drawn as status lines: what stands between a "\r" and the
// "\x1b[K" that ends it, erasures (empty texts) left out.
[[nodiscard]] std::vector<std::string> status_lines(std::string_view bytes);

}  // namespace bb
