/*
 * Starts the built program on a pseudo-terminal and gathers what it writes there. run_on_terminal
 * puts standard error, and standard output unless a pipe is asked for, on the terminal with
 * standard input from /dev/null, and can send SIGINT after a delay; run_session puts all three
 * streams on the terminal and types scripted keys as their prompts appear. Both poll in slices of
 * at most 50 ms, bounded by left_or_kill, until read_ready has reported every descriptor done,
 * then take the exit status from wait_status. screen and status_lines turn the captured bytes into
 * what a reader would see.
 */
#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace bb {

TerminalRun run_on_terminal(const Sandbox& sb, const std::vector<std::string>& args,
                            Stdout stdout_to, TerminalOptions options) {
  int master = -1;
  int slave = -1;
  termios mode{};
  ::cfmakeraw(&mode);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(options.columns);
  if (::openpty(&master, &slave, nullptr, &mode, &size) != 0)
    throw std::runtime_error("openpty failed");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  const std::string program = nimbra_binary();
  SpawnLists lists(program, args, sb.env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so any read gives end of input at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_to == Stdout::Pipe ? out_pipe[1] : slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addchdir_np(&actions, sb.root().c_str());
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, lists.argv(), lists.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(slave);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  TerminalRun run;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(options.timeout_s);
  const auto interrupt_at = started + std::chrono::milliseconds(options.interrupt_after_ms);
  // An interrupt_after_ms of 0 counts as already sent, so no SIGINT goes.
  bool interrupted = options.interrupt_after_ms == 0;
  pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.terminal, &run.out};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const long long left = left_or_kill(deadline, pid, killed);
    // SIGINT goes once, on the first turn after its time.
    if (!interrupted && std::chrono::steady_clock::now() >= interrupt_at) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
    // Each poll waits at most 50 ms so the interrupt time and the deadline are checked often; an
    // error other than EINTR stops reading.
    if (::poll(fds, 2, left > 0 ? static_cast<int>(std::min<long long>(left, 50)) : 50) < 0 &&
        errno != EINTR)
      break;
    // read_ready's return is subtracted until both descriptors are counted as done.
    open_fds -= read_ready(fds, sinks);
  }
  // Reaped only after both outputs closed, so nothing written before exit is lost.
  run.status = wait_status(pid);
  return run;
}

TerminalRun run_session(const Sandbox& sb, const std::vector<std::string>& args,
                        const std::vector<Keystrokes>& steps, int timeout_s) {
  int master = -1;
  int slave = -1;
  // Raw from the start: keys typed before the line editor has set up the
  // terminal reach it as they are (a cooked terminal would turn an early
  // Ctrl-D into an end of input of its own).
  termios mode{};
  ::cfmakeraw(&mode);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, &mode, &size) != 0)
    throw std::runtime_error("openpty failed");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const std::string program = nimbra_binary();
  SpawnLists lists(program, args, sb.env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // One terminal for all three streams, so echoed keys and output share the captured bytes.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
  posix_spawn_file_actions_addchdir_np(&actions, sb.root().c_str());
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, lists.argv(), lists.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  TerminalRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[1] = {{master, POLLIN, 0}};
  std::string* sinks[1] = {&run.terminal};
  std::size_t step = 0;
  std::size_t seen = 0;  // where the next step's text is looked for
  bool killed = false;
  for (int open_fds = 1; open_fds > 0;) {
    // Every step whose text has appeared is handled, in order, before the next poll; each search
    // starts after the previous match, so two steps waiting for the same prompt match its first
    // and second appearance.
    while (step < steps.size()) {
      const auto at = run.terminal.find(steps[step].wait_for, seen);
      if (at == std::string::npos) break;
      seen = at + steps[step].wait_for.size();
      // Ctrl-C is sent as a signal because a raw terminal turns no typed key into SIGINT.
      if (steps[step].interrupt) ::kill(pid, SIGINT);
      // Typed at a person's pace: keys sent the instant a prompt shows can
      // arrive while the line editor is still switching the terminal's
      // mode, which drops them (about one run in five on a busy machine).
      if (!steps[step].keys.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (!steps[step].keys.empty() &&
          ::write(master, steps[step].keys.data(), steps[step].keys.size()) < 0)
        break;
      ++step;
    }
    const long long left = left_or_kill(deadline, pid, killed);
    if (::poll(fds, 1, left > 0 ? static_cast<int>(std::min<long long>(left, 50)) : 50) < 0 &&
        errno != EINTR)
      break;
    open_fds -= read_ready(fds, sinks);
  }
  run.status = wait_status(pid);
  return run;
}

std::string screen(std::string_view bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& line = lines.back();
    // The erase cuts the line at the cursor; i += 2 and the loop's ++i skip its three bytes, and
    // the column stays.
    if (bytes.substr(i).starts_with("\x1b[K")) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else if (bytes[i] == '\r') {
      column = 0;
    } else if (bytes[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      // The column never exceeds the line's length, so writing at the end appends: "ab\rX" gives
      // "Xb".
      if (column < line.size())
        line[column] = bytes[i];
      else
        line.push_back(bytes[i]);
      ++column;
    }
  }
  std::string text;
  // A trailing "\n" leaves an empty last line, so "a\n" comes back as "a\n".
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  return text;
}

std::vector<std::string> status_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  // Each "\r" is tried as a start, its text running to the next "\x1b[K".
  for (std::size_t at = bytes.find('\r'); at != std::string_view::npos;
       at = bytes.find('\r', at + 1)) {
    const auto end = bytes.find("\x1b[K", at);
    // No erase after this "\r" means none after any later one either, so the search stops.
    if (end == std::string_view::npos) break;
    const std::string_view text = bytes.substr(at + 1, end - at - 1);
    // A text holding another "\r" is left to that later "\r", and empty texts are erasures:
    // "\rfoo\x1b[K\r\x1b[K" gives only "foo", and "\ra\rb\x1b[K" only "b".
    if (!text.empty() && text.find('\r') == std::string_view::npos) lines.emplace_back(text);
  }
  return lines;
}

}  // namespace bb
