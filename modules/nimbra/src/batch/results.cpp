/*
 * Saves the outcome of a finished batch into a results folder. The output and error files are
 * downloaded through the caller's fetcher, and when the order of custom_ids is given, an answers
 * file lists each id's answer in that order. Each file is first written as a Staged file with no
 * visible name, and every name is given only after all the files are written, so a failure leaves
 * no half-written file under a final name. The answers come from scanning the downloaded files for
 * the byte offset of each custom_id's line and reading those lines back with pread. record_order
 * and read_order write and read the order file of custom_ids.
 */
#include "batch/results.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "batch/request_line.hpp"
#include "orvik/bounded_json.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/posix.hpp"
#include "orvik/text.hpp"
#include "output.hpp"

namespace nimbra::batch_lane {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Staged buffers writes up to this 1 MiB, and scan_lines reads this much per call.
constexpr std::size_t CHUNK = 1 << 20;
// A line of an output file holds one chat answer: far below this.
constexpr std::size_t MAX_RESULT_LINE = wire::MAX_ANSWER;

// umask can only be read by setting it, so it is set to 0 and put back at once.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A file being written in the results folder, without a name until it is
// whole (an unnamed file where the file system allows one, else a hidden
// name removed unless published). Written in large pieces.
class Staged {
 public:
  // O_TMPFILE creates a file with no name, which disappears when its descriptor closes. Where the
  // file system refuses it, mkostemps makes a hidden .part file (the suffix is 5 characters long),
  // which the destructor removes unless it was published. mkostemps creates the file with mode
  // 0600, so fchmod gives it the mode an ordinary creation would get under the current umask.
  static std::expected<Staged, int> open(const fs::path& dir) {
    Staged staged;
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      staged.fd_.reset(fd);
      return staged;
    }
    std::string temp = (dir / ".nmb-batch.XXXXXX.part").string();
    const int named = ::mkostemps(temp.data(), 5, O_CLOEXEC);
    if (named < 0) return std::unexpected(errno);
    ::fchmod(named, 0666 & ~current_umask());
    staged.fd_.reset(named);
    staged.temp_ = std::move(temp);
    return staged;
  }
  Staged() = default;
  Staged(Staged&&) noexcept = default;
  Staged& operator=(Staged&&) noexcept = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  [[nodiscard]] int fd() const { return fd_.get(); }

  // Small pieces gather in buffer_ and are written when the next piece would push the buffer past
  // CHUNK; a piece of CHUNK or more is written directly, after the buffer is drained. With 900 KiB
  // buffered, a 200 KiB piece first writes the 900 KiB and then waits in the buffer. After any
  // write error, every append returns false.
  bool append(std::string_view bytes) {
    if (error_ != 0) return false;
    if (buffer_.size() + bytes.size() > CHUNK && !drain()) return false;
    if (bytes.size() >= CHUNK) return write_all(bytes);
    buffer_.append(bytes);
    return true;
  }
  // The first write error, or 0.
  int flush() {
    if (error_ == 0) drain();
    return error_;
  }

  // Gives the whole file the name `path` unless something has it: 0 or an
  // errno (EEXIST when taken).
  int publish(const fs::path& path) {
    // An unnamed file gets its name by linking its /proc descriptor path, or failing that through
    // AT_EMPTY_PATH. linkat never replaces an existing name, so a taken path returns EEXIST.
    if (temp_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
      if (errno == EEXIST) return EEXIST;
      if (::linkat(fd_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
      return errno;
    }
    // link, unlike rename, fails with EEXIST instead of replacing a file already at `path`. Once
    // the hidden name is removed, temp_ is cleared so the destructor does nothing.
    if (::link(temp_.c_str(), path.c_str()) != 0) return errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return 0;
  }

 private:
  bool drain() {
    const bool ok = write_all(buffer_);
    buffer_.clear();
    return ok;
  }
  bool write_all(std::string_view bytes) {
    error_ = posix::write_all(fd_.get(), bytes);
    return error_ == 0;
  }

  posix::OwnedFd fd_;
  std::string temp_;
  std::string buffer_;
  int error_ = 0;
};

CommandError cannot_write(const fs::path& path, int error) {
  return runtime_failure("cannot write " + path.string() + ": " + posix::error_text(error));
}

std::expected<void, CommandError> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(runtime_failure("cannot create " + dir.string() + ": " + ec.message()));
  return {};
}

// Calls `on_line` with each line of the file (without its line feed) and
// the offset where it begins; stops at a line past MAX_RESULT_LINE.
std::expected<void, std::string> scan_lines(
    int fd, const std::function<void(std::uint64_t offset, std::string_view line)>& on_line) {
  // buffer holds the unfinished tail of the previous read followed by the new bytes, and base is
  // the file offset of its first byte, so base + start is each line's offset. If "a\nbc" is read
  // first, "a" is reported at 0, and "bc" is kept with base 2 until its line feed arrives or the
  // file ends. A carriage return before a line feed stays in the line.
  std::string buffer;
  std::uint64_t base = 0;  // file offset of buffer[0]
  std::uint64_t read_at = 0;
  for (bool ended = false; !ended;) {
    const std::size_t had = buffer.size();
    buffer.resize(had + CHUNK);
    const ssize_t n = ::pread(fd, buffer.data() + had, CHUNK, static_cast<off_t>(read_at));
    if (n < 0) return std::unexpected(posix::error_text(errno));
    buffer.resize(had + static_cast<std::size_t>(n));
    read_at += static_cast<std::uint64_t>(n);
    ended = n == 0;
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
      on_line(base + start, std::string_view(buffer).substr(start, nl - start));
    if (ended && start < buffer.size())
      on_line(base + start, std::string_view(buffer).substr(start));
    buffer.erase(0, start);
    base += start;
    // Only the unfinished tail is measured, so a line is refused once more than MAX_RESULT_LINE
    // bytes of it are buffered without a line feed.
    if (buffer.size() > MAX_RESULT_LINE)
      return std::unexpected("a line is longer than " + std::to_string(wire::MAX_ANSWER_MIB) +
                             " MiB");
  }
  return {};
}

// Where a line is stored; the descriptor belongs to its Staged file, which has to stay open while
// the Place is read.
struct Place {
  int fd;
  std::uint64_t offset;
  std::size_t size;
};

// Where each custom_id's line is in the output and error files.
std::expected<std::unordered_map<std::string, Place>, CommandError> index_lines(
    const std::vector<std::pair<int, std::string>>& files) {
  std::unordered_map<std::string, Place> places;
  for (const auto& [fd, name] : files) {
    // Lines that are not JSON, or that have no string custom_id, are skipped. try_emplace keeps
    // the first line for each id, and since save_results passes the output file before the error
    // file, an id found in both points at its output line.
    auto scanned = scan_lines(fd, [&, fd = fd](std::uint64_t offset, std::string_view line) {
      auto parsed = bounded_json::parse<Json>(line);
      if (!parsed) return;
      if (const std::string* id = json_pointer::string_at(*parsed, "/custom_id"))
        places.try_emplace(*id, Place{fd, offset, line.size()});
    });
    if (!scanned)
      return std::unexpected(runtime_failure("cannot read " + name + ": " + scanned.error()));
  }
  return places;
}

// Keeps reading until the whole line is in, retrying on EINTR. A read of 0 bytes before the end
// means the file is shorter than indexed, and that is reported as EIO.
std::expected<std::string, std::string> read_place(const Place& place) {
  std::string line(place.size, '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    const ssize_t n = ::pread(place.fd, line.data() + got, line.size() - got,
                              static_cast<off_t>(place.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(posix::error_text(n < 0 ? errno : EIO));
    got += static_cast<std::size_t>(n);
  }
  return line;
}

// Unlike the version in report.cpp, a found string is returned without escaping its controls.
std::string string_or(const Json& value, std::string_view pointer, std::string_view fallback) {
  const std::string* found = json_pointer::string_at(value, pointer);
  return found != nullptr ? *found : std::string(fallback);
}

}  // namespace

// An error object takes precedence over the response. A status of 200 gives the content of the
// first choice's message, or "(no text)" when there is none. Any other status, including a missing
// one read as 0, gives for example "error: HTTP 0: [] (no message)".
std::string answer_of(const Json& line) {
  if (const Json* error = json_pointer::at(line, "/error"); error != nullptr && error->is_object())
    return "error: [" + string_or(*error, "/code", "") + "] " +
           string_or(*error, "/message", "(no message)");
  const Json* status = json_pointer::at(line, "/response/status_code");
  const std::int64_t code =
      status != nullptr && status->is_number_integer() ? status->get<std::int64_t>() : 0;
  if (code == 200) {
    if (const std::string* text =
            json_pointer::string_at(line, "/response/body/choices/0/message/content"))
      return *text;
    return "(no text)";
  }
  return "error: HTTP " + std::to_string(code) + ": [" +
         string_or(line, "/response/body/error/code", "") + "] " +
         string_or(line, "/response/body/error/message", "(no message)");
}

// Each id is written as an escaped JSON string on its own line, so ids containing quotes or line
// feeds survive, and read_order parses the lines back. A failed append stops the loop and flush
// then returns its error; publish refuses an order file that already exists.
std::expected<std::string, CommandError> record_order(const fs::path& dir,
                                                      const CustomIds& custom_ids) {
  if (auto made = make_dir(dir); !made) return std::unexpected(made.error());
  const fs::path path = dir / ORDER_FILE;
  auto staged = Staged::open(dir);
  if (!staged) return std::unexpected(cannot_write(path, staged.error()));
  for (std::size_t i = 0; i < custom_ids.size(); ++i) {
    std::string line = "\"";
    append_json_escaped(line, custom_ids[i]);
    line += "\"\n";
    if (!staged->append(line)) break;
  }
  if (const int error = staged->flush(); error != 0)
    return std::unexpected(cannot_write(path, error));
  if (const int error = staged->publish(path); error != 0)
    return std::unexpected(cannot_write(path, error));
  return path.string();
}

std::expected<std::vector<std::string>, CommandError> read_order(const fs::path& path) {
  const posix::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(
        runtime_failure("cannot read " + path.string() + ": " + posix::error_text(errno)));
  std::vector<std::string> ids;
  bool bad = false;
  // Empty lines are skipped. A single line that is not a JSON string makes the whole file refused,
  // though a read error is reported first if one occurs.
  auto scanned = scan_lines(fd.get(), [&](std::uint64_t, std::string_view line) {
    if (line.empty()) return;
    auto parsed = bounded_json::parse<Json>(line);
    if (!parsed || !parsed->is_string()) {
      bad = true;
      return;
    }
    ids.push_back(parsed->get<std::string>());
  });
  if (!scanned)
    return std::unexpected(
        runtime_failure("cannot read " + path.string() + ": " + scanned.error()));
  if (bad) return std::unexpected(runtime_failure(path.string() + " is not a list of custom_ids"));
  return ids;
}

std::expected<std::vector<std::string>, CommandError> save_results(
    const Json& batch, const fs::path& dir, const std::optional<std::vector<std::string>>& order,
    const FileFetcher& fetch) {
  struct Part {
    std::string_view pointer;
    std::string_view name;
  };
  const auto parts =
      std::to_array<Part>({{"/output_file_id", OUTPUT_FILE}, {"/error_file_id", ERRORS_FILE}});
  // Refused before anything is downloaded: a name that is taken.
  std::vector<fs::path> targets;
  // Only the files the batch names, plus the answers file when an order is given, are checked.
  // symlink_status makes a dangling symbolic link count as a taken name.
  for (const Part& part : parts)
    if (json_pointer::string_at(batch, part.pointer) != nullptr) targets.push_back(dir / part.name);
  if (order) targets.push_back(dir / ANSWERS_FILE);
  for (const fs::path& target : targets) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
      return std::unexpected(cannot_write(target, EEXIST));
  }
  if (auto made = make_dir(dir); !made) return std::unexpected(made.error());

  std::vector<std::pair<Staged, fs::path>> staged;
  std::vector<std::pair<int, std::string>> sources;
  for (const Part& part : parts) {
    const std::string* id = json_pointer::string_at(batch, part.pointer);
    if (id == nullptr) continue;
    const fs::path path = dir / part.name;
    auto file = Staged::open(dir);
    if (!file) return std::unexpected(cannot_write(path, file.error()));
    // The fetcher's bytes go into the staged file. The flush result is checked before the fetch
    // result, so a write error is reported ahead of any fetch failure.
    const auto fetched = fetch(*id, [&](std::string_view bytes) { return file->append(bytes); });
    if (const int error = file->flush(); error != 0)
      return std::unexpected(cannot_write(path, error));
    if (!fetched) return std::unexpected(runtime_failure(fetched.error()));
    // file->fd() is read before the move, since `file` is moved from on the next line.
    sources.emplace_back(file->fd(), path.string());
    staged.emplace_back(std::move(*file), path);
  }
  if (order) {
    const fs::path path = dir / ANSWERS_FILE;
    auto places = index_lines(sources);
    if (!places) return std::unexpected(places.error());
    auto file = Staged::open(dir);
    if (!file) return std::unexpected(cannot_write(path, file.error()));
    // Entries follow `order`, not the files: "--- id ---", then the answer, or "(no answer)" when
    // no line carries that id, then a blank line. When there is no output or error file, every id
    // gets "(no answer)".
    for (const std::string& id : *order) {
      std::string entry = "--- " + id + " ---\n";
      const auto found = places->find(id);
      if (found == places->end()) {
        entry += "(no answer)";
      } else {
        auto line = read_place(found->second);
        if (!line)
          return std::unexpected(runtime_failure("cannot read the results: " + line.error()));
        auto parsed = bounded_json::parse<Json>(*line);
        entry += parsed ? answer_of(*parsed) : "(an answer that is not JSON)";
      }
      entry += "\n\n";
      if (!file->append(entry)) break;
    }
    if (const int error = file->flush(); error != 0)
      return std::unexpected(cannot_write(path, error));
    staged.emplace_back(std::move(*file), path);
  }
  // Named last, all together: a failure takes back the names given so far.
  std::vector<std::string> paths;
  // Files are published in the order output, errors, answers. When one fails, the names already
  // given are unlinked, and files not yet named are discarded along with their Staged objects.
  for (auto& [file, path] : staged) {
    if (const int error = file.publish(path); error != 0) {
      for (const std::string& done : paths) ::unlink(done.c_str());
      return std::unexpected(cannot_write(path, error));
    }
    paths.push_back(path.string());
  }
  return paths;
}

}  // namespace nimbra::batch_lane
