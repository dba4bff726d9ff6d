/*
 * Waits for a batch to end, and keeps a resume note ready for an interrupting signal.
 * wait_for_batch polls through PollSeams (get, progress, waiting and sleep), so the loop itself
 * touches neither the service nor a clock. live_batch_seams fills these with service calls and a
 * status line fed by one shared WaitState. ResumeNote installs handlers for SIGINT, SIGTERM and
 * SIGHUP that print how to resume, then end the process with the signal's default action. Its
 * destructor restores the previous handlers.
 */
#include "batch/wait.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "batch/report.hpp"
#include "batch/service.hpp"
#include "orvik/status_line.hpp"
#include "orvik/text.hpp"
#include "progress.hpp"

namespace nimbra::batch_lane {

using Json = nlohmann::ordered_json;

namespace {

void stderr_line(std::string_view line) {
  // The status line is erased first so the printed line does not run into it.
  status_line::erase();
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Where the live waiter stands, for its status line.
struct WaitState {
  std::string progress;  // empty until the first answer
  int waited_s = 0;
};

std::string status_text(const WaitState& state, int waited_s) {
  return "batch " + state.progress + " · " + elapsed_text(waited_s);
}

void wait_sleep(WaitState& state, int seconds) {
  using Clock = std::chrono::steady_clock;
  if (!status_line::enabled()) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return;
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // Ticks at most every 100 ms and never past the end. The shown time is the waited seconds plus
  // the whole seconds slept so far.
  for (auto now = start; now < end; now = Clock::now()) {
    const auto slept = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    if (status_line::due())
      status_line::show(status_text(state, state.waited_s + static_cast<int>(slept)));
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), end - now));
  }
  status_line::erase();
}

// The note an interrupted wait prints: plain storage for the handler.
char g_note[512];

// The handler only calls strnlen and write on the preset buffer, with no allocation. The handled
// signal is blocked while the handler runs, so the raised copy takes its default action once the
// handler returns.
extern "C" void note_and_reraise(int sig) {
  status_line::erase_for_signal();
  const std::size_t n = ::strnlen(g_note, sizeof g_note);
  if (n > 0) (void)!::write(STDERR_FILENO, g_note, n);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr auto NOTE_SIGNALS = std::to_array({SIGINT, SIGTERM, SIGHUP});
std::array<struct sigaction, NOTE_SIGNALS.size()> g_saved{};

}  // namespace

std::expected<Json, CommandError> wait_for_batch(const PollSeams& seams, std::string_view id) {
  std::string last;
  // waited counts whole intervals from 0. The progress line is printed only when it differs from
  // the last one. An ended status returns the final answer before any sleep.
  for (int waited = 0;; waited += POLL_INTERVAL_S) {
    auto answer = seams.get(id);
    if (!answer) return std::unexpected(runtime_failure(answer.error()));
    std::string line = "batch " + text::escape_controls(id) + ": " + status_of(*answer) + " — " +
                       counts_text(*answer);
    if (line != last) seams.progress(line);
    last = std::move(line);
    if (has_ended(status_of(*answer))) return std::move(*answer);
    if (seams.waiting) seams.waiting(progress_text(*answer), waited);
    seams.sleep(POLL_INTERVAL_S);
  }
}

PollSeams live_batch_seams(const resolve::Credential& credential) {
  // The state is shared by the lambdas so it outlives this call. The credential is captured by
  // reference and must outlive the seams.
  auto state = std::make_shared<WaitState>();
  PollSeams seams;
  seams.get = [&credential, state](std::string_view id) {
    const TransferLine line([state](const wire::Progress&) {
      return state->progress.empty() ? std::string("batch · checking")
                                     : status_text(*state, state->waited_s) + " · checking";
    });
    return get_batch(credential, id);
  };
  seams.sleep = [state](int seconds) {
    wait_sleep(*state, seconds);
    // Advanced after sleeping; the next waiting call sets it again from the loop's count.
    state->waited_s += seconds;
  };
  seams.progress = stderr_line;
  seams.waiting = [state](std::string_view progress, int waited_s) {
    state->progress = progress;
    state->waited_s = waited_s;
  };
  return seams;
}

ResumeNote::ResumeNote(std::string_view id) {
  const std::string shown = text::escape_controls(id);
  const std::string note =
      "\nbatch " + shown + " goes on at the service — resume with: " + resume_command(shown) + "\n";
  // Cut to 511 bytes so the terminating NUL always fits.
  const std::size_t n = std::min(note.size(), sizeof g_note - 1);
  std::memcpy(g_note, note.data(), n);
  g_note[n] = '\0';
  struct sigaction action {};
  action.sa_handler = note_and_reraise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < NOTE_SIGNALS.size(); ++i) {
    ::sigaction(NOTE_SIGNALS[i], &action, &g_saved[i]);
    // A signal that was ignored, e.g. SIGHUP under nohup, is put back to ignored at once.
    if (g_saved[i].sa_handler == SIG_IGN) ::sigaction(NOTE_SIGNALS[i], &g_saved[i], nullptr);
  }
}

ResumeNote::~ResumeNote() {
  for (std::size_t i = 0; i < NOTE_SIGNALS.size(); ++i)
    ::sigaction(NOTE_SIGNALS[i], &g_saved[i], nullptr);
  // An empty note makes any late handler call print nothing.
  g_note[0] = '\0';
}

}  // namespace nimbra::batch_lane
