// Runs the built orvik-nimbra as a user would: chosen arguments and
// environment, a temporary HOME, captured standard output and error.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbra/catalog.hpp"

namespace bb {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A scratch directory with a HOME inside it and a clean environment: the
// program never sees the real HOME, PATH extras or keys of whoever runs the
// tests.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] const fs::path& home() const { return home_; }

  // The environment of every run; starts with HOME, PATH and LANG only.
  std::map<std::string, std::string> env;
  // What every run reads on standard input, through a pipe; without it
  // standard input is /dev/null.
  std::optional<std::string> input;

  // Writes a file below HOME (parents created) and returns its path.
  fs::path write(const fs::path& relative, std::string_view content, unsigned mode = 0644) const;
  // Installs $HOME/.local/bin/secrets as a shell script with this body.
  fs::path install_secrets(std::string_view script_body) const;
  // Points the two hosts at a fake server's base URL.
  void use_server(const std::string& base_url);

  // Runs orvik-nimbra with the arguments; kills it after `timeout_s`.
  [[nodiscard]] Result run(const std::vector<std::string>& args, int timeout_s = 60) const;
  // Runs orvik-nimbra under a hard address-space cap (prlimit --as), so
  // that a run needing more memory fails at once instead of swapping. The
  // sanitizers' shadow memory and valgrind need more address space than any
  // cap allows: there the run is plain.
  [[nodiscard]] Result run_capped(const std::vector<std::string>& args, std::size_t cap_bytes,
                                  int timeout_s = 60) const;
  // Runs any program with this sandbox's environment.
  [[nodiscard]] Result run_program(const std::string& program, const std::vector<std::string>& args,
                                   int timeout_s = 60) const;

  // Regular files below a directory (relative names, sorted).
  [[nodiscard]] std::vector<std::string> files_in(const fs::path& dir) const;
  // Every entry of a directory, hidden ones and non-files included (names,
  // sorted); empty when the directory does not exist.
  [[nodiscard]] std::vector<std::string> entries_in(const fs::path& dir) const;

 private:
  fs::path root_;
  fs::path home_;
};

[[nodiscard]] std::string read_file(const fs::path& path);

// The pieces of a loop that runs a child and collects its output, shared by
// the sandbox's runner and the terminal's.
// Milliseconds left to `deadline`; once it has passed, the child is killed
// (one SIGKILL, remembered in `killed`).
[[nodiscard]] long long left_or_kill(std::chrono::steady_clock::time_point deadline, pid_t pid,
                                     bool& killed);
// Appends what poll() found ready on each of `fds` to the sink of the same
// index, and closes a descriptor at its end (or error: a terminal's reader
// gets EIO once the last writer has gone). Returns how many it closed.
int read_ready(std::span<pollfd> fds, std::span<std::string* const> sinks);
// Waits for the child: its exit status, or 128 + the signal that ended it.
[[nodiscard]] int wait_status(pid_t pid);

// A program's argument and environment arrays as posix_spawn takes them
// (NUL-ended lists of pointers), over texts this keeps alive.
class SpawnLists {
 public:
  SpawnLists(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env);
  SpawnLists(const SpawnLists&) = delete;
  SpawnLists& operator=(const SpawnLists&) = delete;
  [[nodiscard]] char* const* argv() { return argv_.data(); }
  [[nodiscard]] char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Path of the binary under test.
[[nodiscard]] std::string nimbra_binary();

// The catalog's ids of a kind, in order, duplicates included, joined by
// ", ": what an unknown-model message lists. Taken from the table so that a
// new row does not change the tests.
[[nodiscard]] std::string known_ids(catalog::ModelKind kind);

// nlohmann's own words for a body it cannot read, as the program shows them
// (bytes that are not UTF-8 become U+FFFD); asked of the library at run time
// so that its wording may change with a new version.
[[nodiscard]] std::string json_says(const std::string& body);

}  // namespace bb
