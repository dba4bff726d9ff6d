// The wire's one HTTP transfer routine and the request runners built on it.
// Private to the client library; libcurl stays inside wire_http.cpp.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbra/wire.hpp"
#include "orvik/bounded_json.hpp"

namespace wire::transport {

// Reads the file part of a form: exactly the checked size, from the open
// descriptor at the asked offset. Reading its last byte checks that the
// file did not grow; a file that shrank or grew fails every later read with
// "{path} changed while it was being sent".
class FileStream {
 public:
  explicit FileStream(const InlineFile& file) : file_(file) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read(char* out, std::size_t capacity);
  // Goes back to `offset` (a redirect sends the body again); false past the end.
  bool seek(std::uint64_t offset);

 private:
  const InlineFile& file_;
  std::uint64_t at_ = 0;
  std::string failure_;
};

// A multipart form: its text fields in order, then the file part.
struct Form {
  const std::vector<FormField>* fields = nullptr;
  const FormFile* file = nullptr;
};

struct HttpRequest {
  bool post = false;
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::string body;                  // sent only for POST
  RequestBody* stream = nullptr;     // for POST: sent instead of `body`, read as it goes
  const Form* form = nullptr;        // for POST: a multipart form instead of either
  Agent agent;
};

// Receives the body as it arrives, with the final status of the answer;
// returns false to stop the transfer.
using BodyHandler = std::function<bool(long status, std::string_view bytes)>;

struct HttpOutcome {
  long status = 0;                        // final status; 0 when none arrived
  bool stopped = false;                   // the handler returned false
  std::optional<std::string> error;       // the client's description of a failure
  std::optional<std::string> body_error;  // the streamed body's, when it stopped the transfer
};

// Makes one request with its own client: http and https only, peer and host
// verification on (SSL_CERT_FILE or CURL_CA_BUNDLE name the CA bundle when
// set), transparent gzip, a few redirects, no User-Agent, and no headers but
// the given ones and those the exchange needs. A stop by the handler is not
// an error.
[[nodiscard]] HttpOutcome perform(const HttpRequest& request, const BodyHandler& on_body);

// "Authorization: Bearer {key}", or an error naming the source when the key
// holds a character a header cannot carry.
[[nodiscard]] std::expected<std::string, std::string> authorization(const Host& host,
                                                                    std::string_view key,
                                                                    std::string_view source);

// One authenticated exchange whose answer is a JSON value: the transport
// failure, error-answer and not-JSON rules shared by get, post and chat_post.
[[nodiscard]] std::expected<Json, std::string> json_call(const Host& host, std::string_view source,
                                                         const HttpRequest& request);

// The message of a value past a limit of the bounded reader, {subject}
// naming it ("answer from intl"); nothing for a syntax fault.
[[nodiscard]] std::optional<std::string> past_limit(std::string_view subject,
                                                    const bounded_json::Failure& failure);

// text::trim, quick for the usual line with plain ASCII ends.
[[nodiscard]] std::string_view trim_line(std::string_view s);

// The error-answer body reader: at most MAX_ERROR_BODY bytes; an oversized
// body counts as unreadable.
class ErrorBody {
 public:
  // Appends; false when the body has grown past the limit.
  bool append(std::string_view bytes);
  // The text to decode: lossy UTF-8, or empty when the body was unreadable.
  [[nodiscard]] std::string text(bool read_failed) const;

 private:
  std::string bytes_;
  bool too_large_ = false;
};

// The message of an exchange that got no answer or an error answer (the
// transport and error-answer rules every authenticated call shares), or
// nothing when a status below 400 arrived.
[[nodiscard]] std::optional<std::string> failed_exchange(const Host& host, std::string_view source,
                                                         const HttpOutcome& outcome,
                                                         const ErrorBody& error_body);

// The watch of the running transfers, or null when nobody watches.
[[nodiscard]] const ProgressWatch* progress_watch();
// A streamed chat had a reasoning delta before any text.
void note_thinking();
// Whether note_thinking was called since the current watch began.
[[nodiscard]] bool thinking_noted();
// An event-stream line (trimmed) whose first choice carries a non-empty
// "reasoning_content" delta.
[[nodiscard]] bool has_reasoning_delta(std::string_view line);

}  // namespace wire::transport
