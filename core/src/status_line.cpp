#include "orvik/status_line.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "orvik/text.hpp"

namespace status_line {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto MIN_INTERVAL = std::chrono::milliseconds(100);

bool g_enabled = false;
bool g_drawn = false;  // a line is on screen
// The same for signal handlers.
volatile std::sig_atomic_t g_visible = 0;
std::string g_text;  // what is on screen, cut to the width
std::optional<Clock::time_point> g_last_draw;

// Writes to the descriptor itself: standard error is unbuffered anyway, and
// a short write is retried so that a half-drawn line never stays.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Columns the line may use: one less than the terminal's width, so that the
// cursor never reaches the last column and the line never wraps.
std::size_t room() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return 79;
  return size.ws_col - 1U;
}

constexpr auto SIGNALS = std::to_array({SIGINT, SIGTERM, SIGHUP});

extern "C" void erase_and_reraise(int sig) {
  erase_for_signal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Installed once; a signal the process was told to ignore stays ignored.
void catch_signals() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction action {};
  action.sa_handler = erase_and_reraise;
  sigemptyset(&action.sa_mask);
  for (const int sig : SIGNALS) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

void enable(bool on) {
  if (!on) erase();
  g_enabled = on;
  if (on) catch_signals();
}

bool enabled() { return g_enabled; }

void show(std::string_view text) {
  if (!g_enabled) return;
  const auto now = Clock::now();
  const std::string_view cut = text::first_chars(text, room());
  if (g_drawn && cut == g_text) return;
  // Counted from the last drawing even when the line was erased since: a
  // burst of log records must not make the line flicker.
  if (g_last_draw && now - *g_last_draw < MIN_INTERVAL) return;
  write_all("\r" + std::string(cut) + "\x1b[K");
  g_text.assign(cut);
  g_drawn = true;
  g_visible = 1;
  g_last_draw = now;
}

bool due() { return g_enabled && (!g_last_draw || Clock::now() - *g_last_draw >= MIN_INTERVAL); }

void erase() {
  if (!g_drawn) return;
  g_drawn = false;
  g_visible = 0;
  g_text.clear();
  write_all("\r\x1b[K");
}

void erase_for_signal() {
  if (g_visible == 0) return;
  g_visible = 0;
  constexpr char ERASE[] = "\r\x1b[K";
  // Nothing to do about a failed write on the way out.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, ERASE, sizeof ERASE - 1);
}

}  // namespace status_line
