// Authenticated calls of the native API and the compatible surface, and
// downloads of result URLs.
#include "nimbra/wire.hpp"

#include "orvik/text.hpp"
#include "wire_transport.hpp"

namespace wire {
namespace transport {

// Once the held bytes plus the new ones would pass MAX_ERROR_BODY, everything held is dropped and
// every later call refuses at once; the false return stops the transfer in the perform handlers
// below.
bool ErrorBody::append(std::string_view bytes) {
  if (too_large_) return false;
  // The sum cannot overflow, because bytes_ never holds more than MAX_ERROR_BODY.
  if (bytes_.size() + bytes.size() > MAX_ERROR_BODY) {
    too_large_ = true;
    bytes_.clear();
    return false;
  }
  bytes_.append(bytes);
  return true;
}

// A cut or oversized body gives empty text, so decode_error has no JSON to read and renders the
// status with an empty message.
std::string ErrorBody::text(bool read_failed) const {
  if (read_failed || too_large_) return {};
  return text::utf8_lossy(bytes_);
}

// Only bytes below 0x20 and DEL (0x7f) are refused; bytes of 0x80 and above pass, so a UTF-8 key
// still goes out unchanged.
std::expected<std::string, std::string> authorization(const Host& host, std::string_view key,
                                                      std::string_view source) {
  // A line break in the key would split the header and let the rest pass
  // as headers of its own.
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return std::unexpected("transport to " + std::string(host.name) + ": the key from " +
                             std::string(source) +
                             " contains a control character and cannot be sent");
  }
  return "Authorization: Bearer " + std::string(key);
}

// Status 0 means no answer head was completed. Statuses from 100 to 399 count as no failure here,
// and the caller goes on to judge the body.
std::optional<std::string> failed_exchange(const Host& host, std::string_view source,
                                           const HttpOutcome& outcome,
                                           const ErrorBody& error_body) {
  // A completed head of 400 or more is handled below; this case covers connection failures and
  // answers that were cut off before the head ended.
  if (outcome.status == 0)
    return "transport to " + std::string(host.name) + ": " +
           outcome.error.value_or("no answer arrived");
  if (outcome.status >= 400)
    return decode_error(host, source, static_cast<std::uint16_t>(outcome.status),
                        error_body.text(outcome.error.has_value()));
  return std::nullopt;
}

// Only the depth and value-count limits get a message of their own; a syntax fault returns
// nothing, so the caller quotes the reader's reason instead.
std::optional<std::string> past_limit(std::string_view subject,
                                      const bounded_json::Failure& failure) {
  switch (failure.fault) {
    case bounded_json::Fault::Depth:
      return std::string(subject) + " is nested deeper than " +
             std::to_string(bounded_json::MAX_DEPTH) + " levels";
    case bounded_json::Fault::Values:
      return std::string(subject) + " holds more than " + std::to_string(bounded_json::MAX_VALUES) +
             " JSON values";
    case bounded_json::Fault::Syntax:
      break;
  }
  return std::nullopt;
}

// The checks run in this order: request-body failure, then transport or HTTP failure, then the
// size limit, then a read error on a good answer, then parsing. A handler stop leaves no transport
// error behind, so the oversized flag must report it.
std::expected<Json, std::string> json_call(const Host& host, std::string_view source,
                                           const HttpRequest& request) {
  std::string body;
  ErrorBody error_body;
  bool oversized = false;
  const auto outcome = perform(request, [&](long status, std::string_view bytes) {
    // Error answers go to their own, smaller buffer; once it refuses, text() gives nothing and the
    // status alone is reported.
    if (status >= 400) return error_body.append(bytes);
    // Stopped at once: an endless or inflating answer never costs more.
    if (bytes.size() > MAX_ANSWER - body.size()) {
      oversized = true;
      return false;
    }
    body.append(bytes);
    return true;
  });
  if (outcome.body_error) return std::unexpected(*outcome.body_error);
  if (auto failed = failed_exchange(host, source, outcome, error_body))
    return std::unexpected(std::move(*failed));
  const std::string subject = "answer from " + std::string(host.name);
  if (oversized) return std::unexpected(too_large(subject));
  // A transport error after a good head means the body was cut, so it is reported as unreadable
  // JSON.
  if (outcome.error) return std::unexpected(subject + " was not JSON: " + *outcome.error);
  auto parsed = bounded_json::parse<Json>(body);
  if (parsed) return std::move(*parsed);
  if (auto limit = past_limit(subject, parsed.error())) return std::unexpected(std::move(*limit));
  // The reader quotes the bytes it stopped at, which need not be UTF-8 and
  // may hold controls.
  return std::unexpected(subject + " was not JSON: Failed to read JSON: " +
                         text::escape_controls(text::utf8_lossy(parsed.error().reason)));
}

}  // namespace transport

namespace {

// A null body makes a GET. In that case the async and resolve headers and the files are never
// used, and every caller that passes null also passes empty files and headers.
std::expected<Json, std::string> authenticated(const Host& host, std::string_view key,
                                               std::string_view source, std::string url,
                                               const Json* body, InlineFiles files,
                                               PostHeaders extra, long timeout_s) {
  auto auth = transport::authorization(host, key, source);
  if (!auth) return std::unexpected(auth.error());
  transport::HttpRequest request;
  request.url = std::move(url);
  request.agent = http_agent(timeout_s);
  request.headers.push_back(std::move(*auth));
  // Lives in this frame because request.stream points into it, and json_call finishes before the
  // return.
  std::optional<RequestBody> stream;
  if (body != nullptr) {
    request.post = true;
    request.headers.emplace_back("Content-Type: application/json");
    // Both extra headers are sent only on posts, and only when the caller's PostHeaders ask for
    // them.
    if (extra.async) request.headers.emplace_back("X-DashScope-Async: enable");
    if (extra.resolve_oss) request.headers.emplace_back("X-DashScope-OssResourceResolve: enable");
    // Streamed, so that no inlined file is ever held whole.
    auto built = RequestBody::build(*body, std::move(files));
    if (!built) return std::unexpected(built.error());
    stream.emplace(std::move(*built));
    request.stream = &*stream;
  }
  return transport::json_call(host, source, request);
}

}  // namespace

// The path is appended as given: base_url B and path "/tasks/7" give B + "/api/v1/tasks/7". Any
// leading slash must come from the caller.
std::string native_url(const Host& host, std::string_view path) {
  return std::string(host.base_url) + "/api/v1" + std::string(path);
}

// Shared by json_call's size limit, so the message names MAX_ANSWER_MIB rather than the byte
// count.
std::string too_large(std::string_view subject) {
  return std::string(subject) + " is larger than " + std::to_string(MAX_ANSWER_MIB) + " MiB";
}

// The connect timeout is fixed for every request; only the total timeout varies per call.
Agent http_agent(long timeout_s) { return Agent{CONNECT_TIMEOUT_S, timeout_s}; }

std::expected<Json, std::string> get(const Host& host, std::string_view key,
                                     std::string_view source, std::string_view path,
                                     long timeout_s) {
  return authenticated(host, key, source, native_url(host, path), nullptr, {}, {}, timeout_s);
}

// The URL is used whole rather than joined to the native base. The host still supplies the name in
// error messages and the key-scope note.
std::expected<Json, std::string> get_absolute(const Host& host, std::string_view key,
                                              std::string_view source, std::string_view url,
                                              long timeout_s) {
  return authenticated(host, key, source, std::string(url), nullptr, {}, {}, timeout_s);
}

std::expected<Json, std::string> post_absolute(const Host& host, std::string_view key,
                                               std::string_view source, std::string_view url,
                                               const Json& body, long timeout_s) {
  return authenticated(host, key, source, std::string(url), &body, {}, {}, timeout_s);
}

// Only async is taken from the caller here; resolve_oss stays off.
std::expected<Json, std::string> post(const Host& host, std::string_view key,
                                      std::string_view source, std::string_view path,
                                      const Json& body, bool async, long timeout_s) {
  return authenticated(host, key, source, native_url(host, path), &body, {}, {.async = async},
                       timeout_s);
}

std::expected<Json, std::string> post(const Host& host, std::string_view key,
                                      std::string_view source, std::string_view path,
                                      const Json& body, InlineFiles files, bool async,
                                      long timeout_s) {
  return authenticated(host, key, source, native_url(host, path), &body, std::move(files),
                       {.async = async}, timeout_s);
}

std::expected<Json, std::string> post_url(const Host& host, std::string_view key,
                                          std::string_view source, std::string_view url,
                                          const Json& body, InlineFiles files, PostHeaders headers,
                                          long timeout_s) {
  // The only call in this file that hands the caller's whole PostHeaders through, and so the only
  // one here that can turn on resource resolution.
  return authenticated(host, key, source, std::string(url), &body, std::move(files), headers,
                       timeout_s);
}

// Sends no key, and the body of an error answer is never read. The handler's false return ends the
// transfer, and the completed head still yields the HTTP status message.
std::expected<void, std::string> download(std::string_view url, long timeout_s,
                                          const ByteSink& sink) {
  transport::HttpRequest request;
  request.url = std::string(url);
  request.agent = http_agent(timeout_s);
  bool received = false;
  bool sink_stopped = false;
  const auto outcome = transport::perform(request, [&](long status, std::string_view bytes) {
    if (status >= 400) return false;  // the body of an error answer is not read
    // Empty chunks neither reach the sink nor count as received, so an answer of zero bytes still
    // fails below as empty.
    if (bytes.empty()) return true;
    received = true;
    if (!sink(bytes)) {
      sink_stopped = true;
      return false;
    }
    return true;
  });
  // The order matters: a sink that stops leaves no transport error, because the stop is not
  // reported as one, so sink_stopped is what reports it.
  if (outcome.status == 0)
    return std::unexpected("transport fetching result URL: " +
                           outcome.error.value_or("no answer arrived"));
  if (outcome.status >= 400)
    return std::unexpected("HTTP " + std::to_string(outcome.status) + " fetching result URL");
  if (outcome.error) return std::unexpected("reading result body: " + *outcome.error);
  if (sink_stopped)
    return std::unexpected(std::string("reading result body: the receiver stopped"));
  if (!received) return std::unexpected(std::string("result body was empty"));
  return {};
}

// Unlike download, error bodies are kept and decoded into the service's message. A good answer
// with no bytes succeeds here.
std::expected<void, std::string> download_with_key(const Host& host, std::string_view key,
                                                   std::string_view source, std::string_view url,
                                                   long timeout_s, const ByteSink& sink) {
  auto auth = transport::authorization(host, key, source);
  if (!auth) return std::unexpected(auth.error());
  transport::HttpRequest request;
  request.url = std::string(url);
  request.agent = http_agent(timeout_s);
  request.headers.push_back(std::move(*auth));
  transport::ErrorBody error_body;
  bool sink_stopped = false;
  const auto outcome = transport::perform(request, [&](long status, std::string_view bytes) {
    // A full error buffer stops the transfer, and the status is then reported without its body.
    if (status >= 400) return error_body.append(bytes);
    if (bytes.empty() || sink(bytes)) return true;
    sink_stopped = true;
    return false;
  });
  if (outcome.body_error) return std::unexpected(*outcome.body_error);
  if (auto failed = transport::failed_exchange(host, source, outcome, error_body))
    return std::unexpected(std::move(*failed));
  const std::string subject = "reading the file from " + std::string(host.name);
  // Checked before the transport error, since a stop by the sink leaves that error empty.
  if (sink_stopped) return std::unexpected(subject + ": the receiver stopped");
  if (outcome.error) return std::unexpected(subject + ": " + *outcome.error);
  return {};
}

}  // namespace wire
