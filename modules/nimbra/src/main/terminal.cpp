#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace nimbra {

namespace {

// A picture needs a few rows to be worth drawing: a third of the screen
// must hold at least one.
constexpr int MIN_COLUMNS = 8;
constexpr int MIN_ROWS = 3;

TerminalDescription& description() {
  static TerminalDescription value;
  return value;
}

}  // namespace

void describe_terminal() {
  TerminalDescription d;
  d.is_terminal = ::isatty(STDOUT_FILENO) == 1;
  if (!d.is_terminal) return;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    d.columns = size.ws_col;
    d.rows = size.ws_row;
    if (size.ws_col > 0 && size.ws_row > 0 && size.ws_xpixel > 0 && size.ws_ypixel > 0) {
      d.cell_width = size.ws_xpixel / size.ws_col;
      d.cell_height = size.ws_ypixel / size.ws_row;
    }
  }
  const char* term = std::getenv("TERM");
  const bool names_terminal = term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
  if (names_terminal && d.columns >= MIN_COLUMNS && d.rows >= MIN_ROWS)
    d.art = TerminalArt::detect(environ);
  description() = std::move(d);
}

const TerminalDescription& terminal() { return description(); }

}  // namespace nimbra
