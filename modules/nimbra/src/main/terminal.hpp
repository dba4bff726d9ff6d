// One description of the terminal on standard output, made once at
// start-up: whether it is one, its size, and what it can draw. Everything
// that shows pictures reads it, so that output to pipes and files never
// depends on anything else.
#pragma once

#include <optional>

#include "picture.hpp"

namespace nimbra {

struct TerminalDescription {
  bool is_terminal = false;  // standard output is one
  int columns = 0;           // 0 when the terminal reports no size
  int rows = 0;
  int cell_width = 0;  // a cell's pixels, 0 when not reported
  int cell_height = 0;
  // What it can draw: present only for a terminal of usable size whose
  // TERM names a terminal (set, and not "dumb").
  std::optional<TerminalArt> art;
};

// Describes standard output from the process's environment and its window
// size. Called once, by entry.
void describe_terminal();

// The description made at start-up (an empty one, "not a terminal", until
// then).
[[nodiscard]] const TerminalDescription& terminal();

}  // namespace nimbra
