/*
 * Implements the POSIX helpers directly over system calls: descriptor ownership, errno text,
 * complete writes, and file identity from fstat for noticing a rewrite between two snapshots.
 * write_all, identity_of and unchanged_since report a failure as its errno value instead of
 * throwing.
 */
#include "orvik/posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace posix {

void OwnedFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string error_text(int error) { return std::strerror(error); }

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write is not a failure: of 10 bytes with 4 written, the remaining 6 go in the next
    // pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {
bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

std::expected<FileIdentity, int> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return FileIdentity::of(st);
}

std::expected<bool, int> unchanged_since(int fd, const FileIdentity& before) {
  const auto now = identity_of(fd);
  if (!now) return std::unexpected(now.error());
  return *now == before;
}

void fill_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only a failure with EBADF shows that the descriptor is closed; an open descriptor, or any
    // other error, leaves it alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: a child started later finds the same streams.
    const int null = ::open("/dev/null", O_RDONLY);
    // When /dev/null cannot be opened, this descriptor and the ones after it stay closed.
    if (null < 0) return;
    // open takes the lowest free number, so it often returns fd itself, and no dup2 is needed.
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace posix
