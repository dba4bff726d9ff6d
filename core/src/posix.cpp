#include "orvik/posix.hpp"

#include <unistd.h>

#include <cstring>

namespace posix {

void OwnedFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace posix
