#include "gallery_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>  // renameat2
#include <cstring>
#include <string>
#include <system_error>

#include "input_media.hpp"
#include "orvik/config/home.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/posix.hpp"
#include "orvik/status_line.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "recording.hpp"

namespace nimbra {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr long DOWNLOAD_TIMEOUT_S = 300;
// A save whose name is taken tries the next millisecond; this many taken
// names in a row is not a busy gallery but something else.
constexpr int MAX_NAME_TRIES = 10'000;
// The hidden temporary names are "." + final name + ".XXXXXX" + this.
constexpr std::string_view TEMP_PREFIX = ".nmb-";
constexpr std::string_view TEMP_SUFFIX = ".part";
constexpr auto MEDIA_EXTENSIONS =
    std::to_array<std::string_view>({"png", "jpg", "jpeg", "webp", "gif", "mp4", "wav", "mp3"});

// The temporary file being written, removed if the process is interrupted
// half-way. Plain storage so that the signal handler may read it.
char g_partial[4096];

extern "C" void remove_partial_and_reraise(int sig) {
  if (g_partial[0] != '\0') ::unlink(g_partial);
  status_line::erase_for_signal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While alive, an interrupt, hang-up or termination removes the temporary
// file before the process dies as it would have.
class PartialGuard {
 public:
  PartialGuard() {
    struct sigaction action {};
    action.sa_handler = remove_partial_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      ::sigaction(SIGNALS[i], &action, &saved_[i]);
      // A signal the process was told to ignore stays ignored.
      if (saved_[i].sa_handler == SIG_IGN) ::sigaction(SIGNALS[i], &saved_[i], nullptr);
    }
  }
  ~PartialGuard() {
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &saved_[i], nullptr);
    g_partial[0] = '\0';
  }
  PartialGuard(const PartialGuard&) = delete;
  PartialGuard& operator=(const PartialGuard&) = delete;

  static void track(const std::string& path) {
    g_partial[0] = '\0';
    if (path.size() < sizeof g_partial) std::memcpy(g_partial, path.c_str(), path.size() + 1);
  }
  static void untrack() { g_partial[0] = '\0'; }

 private:
  static constexpr auto SIGNALS = std::to_array({SIGINT, SIGTERM, SIGHUP});
  std::array<struct sigaction, SIGNALS.size()> saved_{};
};

// Writes a body to a file descriptor in large pieces, fewer system calls
// than one write per received piece. Remembers the first error.
class BufferedFile {
 public:
  explicit BufferedFile(posix::OwnedFd fd) : fd_(std::move(fd)) { buffer_.reserve(CAPACITY); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // False once writing has failed.
  bool append(std::string_view bytes) {
    if (error_ != 0) return false;
    if (buffer_.size() + bytes.size() > CAPACITY && !drain()) return false;
    if (bytes.size() >= CAPACITY) return write_all(bytes);
    buffer_.append(bytes);
    return true;
  }
  // Writes what is left; the first error, or 0. The file stays open.
  int flush() {
    if (error_ == 0) drain();
    return error_;
  }
  // Flushes and closes; the first error, or 0.
  int close() {
    flush();
    const int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0 && error_ == 0) error_ = errno;
    return error_;
  }
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  static constexpr std::size_t CAPACITY = 1 << 20;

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
  int error_ = 0;
  std::string buffer_;
};

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A body being written, not yet under its name.
struct Staged {
  posix::OwnedFd fd;
  std::string temp;  // the hidden temporary path; empty for an unnamed file
};

// Opens the file a body is written to until it is whole: an unnamed file
// in `dir` where the file system allows one, else a hidden temporary name
// beside `name` (tracked for removal on a signal). An errno on failure.
std::expected<Staged, int> stage(const fs::path& dir, const std::string& name, Staging staging) {
  if (staging == Staging::Unnamed) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return Staged{posix::OwnedFd(fd), {}};
    // Refused (a file system or kernel without unnamed files, among
    // others): the hidden name reports the error if there is one.
  }
  std::string temp = (dir / ("." + name + ".XXXXXX" + std::string(TEMP_SUFFIX))).string();
  const int fd = ::mkostemps(temp.data(), static_cast<int>(TEMP_SUFFIX.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  PartialGuard::track(temp);
  ::fchmod(fd, 0666 & ~current_umask());
  return Staged{posix::OwnedFd(fd), std::move(temp)};
}

// Gives the whole body the name `path` unless something already has that
// name: 0, EEXIST when the name is taken, or another errno. Never replaces.
int publish(const Staged& staged, int fd, const std::string& path) {
  if (staged.temp.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // Without /proc the descriptor itself is linked, which some kernels
    // allow only to privileged processes.
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
  }
  if (::renameat2(AT_FDCWD, staged.temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot rename without replacing: a hard link is
  // just as exclusive.
  if (::link(staged.temp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(staged.temp.c_str());
  return 0;
}

// Downloads one URL and gives it the name of index `index` at `millis`, or
// at the next millisecond whose name is free (`millis` then moves on, so
// that later indexes of the call follow). The name appears only once the
// whole body is written; returns the saved path.
std::expected<std::string, CommandError> save_one(const fs::path& dir, std::string_view kind,
                                                  std::uint64_t& millis, std::size_t index,
                                                  const std::string& url,
                                                  const Downloader& download, Staging staging) {
  const std::string ext = artifact_extension(url, kind);
  const auto path_at = [&](std::uint64_t ms) {
    return (dir / artifact_name(kind, ms, index, ext)).string();
  };
  const auto cannot_write = [](const std::string& path, int error) {
    return std::unexpected(
        runtime_failure("cannot write " + path + ": " + posix::error_text(error)));
  };
  auto staged = stage(dir, artifact_name(kind, millis, index, ext), staging);
  if (!staged) return cannot_write(path_at(millis), staged.error());
  BufferedFile file(std::move(staged->fd));
  const auto give_up = [&] {
    if (staged->temp.empty()) return;  // an unnamed file goes with its descriptor
    ::unlink(staged->temp.c_str());
    PartialGuard::untrack();
  };

  const auto fetched =
      download(url, DOWNLOAD_TIMEOUT_S, [&](std::string_view bytes) { return file.append(bytes); });
  int write_error = file.error();  // set when writing stopped the transfer
  if (write_error == 0 && fetched) write_error = staged->temp.empty() ? file.flush() : file.close();
  if (write_error != 0) {
    give_up();
    return cannot_write(path_at(millis), write_error);
  }
  if (!fetched) {
    give_up();
    return std::unexpected(runtime_failure(fetched.error()));
  }
  for (int tries = 1;; ++tries) {
    const std::string path = path_at(millis);
    const int error = publish(*staged, file.fd(), path);
    if (error == 0) {
      PartialGuard::untrack();
      return path;
    }
    if (error != EEXIST || tries == MAX_NAME_TRIES) {
      give_up();
      return cannot_write(path, error);
    }
    ++millis;  // taken, by another save or any other file
  }
}

bool is_own_temporary(std::string_view name) {
  return name.starts_with(TEMP_PREFIX) && name.ends_with(TEMP_SUFFIX);
}

std::uint64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::expected<fs::path, CommandError> gallery_dir() {
  const auto home = config::home::env_raw("HOME");
  if (!home) return std::unexpected(runtime_failure("HOME unset"));
  return fs::path(*home) / "Pictures" / "generated";
}

std::string artifact_extension(std::string_view url, std::string_view kind) {
  const std::string_view before_query = url.substr(0, url.find('?'));
  const auto dot = before_query.rfind('.');
  std::string candidate = text::ascii_lower(
      dot == std::string_view::npos ? before_query : before_query.substr(dot + 1));
  if (std::ranges::find(MEDIA_EXTENSIONS, candidate) != MEDIA_EXTENSIONS.end()) return candidate;
  if (kind == "video") return "mp4";
  if (kind == "speech") return "wav";
  return "png";
}

std::string artifact_name(std::string_view kind, std::uint64_t millis, std::size_t index,
                          std::string_view ext) {
  std::string name = "nmb-";
  name += kind;
  name += '-';
  name += std::to_string(millis);
  name += '-';
  name += std::to_string(index);
  name += '.';
  name += ext;
  return name;
}

std::expected<std::vector<std::string>, CommandError> save_urls_into(
    const fs::path& dir, const std::vector<std::string>& urls, std::string_view kind,
    std::uint64_t millis, const Downloader& download, Staging staging) {
  const PartialGuard guard;
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto path = save_one(dir, kind, millis, i, urls[i], download, staging);
    if (!path) return std::unexpected(path.error());
    saved.push_back(std::move(*path));
  }
  return saved;
}

std::expected<std::vector<std::string>, CommandError> save_urls(
    const std::vector<std::string>& urls, std::string_view kind) {
  if (urls.empty()) return std::unexpected(runtime_failure("the platform returned no media"));
  auto dir = gallery_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec)
    return std::unexpected(runtime_failure("cannot create " + dir->string() + ": " + ec.message()));
  // On a terminal each download shows its bytes and rate on the status line.
  std::size_t index = 0;
  const Downloader download = [&](std::string_view url, long timeout_s,
                                  const wire::ByteSink& sink) {
    const TransferLine line([at = index++, count = urls.size()](const wire::Progress& progress) {
      return download_text(progress, at, count);
    });
    return wire::download(url, timeout_s, sink);
  };
  return save_urls_into(*dir, urls, kind, now_millis(), download);
}

void report_saved(const std::vector<std::string>& paths, const Json& answer,
                  std::string_view host_name, bool json, const AfterPath& after_path,
                  const std::vector<std::string>& uploaded) {
  note_answer(answer);
  note_paths(paths);
  if (!json) {
    for (const std::string& path : paths) {
      out_line(path);
      if (after_path) after_path(path);
    }
    return;
  }
  Json report = Json::object();
  report["paths"] = paths;
  report["host"] = host_name;
  report["request_id"] = json_pointer::or_null(answer, "/request_id");
  report["usage"] = json_pointer::or_null(answer, "/usage");
  if (!uploaded.empty()) report["uploaded"] = uploaded;
  out_json(report);
}

std::expected<std::vector<GalleryEntry>, CommandError> list_gallery_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<GalleryEntry>{};
  if (ec)
    return std::unexpected(runtime_failure("cannot read " + dir.string() + ": " + ec.message()));

  struct Entry {
    struct timespec mtime;
    std::string path;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string path = it->path().string();
    // A body a killed save was writing under its hidden name: no artifact.
    if (is_own_temporary(it->path().filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({st.st_mtim, std::move(path)});
  }
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  std::vector<GalleryEntry> out;
  out.reserve(entries.size());
  for (Entry& entry : entries) out.push_back({std::move(entry.path), entry.mtime.tv_sec});
  return out;
}

std::expected<std::vector<std::string>, CommandError> list_gallery(const fs::path& dir) {
  auto entries = list_gallery_entries(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> paths;
  paths.reserve(entries->size());
  for (GalleryEntry& entry : *entries) paths.push_back(std::move(entry.path));
  return paths;
}

}  // namespace nimbra
