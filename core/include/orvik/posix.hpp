// Small POSIX helpers shared by the family: the one owner of a file
// descriptor, and the system's text for an errno value.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace posix {

// Owns one file descriptor (or none, -1) and closes it when dropped, so that
// every way out of a function closes what it opened.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Gives the descriptor up without closing it, for a caller that closes it
  // itself because it needs close()'s result.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's message for an errno value ("No such file or directory").
[[nodiscard]] std::string error_text(int error);

// Writes all of `bytes` to `fd`, going on after short writes and EINTR;
// returns 0, or the errno of the write that failed.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// What tells one state of a file from another: which file it is (device
// and inode), its size, and its modification and change times. A file
// rewritten in place keeps its identity and may keep its size, but not its
// times. The times tick with the kernel's clock, a few milliseconds: a
// rewrite within the same tick as the snapshot goes unseen.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  [[nodiscard]] static FileIdentity of(const struct stat& st);
  friend bool operator==(const FileIdentity& a, const FileIdentity& b);
};

// The identity of an open file (fstat), or the errno of the failure.
[[nodiscard]] std::expected<FileIdentity, int> identity_of(int fd);

// Whether the open file is still as it was at `before`, or the errno of the
// failure. Taken when a file is opened and compared after its last byte is
// read, it tells whether what was read is one version of the file.
[[nodiscard]] std::expected<bool, int> unchanged_since(int fd, const FileIdentity& before);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. Call
// it first thing: otherwise the next file opened takes the free number and
// gets whatever is written to that stream (log records in a saved file).
// Read-only, so that writing to a standard output or error that was closed
// still fails, as it did before.
void fill_standard_descriptors();

}  // namespace posix
