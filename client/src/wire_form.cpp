// Multipart form posts: the file part read straight from its descriptor as
// the transfer asks for bytes, with the key (a DashScope host) or without
// (another host, such as the temporary storage's upload host).
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "orvik/text.hpp"
#include "wire_transport.hpp"

namespace wire {
namespace transport {

std::expected<std::size_t, std::string> FileStream::read(char* out, std::size_t capacity) {
  if (!failure_.empty()) return std::unexpected(failure_);
  const auto fail = [&](std::string message) {
    failure_ = std::move(message);
    return std::unexpected(failure_);
  };
  if (at_ >= file_.size) return 0;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, file_.size - at_));
  ssize_t n = 0;
  do {
    n = ::pread(file_.fd.get(), out, count, static_cast<off_t>(at_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("cannot read " + file_.path + ": " + posix::error_text(errno));
  if (n == 0) return fail(file_.path + " changed while it was being sent");
  const auto got = static_cast<std::size_t>(n);
  at_ += got;
  if (at_ == file_.size) {
    // The transfer asks for nothing past the size it announced, so the
    // last bytes are held back until the file is known to be unchanged.
    if (auto ended = check_file_end(file_, ::pread); !ended) return fail(ended.error());
  }
  return got;
}

bool FileStream::seek(std::uint64_t offset) {
  if (offset > file_.size) return false;
  at_ = offset;
  return true;
}

}  // namespace transport

namespace {

// The host part of a URL, credentials left out, for messages.
std::string url_host(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return text::escape_controls(std::string(url));
}

}  // namespace

std::expected<Json, std::string> post_form(const Host& host, std::string_view key,
                                           std::string_view source, std::string_view url,
                                           const std::vector<FormField>& fields, FormFile file,
                                           long timeout_s) {
  auto auth = transport::authorization(host, key, source);
  if (!auth) return std::unexpected(auth.error());
  const transport::Form form{&fields, &file};
  transport::HttpRequest request;
  request.post = true;
  request.url = std::string(url);
  request.agent = http_agent(timeout_s);
  request.headers.push_back(std::move(*auth));
  request.form = &form;
  return transport::json_call(host, source, request);
}

std::expected<FormAnswer, std::string> post_form_anonymous(std::string_view url,
                                                           const std::vector<FormField>& fields,
                                                           FormFile file, long timeout_s) {
  const transport::Form form{&fields, &file};
  transport::HttpRequest request;
  request.post = true;
  request.url = std::string(url);
  request.agent = http_agent(timeout_s);
  request.form = &form;
  FormAnswer answer;
  bool oversized = false;
  const auto outcome = transport::perform(request, [&](long, std::string_view bytes) {
    if (bytes.size() > MAX_ERROR_BODY - answer.body.size()) {
      oversized = true;
      return false;
    }
    answer.body.append(bytes);
    return true;
  });
  if (outcome.body_error) return std::unexpected(*outcome.body_error);
  const std::string host = url_host(url);
  if (outcome.status == 0)
    return std::unexpected("transport to " + host + ": " +
                           outcome.error.value_or("no answer arrived"));
  if (oversized)
    return std::unexpected("answer from " + host + " is larger than " +
                           std::to_string(MAX_ERROR_BODY / (1024 * 1024)) + " MiB");
  if (outcome.error)
    return std::unexpected("reading the answer from " + host + ": " + *outcome.error);
  answer.status = outcome.status;
  return answer;
}

}  // namespace wire
