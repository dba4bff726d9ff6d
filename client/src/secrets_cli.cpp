// The external secrets command, run as a child without a shell. A command
// that is missing, fails, hangs or prints nothing simply knows no secret.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "nimbra/resolve.hpp"
#include "orvik/posix.hpp"
#include "orvik/text.hpp"

extern char** environ;

namespace resolve {
namespace {

using Clock = std::chrono::steady_clock;

// More than this is not a secret; the child is ended and nothing is used.
constexpr std::size_t MAX_SECRET_OUTPUT = 1024 * 1024;

struct ActionsDestroyer {
  void operator()(posix_spawn_file_actions_t* a) const { posix_spawn_file_actions_destroy(a); }
};

// The pipe must not take the place of a standard descriptor (when this
// process was started with one closed), or the child's redirections would
// clobber it. Returns a descriptor above 2, or -1.
int above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

int millis_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 ? 1000 : static_cast<int>(left);
}

// Starts `program get name` with standard output on `out_write`.
std::optional<pid_t> spawn(const std::string& program, std::string_view name, int out_write) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  std::unique_ptr<posix_spawn_file_actions_t, ActionsDestroyer> owner(&actions);
  if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, out_write, 1) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) != 0)
    return std::nullopt;
  std::string arg0 = program, arg1 = "get", arg2(name);
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
    return std::nullopt;
  return pid;
}

// How often a child that prints nothing is checked for having exited.
constexpr int EXIT_CHECK_MS = 10;

enum class Read { Open, Closed, Failed };

// Reads what the pipe holds now, without waiting: Closed at end of file,
// Failed on an error or past the cap.
Read read_available(int fd, std::string& output) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Read::Open : Read::Failed;
    }
    if (n == 0) return Read::Closed;
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > MAX_SECRET_OUTPUT) return Read::Failed;
  }
}

// Collects the child's output until the child has exited, then takes what
// the pipe already holds: a background process the command left behind may
// keep the pipe open, and its end of file is not waited for. True when the
// child exited with status 0 and its output is usable; a child that is too
// late or prints too much is killed. The child is reaped in every case.
bool collect(pid_t pid, int fd, Clock::time_point deadline, std::string& output) {
  bool closed = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Everything the child wrote before it exited is in the pipe now.
      if (!closed && read_available(fd, output) == Read::Failed) return false;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (r < 0 && errno != EINTR) return false;
    const int wait = millis_left(deadline);
    if (wait == 0) break;
    const int tick = wait < EXIT_CHECK_MS ? wait : EXIT_CHECK_MS;
    if (closed) {
      ::usleep(static_cast<useconds_t>(tick) * 1000);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, tick);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const Read read = read_available(fd, output);
    if (read == Read::Failed) break;
    closed = read == Read::Closed;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace

std::optional<std::string> run_secrets_command(const std::string& program, std::string_view name,
                                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int fds[2];
  // The read end never blocks: the child's exit is checked between reads.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix::OwnedFd read_end(above_standard(fds[0]));
  posix::OwnedFd write_end(above_standard(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return std::nullopt;
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;
  const auto pid = spawn(program, name, write_end.get());
  write_end.reset();  // the child holds its own copy; EOF comes when it is done
  if (!pid) return std::nullopt;
  std::string output;
  if (!collect(*pid, read_end.get(), deadline, output)) return std::nullopt;
  const std::string decoded = text::utf8_lossy(output);
  const std::string_view secret = text::trim(decoded);
  if (secret.empty()) return std::nullopt;
  return std::string(secret);
}

std::optional<std::string> secrets_cli(std::string_view name) {
  const auto home = env_lookup("HOME");
  if (!home) return std::nullopt;
  return run_secrets_command(*home + "/.local/bin/secrets", name, SECRETS_TIME_LIMIT);
}

}  // namespace resolve
