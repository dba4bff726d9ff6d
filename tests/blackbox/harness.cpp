/*
 * Runs the binary under test in a throwaway sandbox. The constructor makes a private temporary
 * root holding a HOME and sets a minimal environment. run and run_capped choose a wrapper
 * (valgrind or prlimit), and both end in run_program. run_program spawns the child with
 * posix_spawn over SpawnLists, then a single poll loop drains standard output and error through
 * read_ready, feeds the optional input, and checks the deadline with left_or_kill before
 * wait_status reaps the child. The destructor restores directory permissions so the whole root can
 * be removed; free helpers read files and reproduce the JSON library's error wording.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ranges>
#include <sstream>
#include <stdexcept>

#include "orvik/text.hpp"

namespace bb {

std::string nimbra_binary() { return NIMBRA_BINARY; }

SpawnLists::SpawnLists(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  // Every text is in place before a pointer is taken to any of them.
  texts_.reserve(1 + args.size() + env.size());
  texts_.push_back(program);
  texts_.insert(texts_.end(), args.begin(), args.end());
  for (const auto& [k, v] : env) texts_.push_back(k + "=" + v);
  const std::size_t arg_count = 1 + args.size();
  argv_.reserve(arg_count + 1);
  envp_.reserve(env.size() + 1);
  // One texts_ vector is split by index: the first 1 + args.size() texts go to argv, the rest to
  // envp. For example, program "p", args {"a"} and env {HOME=/h} give argv {p, a, null} and envp
  // {HOME=/h, null}.
  for (std::size_t i = 0; i < texts_.size(); ++i)
    (i < arg_count ? argv_ : envp_).push_back(texts_[i].data());
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

// Filters the catalog table by kind and joins the ids in table order with text::join_comma.
std::string known_ids(catalog::ModelKind kind) {
  return text::join_comma(catalog::CATALOG |
                          std::views::filter([&](const auto& row) { return row.kind == kind; }) |
                          std::views::transform(&catalog::ModelRow::id));
}

// mkdtemp fills in the XXXXXX in place and creates a new directory. Only HOME, PATH and LANG are
// set, so nothing from the caller's environment reaches a run.
Sandbox::Sandbox() {
  std::string tmpl = (fs::temp_directory_path() / "nimbra-bb-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  home_ = root_ / "home";
  fs::create_directories(home_);
  env["HOME"] = home_.string();
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
}

// Every error goes into ec, so the destructor never throws. A failed iteration ends the permission
// pass, but remove_all is still tried.
Sandbox::~Sandbox() {
  std::error_code ec;
  // Make read-only test directories removable again.
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped, so the permissions of targets outside the root are never
    // changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

// An absolute path is used as given, and a relative one is taken below HOME. The inner scope
// closes the stream before the mode is set, and the mode replaces all permission bits (0644 unless
// given).
fs::path Sandbox::write(const fs::path& relative, std::string_view content, unsigned mode) const {
  fs::path path = relative.is_absolute() ? relative : home_ / relative;
  fs::create_directories(path.parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
  return path;
}

fs::path Sandbox::install_secrets(std::string_view script_body) const {
  // Wraps the body in a sh shebang line and a final newline, and makes it executable (0755).
  return write(".local/bin/secrets", "#!/bin/sh\n" + std::string(script_body) + "\n", 0755);
}

// Both host variables get the same URL, so either host choice reaches the fake server.
void Sandbox::use_server(const std::string& base_url) {
  env["ORVIK_NIMBRA_INTL_BASE_URL"] = base_url;
  env["ORVIK_NIMBRA_ASIA_BASE_URL"] = base_url;
}

Result Sandbox::run(const std::vector<std::string>& args, int timeout_s) const {
  // NIMBRA_VALGRIND=1 runs every invocation under memcheck; an error or a
  // leak makes it exit 99, which no test expects.
  if (const char* v = std::getenv("NIMBRA_VALGRIND"); v != nullptr && std::string_view(v) == "1") {
    // Under valgrind the timeout is multiplied by four, so the default 60 s becomes 240 s.
    std::vector<std::string> wrapped = {"--quiet",
                                        "--error-exitcode=99",
                                        "--leak-check=full",
                                        "--errors-for-leak-kinds=definite,indirect",
                                        "--show-leak-kinds=definite,indirect",
                                        nimbra_binary()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return run_program("/usr/bin/valgrind", wrapped, timeout_s * 4);
  }
  return run_program(nimbra_binary(), args, timeout_s);
}

Result Sandbox::run_capped(const std::vector<std::string>& args, std::size_t cap_bytes,
                           int timeout_s) const {
#if defined(__SANITIZE_ADDRESS__)
  // Checked at compile time: one compiler defines __SANITIZE_ADDRESS__ and another answers
  // __has_feature. When AddressSanitizer or valgrind is active, the run is plain.
  constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
#else
  constexpr bool sanitized = false;
#endif
  const char* valgrind = std::getenv("NIMBRA_VALGRIND");
  if (sanitized || (valgrind != nullptr && std::string_view(valgrind) == "1"))
    return run(args, timeout_s);
  // prlimit takes the limit in bytes, and "--" ends its own options so the binary's arguments are
  // not read as prlimit's.
  std::vector<std::string> wrapped = {"--as=" + std::to_string(cap_bytes), "--", nimbra_binary()};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return run_program("/usr/bin/prlimit", wrapped, timeout_s);
}

Result Sandbox::run_program(const std::string& program, const std::vector<std::string>& args,
                            int timeout_s) const {
  // Without input, in_pipe stays {-1, -1}, so its poll slot has fd -1 and poll ignores it.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (input && ::pipe2(in_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  // The program may stop reading before the end of its input: a write to
  // the closed pipe then fails with EPIPE instead of killing the tests.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;

  SpawnLists lists(program, args, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input is the input pipe or /dev/null, never the terminal of the tests.
  if (input)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipes are O_CLOEXEC, but the duplicates on 1 and 2 are not, so the child keeps only its
  // three standard descriptors.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child runs in the sandbox root, not in the tests' working directory.
  posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
  // The ignored SIGPIPE of the tests must not reach the program.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // POSIX_SPAWN_SETSIGDEF resets SIGPIPE to its default action in the child.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, lists.argv(), lists.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends were closed just above, so a read sees end of file once the child's
  // copies close. The input end is made non-blocking, so a full pipe never stalls the loop.
  if (input) {
    ::close(in_pipe[0]);
    ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  }
  // rc is checked only after the spawn objects are destroyed and the write ends are closed.
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program);

  Result result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // Slots 0 and 1 match sinks, and slot 2 is the input.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::size_t written = 0;
  // Empty input is closed at once, so the child sees end of input immediately.
  if (input && input->empty()) {
    ::close(in_pipe[1]);
    fds[2].fd = -1;
  }
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // poll waits at most 1 s so the deadline is checked again. After the kill, it waits in 100 ms
    // steps until both pipes close; EINTR just repeats the loop.
    const long long left = left_or_kill(deadline, pid, killed);
    if (::poll(fds, 3, left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 100) < 0 &&
        errno != EINTR)
      break;
    read_ready(fds, sinks);
    // Feed standard input as the program takes it; close it at the end so
    // that the program sees the end of its input.
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      // A partial write advances `written`. EAGAIN waits for the next POLLOUT. On POLLHUP the
      // write fails with EPIPE rather than a signal, and the end is closed.
      const ssize_t n = ::write(fds[2].fd, input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) ::close(fds[2].fd);
  // The child is reaped only after both output pipes are closed.
  result.status = wait_status(pid);
  return result;
}

// Lists the top level only; a missing directory sets ec and gives an empty list. is_regular_file
// follows symlinks, so a link to a file is counted.
std::vector<std::string> Sandbox::files_in(const fs::path& dir) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Same as files_in, but keeps every entry whatever its type.
std::vector<std::string> Sandbox::entries_in(const fs::path& dir) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Reads the whole file in binary mode; if the file cannot be opened, the result is empty.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A valid body comes back as its compact dump; otherwise the library's message is returned with
// each 0xFF byte replaced by the UTF-8 bytes of U+FFFD.
std::string json_says(const std::string& body) {
  try {
    return nlohmann::json::parse(body).dump();
  } catch (const nlohmann::json::parse_error& e) {
    std::string text = e.what();
    const std::string bad = "\xff", shown = "\xef\xbf\xbd";
    for (std::size_t at = 0; (at = text.find(bad, at)) != std::string::npos; at += shown.size())
      text.replace(at, bad.size(), shown);
    return text;
  }
}

// The result goes negative after the deadline; `killed` makes sure SIGKILL is sent only once.
long long left_or_kill(std::chrono::steady_clock::time_point deadline, pid_t pid, bool& killed) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0 && !killed) {
    ::kill(pid, SIGKILL);
    killed = true;
  }
  return left;
}

// Only the first sinks.size() slots are read, one read of up to 64 KiB each per call. A read of 0
// or an error closes the slot.
int read_ready(std::span<pollfd> fds, std::span<std::string* const> sinks) {
  int closed = 0;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(fds[i].fd);
      fds[i].fd = -1;
      ++closed;
    }
  }
  return closed;
}

// For example, exit 3 gives 3, and a SIGKILL (9) gives 137.
int wait_status(pid_t pid) {
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace bb
