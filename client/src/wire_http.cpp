// The one place that includes libcurl: the handle and header-list owners,
// the transfer routine, and the debug callback that feeds the logger through
// the redaction of nimbra/redact.hpp.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nimbra/redact.hpp"
#include "orvik/logging.hpp"
#include "orvik/text.hpp"
#include "wire_transport.hpp"

namespace wire::transport {
namespace {

constexpr std::string_view LOG_CURL = "nimbra::wire::curl";
constexpr std::string_view LOG_TLS = "nimbra::wire::tls";
constexpr std::string_view LOG_HTTP = "nimbra::wire::http";
constexpr long MAX_REDIRECTS = 5;
// The proxy settings libcurl reads (the upper-case HTTP_PROXY only to be
// safe): credentials written into them are the user's secret too.
constexpr const char* PROXY_VARIABLES[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's own description of a failure: the error buffer when it says
// something, the code's generic text otherwise. It can quote what a server
// sent (a redirect's host name, a malformed header), so its controls are
// escaped.
std::string curl_error_text(CURLcode code, const char* buffer) {
  std::string text = buffer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = curl_easy_strerror(code);
  return text::escape_controls(text);
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Connection and handshake texts that come from the TLS layer.
bool is_tls_text(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  for (const std::string_view prefix :
       {"SSL", "TLS", "ALPN",
        "subject:", "start date:", "expire date:", "issuer:", "subjectAltName",
        "Server certificate", "CAfile:", "CApath:", "successfully set certificate"})
    if (text.starts_with(prefix)) return true;
  return false;
}

// Every text of the transfer that could hold a credential: the key of its
// own Authorization header and those of the proxy settings.
std::vector<std::string> transfer_secrets(const HttpRequest& request) {
  std::vector<std::string> secrets;
  for (const auto& header : request.headers)
    if (auto secret = wire::header_secret(header)) secrets.push_back(std::move(*secret));
  for (const char* name : PROXY_VARIABLES)
    if (const char* value = std::getenv(name); value != nullptr)
      for (auto& secret : wire::proxy_secrets(value)) secrets.push_back(std::move(secret));
  return secrets;
}

// The only way a text of the HTTP client reaches the logger: whatever shape
// libcurl gives a credential in this or a later version, the redaction sees
// it first.
void emit(logging::Level level, std::string_view target, std::string_view text,
          const std::vector<std::string>& secrets) {
  logging::log(level, target, wire::redact(text, secrets));
}

// Header lines at trace, one record per line.
void log_headers(std::string_view block, std::string_view direction,
                 const std::vector<std::string>& secrets) {
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    line = strip_line_end(line);
    if (line.empty()) continue;
    emit(logging::Level::Trace, LOG_HTTP, std::string(direction) + std::string(line), secrets);
  }
}

std::string byte_count(std::string_view verb, size_t size, std::string_view what) {
  return std::string(verb) + " " + std::to_string(size) + " " + std::string(what) + " bytes";
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  const auto& secrets = *static_cast<const std::vector<std::string>*>(user);
  const std::string_view bytes(data, size);
  switch (type) {
    case CURLINFO_TEXT: {
      const auto line = strip_line_end(bytes);
      emit(logging::Level::Debug, is_tls_text(line) ? LOG_TLS : LOG_CURL, line, secrets);
      break;
    }
    case CURLINFO_HEADER_OUT:
      log_headers(bytes, "> ", secrets);
      break;
    case CURLINFO_HEADER_IN:
      log_headers(bytes, "< ", secrets);
      break;
    // Bodies and TLS records show as byte counts only.
    case CURLINFO_DATA_OUT:
      emit(logging::Level::Trace, LOG_HTTP, byte_count("sent", size, "body"), secrets);
      break;
    case CURLINFO_DATA_IN:
      emit(logging::Level::Trace, LOG_HTTP, byte_count("received", size, "body"), secrets);
      break;
    case CURLINFO_SSL_DATA_OUT:
      emit(logging::Level::Trace, LOG_TLS, byte_count("sent", size, "TLS"), secrets);
      break;
    case CURLINFO_SSL_DATA_IN:
      emit(logging::Level::Trace, LOG_TLS, byte_count("received", size, "TLS"), secrets);
      break;
    default:
      break;
  }
  return 0;
}

// What one transfer knows while it runs.
struct Transfer {
  CURL* handle = nullptr;
  const BodyHandler* on_body = nullptr;
  long pending_status = 0;  // status line of the header block being read
  bool pending_location = false;
  long final_status = 0;  // the last complete answer head that is not followed
  bool stopped = false;
  std::chrono::steady_clock::time_point start;
  RequestBody* stream = nullptr;
  std::optional<FileStream> form_file;
  std::optional<std::string> body_error;
};

bool is_followed_redirect(long status, bool has_location) {
  return has_location &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line = strip_line_end(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    t.pending_status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    t.pending_location = false;
  } else if (iequals_prefix(line, "location:")) {
    t.pending_location = true;
  } else if (line.empty() && t.pending_status >= 200 &&
             !is_followed_redirect(t.pending_status, t.pending_location)) {
    t.final_status = t.pending_status;
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  long status = t.final_status;
  if (status == 0) curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (!(*t.on_body)(status, std::string_view(data, size * count))) {
    t.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// Hands libcurl's counts to the watch of the transfers, if one is still
// there (a chat's watch ends once text flows); never stops the transfer.
int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total,
                curl_off_t up_now) {
  if (stop_requested()) return 1;
  const ProgressWatch* watch = progress_watch();
  if (watch == nullptr) return 0;
  const auto& t = *static_cast<const Transfer*>(user);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - t.start;
  (*watch)(Progress{elapsed.count(), up_now, up_total, down_now, down_total, thinking_noted()});
  return 0;
}

// Hands libcurl the next bytes of a streamed body; a file that changed or
// cannot be read stops the transfer, so the server sees an incomplete body.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto got = t.stream->read(buffer, size * count);
  if (!got) {
    t.body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// A 307 or 308 sends the body again from its start.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return t.stream->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// The file part of a form, the same way.
size_t on_read_form_file(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto got = t.form_file->read(buffer, size * count);
  if (!got) {
    t.body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int on_seek_form_file(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return t.form_file->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                               : CURL_SEEKFUNC_FAIL;
}

// The form's text fields in order, then its file part, whose bytes are read
// only as they are sent. Every part has a known size, so the body goes out
// with a Content-Length.
std::expected<MimeHandle, std::string> build_form(CURL* handle, const Form& form, Transfer& t) {
  MimeHandle mime(curl_mime_init(handle));
  if (!mime) return std::unexpected(std::string("cannot build the form"));
  const auto failed = [](CURLcode code) {
    return std::unexpected(std::string("cannot build the form: ") + curl_easy_strerror(code));
  };
  for (const auto& field : *form.fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (part == nullptr) return std::unexpected(std::string("cannot build the form"));
    if (const auto c = curl_mime_name(part, field.name.c_str()); c != CURLE_OK) return failed(c);
    if (const auto c = curl_mime_data(part, field.value.data(), field.value.size()); c != CURLE_OK)
      return failed(c);
  }
  const FormFile& file = *form.file;
  t.form_file.emplace(file.file);
  curl_mimepart* part = curl_mime_addpart(mime.get());
  if (part == nullptr) return std::unexpected(std::string("cannot build the form"));
  for (const CURLcode c :
       {curl_mime_name(part, file.field.c_str()), curl_mime_filename(part, file.filename.c_str()),
        curl_mime_type(part, file.mime.c_str()),
        curl_mime_data_cb(part, static_cast<curl_off_t>(file.file.size), on_read_form_file,
                          on_seek_form_file, nullptr, &t)})
    if (c != CURLE_OK) return failed(c);
  return mime;
}

// The CA bundle the user names: SSL_CERT_FILE, else CURL_CA_BUNDLE.
std::optional<std::string> ca_bundle() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
      return std::string(value);
  return std::nullopt;
}

class Setup {
 public:
  explicit Setup(CURL* handle) : handle_(handle) {}
  template <typename T>
  Setup& opt(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }
  [[nodiscard]] CURLcode code() const { return code_; }

 private:
  CURL* handle_;
  CURLcode code_ = CURLE_OK;
};

void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

HttpOutcome perform(const HttpRequest& request, const BodyHandler& on_body) {
  global_init_once();
  HttpOutcome outcome;
  // Made before the handle: its cleanup may still write records.
  const bool listening = logging::enabled(logging::Level::Debug, LOG_CURL);
  std::vector<std::string> secrets;
  if (listening) secrets = transfer_secrets(request);
  // Declared first so that it outlives the handle that refers to it.
  MimeHandle mime;
  EasyHandle handle(curl_easy_init());
  if (!handle) {
    outcome.error = "cannot create an HTTP client";
    return outcome;
  }
  // Custom headers come first; empty ones remove what libcurl would add on
  // its own (Accept: */*, and Expect: 100-continue on larger bodies).
  HeaderList headers;
  bool has_accept = false;
  for (const auto& h : request.headers) has_accept = has_accept || iequals_prefix(h, "accept:");
  std::vector<std::string> lines = request.headers;
  if (!has_accept) lines.emplace_back("Accept:");
  lines.emplace_back("Expect:");
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) {
      outcome.error = "cannot build the request headers";
      return outcome;
    }
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer t;
  t.handle = handle.get();
  t.on_body = &on_body;
  t.stream = request.stream;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Setup s(handle.get());
  s.opt(CURLOPT_ERRORBUFFER, error_buffer)
      .opt(CURLOPT_URL, request.url.c_str())
      .opt(CURLOPT_PROTOCOLS_STR, "http,https")
      .opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      .opt(CURLOPT_FOLLOWLOCATION, 1L)
      .opt(CURLOPT_MAXREDIRS, MAX_REDIRECTS)
      .opt(CURLOPT_CONNECTTIMEOUT, request.agent.connect_timeout_s)
      .opt(CURLOPT_TIMEOUT, request.agent.timeout_s)
      .opt(CURLOPT_NOSIGNAL, 1L)
      .opt(CURLOPT_ACCEPT_ENCODING, "")
      .opt(CURLOPT_SSL_VERIFYPEER, 1L)
      .opt(CURLOPT_SSL_VERIFYHOST, 2L)
      .opt(CURLOPT_HTTPHEADER, headers.get())
      // A proxy's "200 Connection established" is not the answer's status.
      .opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .opt(CURLOPT_HEADERFUNCTION, on_header)
      .opt(CURLOPT_HEADERDATA, &t)
      .opt(CURLOPT_WRITEFUNCTION, on_write)
      .opt(CURLOPT_WRITEDATA, &t);
  if (const auto bundle = ca_bundle()) s.opt(CURLOPT_CAINFO, bundle->c_str());
  if (request.post && request.form != nullptr) {
    auto built = build_form(handle.get(), *request.form, t);
    if (!built) {
      outcome.error = built.error();
      return outcome;
    }
    mime = std::move(*built);
    s.opt(CURLOPT_MIMEPOST, mime.get());
  } else if (request.post && request.stream != nullptr)
    s.opt(CURLOPT_POST, 1L)
        .opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.stream->size()))
        .opt(CURLOPT_READFUNCTION, on_read)
        .opt(CURLOPT_READDATA, &t)
        .opt(CURLOPT_SEEKFUNCTION, on_seek)
        .opt(CURLOPT_SEEKDATA, &t);
  else if (request.post)
    s.opt(CURLOPT_POST, 1L)
        .opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
        .opt(CURLOPT_POSTFIELDS, request.body.c_str());
  // Progress is only asked for while someone watches: a terminal's status
  // line. Otherwise libcurl's progress machinery stays off.
  if (progress_watch() != nullptr)
    s.opt(CURLOPT_XFERINFOFUNCTION, on_progress)
        .opt(CURLOPT_XFERINFODATA, &t)
        .opt(CURLOPT_NOPROGRESS, 0L);
  // Build no log text at all unless someone listens.
  if (listening)
    s.opt(CURLOPT_DEBUGFUNCTION, on_debug)
        .opt(CURLOPT_DEBUGDATA, &secrets)
        .opt(CURLOPT_VERBOSE, 1L);
  if (s.code() != CURLE_OK) {
    outcome.error =
        std::string("cannot configure the HTTP client: ") + curl_easy_strerror(s.code());
    return outcome;
  }

  t.start = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(handle.get());
  outcome.status = t.final_status;
  outcome.stopped = t.stopped;
  outcome.body_error = std::move(t.body_error);
  // libcurl quotes URLs in its texts (a proxy setting it cannot parse), a
  // password written into one included: messages are redacted as records are.
  if (code != CURLE_OK && !(t.stopped && code == CURLE_WRITE_ERROR))
    outcome.error = wire::redact(curl_error_text(code, error_buffer),
                                 listening ? secrets : transfer_secrets(request));
  return outcome;
}

}  // namespace wire::transport
