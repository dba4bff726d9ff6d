#include "upload_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "fake_server.hpp"

namespace bb {
namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of `name="…"` in a Content-Disposition line, or empty.
std::string disposition_value(std::string_view line, std::string_view name) {
  // The leading space stops " name=\"" from matching inside " filename=\"". For `form-data;
  // name="f"; filename="a.bin"`, this gives "f" for name and "a.bin" for filename. With no closing
  // quote, the rest of the line is returned.
  const std::string marker = " " + std::string(name) + "=\"";
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return {};
  const auto from = at + marker.size();
  return std::string(line.substr(from, line.find('"', from) - from));
}

// Reads a multipart body piece by piece.
class FormReader {
 public:
  // in_headers_ starts false and no part is open, so any preamble before the first delimiter
  // reaches take() and is dropped there.
  FormReader(std::string boundary, Upload& upload)
      : delimiter_("\r\n--" + std::move(boundary)), upload_(upload) {
    // The first delimiter has no line break before it.
    buffer_ = "\r\n";
  }

  // Works as a two-state loop: in header mode it waits for a full blank-line-terminated header
  // block, and in data mode it passes bytes up to the next delimiter to take(). It returns
  // whenever the buffer cannot yet decide the next step, so input may be split at any byte.
  void feed(std::string_view bytes) {
    buffer_.append(bytes);
    for (;;) {
      if (in_headers_) {
        const auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        start_part(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 4);
        in_headers_ = false;
        continue;
      }
      const auto next = buffer_.find(delimiter_);
      if (next == std::string::npos) {
        // Keep what could be the start of a delimiter.
        const std::size_t keep = std::min(buffer_.size(), delimiter_.size() + 4);
        // With boundary "xyz", the delimiter "\r\n--xyz" is 7 bytes, so the last 11 bytes stay
        // buffered and everything before them goes out as data. This keeps memory bounded no
        // matter how large the file part is.
        take(std::string_view(buffer_).substr(0, buffer_.size() - keep));
        buffer_.erase(0, buffer_.size() - keep);
        return;
      }
      // The two bytes after the delimiter tell the closing "--" from the CRLF that starts another
      // part, so nothing is consumed until both have arrived.
      if (buffer_.size() < next + delimiter_.size() + 2) return;
      take(std::string_view(buffer_).substr(0, next));
      end_part();
      const std::string_view after = std::string_view(buffer_).substr(next + delimiter_.size(), 2);
      // After the closing delimiter, done_ makes take() ignore any epilogue bytes that later calls
      // still append.
      if (after == "--") {
        upload_.complete = true;
        buffer_.clear();
        done_ = true;
        return;
      }
      buffer_.erase(0, next + delimiter_.size() + 2);  // the delimiter and its CRLF
      in_headers_ = true;
    }
  }

 private:
  // Splits the header block on CRLF. Because the loop runs while at <= size, a final line without
  // CRLF is still seen. The Content-Type value is taken from two characters past the colon, i.e.
  // after ": ".
  void start_part(std::string_view head) {
    part_ = Part{};
    for (std::size_t at = 0; at <= head.size();) {
      auto end = head.find("\r\n", at);
      if (end == std::string_view::npos) end = head.size();
      const std::string_view line = head.substr(at, end - at);
      const std::string lowered = lower(line);
      if (lowered.starts_with("content-disposition:")) {
        part_.name = disposition_value(line, "name");
        // The file flag depends only on whether a filename attribute is present, so `filename=""`
        // still makes a file part.
        part_.file = line.find(" filename=\"") != std::string_view::npos;
        part_.filename = disposition_value(line, "filename");
      } else if (lowered.starts_with("content-type:")) {
        part_.type = std::string(line.substr(line.find(':') + 2));
      }
      at = end + 2;
    }
    part_.open = true;
  }
  // File bytes are only counted and folded into a running zlib crc32 that starts from 0, the same
  // start value file_crc() uses. Text bytes are accumulated in the part.
  void take(std::string_view bytes) {
    if (!part_.open || done_) return;
    if (part_.file) {
      upload_.file_size += bytes.size();
      upload_.file_crc = static_cast<std::uint32_t>(
          crc32(upload_.file_crc, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uInt>(bytes.size())));
    } else {
      part_.value.append(bytes);
    }
  }
  // Every part's name is recorded. If several parts carry a filename, the last one's name and type
  // win, while their sizes and CRCs all run together.
  void end_part() {
    if (!part_.open) return;
    upload_.part_names.push_back(part_.name);
    if (part_.file) {
      upload_.file_name = part_.filename;
      upload_.file_type = part_.type;
    } else {
      upload_.fields.emplace_back(part_.name, part_.value);
    }
    part_.open = false;
  }

  struct Part {
    bool open = false;
    bool file = false;
    std::string name, filename, type, value;
  };
  std::string delimiter_;
  Upload& upload_;
  std::string buffer_;
  Part part_;
  bool in_headers_ = false;
  bool done_ = false;
};

}  // namespace

// Port 0 from the zeroed address lets the kernel pick a free port, which getsockname reads back.
// The thread starts last, so serve() sees a bound, listening socket and a set port_.
UploadHost::UploadHost(std::string secret) : secret_(std::move(secret)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// stop_ is seen by serve() within its 200 ms poll and by stalled handlers within 100 ms. Joining
// serve() also joins every connection thread.
UploadHost::~UploadHost() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (thread_.joinable()) thread_.join();
}

std::string UploadHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Each handler copies the status and body only after reading its whole request, so a change takes
// effect for any post not yet finished.
void UploadHost::answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<Upload> UploadHost::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

// Connection threads are kept until stop and joined only when serve() returns.
void UploadHost::serve() {
  std::vector<std::thread> connections;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
  for (auto& connection : connections) connection.join();
}

void UploadHost::handle(int fd) {
  Upload upload;
  std::string seen_tail;  // the last bytes, for a secret cut in two
  char buf[65536];
  // Returns empty on 5 s of silence, an error or the peer closing, and callers treat empty as the
  // end. The last secret.size() bytes are carried into the next window, so with secret "abcdef" a
  // tail ending "abc" plus a chunk starting "def" still matches.
  const auto receive = [&]() -> std::string_view {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    const std::string_view bytes(buf, static_cast<std::size_t>(n));
    const std::string window = seen_tail + std::string(bytes);
    if (!secret_.empty() && window.find(secret_) != std::string::npos) upload.secret_seen = true;
    seen_tail = window.substr(window.size() - std::min(window.size(), secret_.size()));
    return bytes;
  };
  std::string head;
  std::size_t end;
  // Bytes read past the blank line belong to the body and are kept in rest.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const auto bytes = receive();
    if (bytes.empty()) return;
    head.append(bytes);
  }
  std::string rest = head.substr(end + 4);
  head.resize(end);
  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // For "POST /up HTTP/1.1", the method is "POST" and the target is the text between the first and
  // last spaces, "/up".
  upload.method = request_line.substr(0, request_line.find(' '));
  upload.target = request_line.substr(request_line.find(' ') + 1,
                                      request_line.rfind(' ') - request_line.find(' ') - 1);
  std::uint64_t length = 0;
  std::string boundary;
  // If the head is only a request line, line_end is npos and no headers are parsed.
  for (std::size_t at = line_end + 2; at < head.size() && line_end != std::string::npos;) {
    auto next = head.find("\r\n", at);
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(at, next - at);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string name = line.substr(0, colon);
      const std::string value = line.substr(std::min(line.size(), colon + 2));
      upload.headers.emplace_back(name, value);
      if (lower(name) == "content-length") length = std::stoull(value);
      if (lower(name) == "content-type" && value.find("boundary=") != std::string::npos)
        boundary = value.substr(value.find("boundary=") + 9);
      // Clients that wait for 100 Continue send no body until it arrives. 25 is the length of the
      // status line plus the blank line.
      if (lower(name) == "expect") ::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
    }
    at = next + 2;
  }
  FormReader form(boundary, upload);
  // Body bytes read along with the head count toward Content-Length. Reading then stops at that
  // length or when receive() gives up.
  std::uint64_t received = rest.size();
  form.feed(rest);
  while (received < length) {
    const auto bytes = receive();
    if (bytes.empty()) break;
    received += bytes.size();
    form.feed(bytes);
  }
  int status = 0;
  std::string body;
  {
    std::lock_guard lock(mu_);
    // The upload is stored before any reply is sent, so a test that has seen the reply can already
    // read it.
    uploads_.push_back(upload);
    status = status_;
    body = body_;
  }
  // Keeps draining and discarding input, without ever writing, until the peer closes or the host
  // stops.
  if (stall_) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
    return;
  }
  // After sending, the write side is shut and input is drained until the client closes. This
  // avoids closing a socket with unread data, which in TCP can reset the connection and drop the
  // reply.
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
      "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// A read error ends the loop just as end of file does, so it yields the CRC of the bytes read so
// far.
std::uint32_t file_crc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string buf(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
  ::close(fd);
  return static_cast<std::uint32_t>(crc);
}

}  // namespace bb
