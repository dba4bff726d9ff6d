// The one place that talks HTTPS to DashScope. Every call builds its own
// client (10 s connect timeout, the caller's overall deadline), makes one
// request, and returns the answer or a finished message text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbra/request_body.hpp"
#include "nimbra/resolve.hpp"

namespace wire {

using Json = nlohmann::ordered_json;
using resolve::Host;

inline constexpr long CONNECT_TIMEOUT_S = 10;
inline constexpr std::size_t MAX_ERROR_BODY = 10 * 1024 * 1024;
// What is held in memory of one answer, counted on the decoded bytes (a
// small gzip answer can inflate to gigabytes): a JSON answer, one line of
// an event stream, and the text `chat --json` collects. Real answers are a
// few kilobytes to a few megabytes.
inline constexpr std::size_t MAX_ANSWER_MIB = 64;
inline constexpr std::size_t MAX_ANSWER = MAX_ANSWER_MIB * 1024 * 1024;
inline constexpr std::size_t MAX_STREAM_LINE = MAX_ANSWER;
inline constexpr std::size_t MAX_COLLECTED_TEXT = MAX_ANSWER;

// The client settings of one call: the 10-second connect timeout and the
// caller's overall deadline for the whole exchange (connect, send, and
// reading the answer, a whole stream included).
struct Agent {
  long connect_timeout_s = CONNECT_TIMEOUT_S;
  long timeout_s = 0;
};

// The settings every call uses, for this overall deadline.
[[nodiscard]] Agent http_agent(long timeout_s);

// One decoded error answer of the service.
struct WireError {
  std::uint16_t status;
  std::string code;  // may be empty
  std::string message;
  std::optional<std::string> request_id;
};

// GET base_url + "/api/v1" + path, parsed as JSON.
[[nodiscard]] std::expected<Json, std::string> get(const Host& host, std::string_view key,
                                                   std::string_view source, std::string_view path,
                                                   long timeout_s);
// The same with a complete URL.
[[nodiscard]] std::expected<Json, std::string> get_absolute(const Host& host, std::string_view key,
                                                            std::string_view source,
                                                            std::string_view url, long timeout_s);
// POST a compact JSON body to a complete URL (of the compatible surface).
[[nodiscard]] std::expected<Json, std::string> post_absolute(const Host& host, std::string_view key,
                                                             std::string_view source,
                                                             std::string_view url, const Json& body,
                                                             long timeout_s);
// POST base_url + "/api/v1" + path with a compact JSON body; `async` adds
// X-DashScope-Async: enable.
[[nodiscard]] std::expected<Json, std::string> post(const Host& host, std::string_view key,
                                                    std::string_view source, std::string_view path,
                                                    const Json& body, bool async, long timeout_s);
// The same with local files: each one's data URL goes where `body` holds its
// place-holder (InlineFiles::add), read and encoded while the body is sent.
// A file that changed since its check fails the call with "{path} changed
// while it was being sent".
[[nodiscard]] std::expected<Json, std::string> post(const Host& host, std::string_view key,
                                                    std::string_view source, std::string_view path,
                                                    const Json& body, InlineFiles files, bool async,
                                                    long timeout_s);

// The headers a POST may add to its JSON body.
struct PostHeaders {
  bool async = false;  // X-DashScope-Async: enable
  // X-DashScope-OssResourceResolve: enable, so that the service reads the
  // body's oss:// URLs from the account's temporary storage.
  bool resolve_oss = false;
};

// base_url + "/api/v1" + path.
[[nodiscard]] std::string native_url(const Host& host, std::string_view path);

// POST a body with local files (as the post above) to a complete URL of
// the host: the native API or the compatible surface.
[[nodiscard]] std::expected<Json, std::string> post_url(const Host& host, std::string_view key,
                                                        std::string_view source,
                                                        std::string_view url, const Json& body,
                                                        InlineFiles files, PostHeaders headers,
                                                        long timeout_s);

// --- Multipart forms ----------------------------------------------------

// One text field of a multipart/form-data body.
struct FormField {
  std::string name;
  std::string value;
};

// The file part of a form, always sent after every field, streamed from its
// open descriptor: exactly `file.size` bytes, read as the transfer asks for
// them, so memory stays flat whatever the size. A file that changes while
// it is sent fails the call with "{path} changed while it was being sent".
struct FormFile {
  std::string field = "file";
  std::string filename;  // the file name the form gives it
  std::string mime = "application/octet-stream";
  InlineFile file;  // its `mime` is not used here
};

// POST the form with the key to a complete URL of a DashScope host (for
// example compatible_v1(host) + "/files"); the answer as JSON, with the
// error rules of every authenticated call.
[[nodiscard]] std::expected<Json, std::string> post_form(const Host& host, std::string_view key,
                                                         std::string_view source,
                                                         std::string_view url,
                                                         const std::vector<FormField>& fields,
                                                         FormFile file, long timeout_s);

// What a form post without credentials got back: any status, and the body
// (at most MAX_ERROR_BODY bytes).
struct FormAnswer {
  long status = 0;
  std::string body;
};

// POST the form to a complete URL of another host, without any credential
// (the temporary storage's upload host). Fails only when no answer arrived
// ("transport to {host of the URL}: …"), when the file changed or could not
// be read, or when the body is past MAX_ERROR_BODY ("answer from {host of
// the URL} is larger than 10 MiB").
[[nodiscard]] std::expected<FormAnswer, std::string> post_form_anonymous(
    std::string_view url, const std::vector<FormField>& fields, FormFile file, long timeout_s);

// Receives a downloaded body piece by piece; returns false to stop the
// transfer (the sink then knows why, and the download reports an error).
using ByteSink = std::function<bool(std::string_view bytes)>;

// GET a result URL without credentials, handing the body to `sink` as it
// arrives. "result body was empty" when nothing arrived.
[[nodiscard]] std::expected<void, std::string> download(std::string_view url, long timeout_s,
                                                        const ByteSink& sink);

// GET a complete URL of a host with the key (a stored file's content),
// handing the body to `sink` as it arrives: the transport and error-answer
// rules of the authenticated calls; an empty body is no error. Result URLs
// never go here: they are fetched without credentials.
[[nodiscard]] std::expected<void, std::string> download_with_key(
    const Host& host, std::string_view key, std::string_view source, std::string_view url,
    long timeout_s, const ByteSink& sink);

[[nodiscard]] std::string decode_error(const Host& host, std::string_view source,
                                       std::uint16_t status, std::string_view body);
[[nodiscard]] std::string render(const WireError& error, const Host& host, std::string_view source);
// Up to the first line feed (one trailing CR dropped), cut to 300 characters.
[[nodiscard]] std::string first_line(std::string_view text);

// --- Streamed chat -----------------------------------------------------

struct SseChunk {
  std::string content;
  std::string reasoning;  // the first choice's "reasoning_content" delta
  std::optional<std::string> finish_reason;
  std::optional<Json> usage;
  std::optional<std::string> error;
  bool done = false;
};

struct StreamDone {
  std::optional<Json> usage;
  std::optional<std::string> finish_reason;
};

// Receives one text delta; returns false to stop the stream (chat_stream
// then fails with "reading stream from {host}: the receiver stopped").
using TextSink = std::function<bool(std::string_view text)>;

// "{subject} is larger than 64 MiB", {subject} naming what passed the size
// limit ("answer from intl").
[[nodiscard]] std::string too_large(std::string_view subject);

// One "data:" line (already trimmed) of the event stream, or nothing: a
// line that is not a data line, or whose payload does not parse, nesting,
// values or size past the limits included.
[[nodiscard]] std::optional<SseChunk> parse_sse_data(std::string_view line);

[[nodiscard]] std::expected<Json, std::string> chat_post(const Host& host, std::string_view key,
                                                         std::string_view source, const Json& body,
                                                         long timeout_s);
[[nodiscard]] std::expected<StreamDone, std::string> chat_stream(const Host& host,
                                                                 std::string_view key,
                                                                 std::string_view source,
                                                                 const Json& body, long timeout_s,
                                                                 const TextSink& sink);

// What a chat request carries beyond its JSON document, and who receives
// the reasoning of a thinking model.
struct ChatExtras {
  // Local files whose data URLs go where the body holds their place-holders
  // (InlineFiles::add), encoded while the body is sent.
  InlineFiles files;
  // Receives each non-empty "reasoning_content" delta, when set.
  TextSink reasoning;
  // X-DashScope-OssResourceResolve: enable, for a body with oss:// URLs.
  bool resolve_oss = false;
};

[[nodiscard]] std::expected<Json, std::string> chat_post(const Host& host, std::string_view key,
                                                         std::string_view source, const Json& body,
                                                         ChatExtras extras, long timeout_s);
[[nodiscard]] std::expected<StreamDone, std::string> chat_stream(
    const Host& host, std::string_view key, std::string_view source, const Json& body,
    ChatExtras extras, long timeout_s, const TextSink& sink);

// --- Progress of transfers ---------------------------------------------

// What the HTTP client knows about the running transfer. Totals are 0 while
// unknown.
struct Progress {
  double seconds = 0;  // since the transfer began
  std::int64_t sent = 0;
  std::int64_t send_total = 0;
  std::int64_t received = 0;
  std::int64_t receive_total = 0;
  bool thinking = false;  // a streamed chat has had reasoning deltas and no text yet
};

using ProgressWatch = std::function<void(const Progress& progress)>;

// While it lives, every transfer reports to `watch`, at least once a second
// and whenever bytes move. Without one, transfers report nothing and cost
// nothing extra. A newer watch hides an older one until it ends.
class WatchTransfers {
 public:
  explicit WatchTransfers(ProgressWatch watch);
  ~WatchTransfers();
  WatchTransfers(const WatchTransfers&) = delete;
  WatchTransfers& operator=(const WatchTransfers&) = delete;

  // Ends the watch early; the transfer runs on unobserved.
  void stop();

 private:
  ProgressWatch watch_;
  const ProgressWatch* hidden_ = nullptr;
  bool stopped_ = false;
};

// Stopping a transfer from a signal handler (the interactive chat's
// Ctrl-C). While a watch is on, a transfer in progress is abandoned at its
// next progress report (libcurl makes one at least once a second) and fails
// with libcurl's "aborted by callback". Async-signal-safe.
void request_stop();
// Clears the request, before the next transfer.
void clear_stop();
[[nodiscard]] bool stop_requested();

}  // namespace wire
