#include "storage.hpp"

#include <cstdio>
#include <utility>

#include "input_media.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "progress.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

constexpr long POLICY_TIMEOUT_S = 30;
constexpr long UPLOAD_BASE_S = 10;
constexpr std::uint64_t UPLOAD_BYTES_PER_S = 64 * 1024;
// Bytes per MiB, used both for the size-limit check and by mib_text.
constexpr std::uint64_t MIB = 1024 * 1024;

bool is_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Allows only letters, digits and the punctuation a host and port can need, including brackets for
// an IPv6 literal; any '/', '?', '@' or '#' after the scheme makes acceptable_upload_host refuse
// the URL.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
}

// The text between <{tag}> and </{tag}>, or empty.
std::string_view xml_element(std::string_view body, std::string_view tag) {
  // Matches only the bare tag with no attributes, taking the first opening tag and the first
  // closing tag after it: tag "Code" in "<Code>A</Code>" gives "A", and a missing closing tag
  // gives empty.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto begin = body.find(open);
  if (begin == std::string_view::npos) return {};
  const auto from = begin + open.size();
  const auto end = body.find(close, from);
  if (end == std::string_view::npos) return {};
  return body.substr(from, end - from);
}

std::string mib_text(std::uint64_t bytes) {
  char text[32];
  // Rounds to one decimal: 15728640 bytes gives "15.0" and 1572864 gives "1.5"; the largest uint64
  // value, 2^44 MiB, prints in 16 characters, within the buffer.
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / static_cast<double>(MIB));
  return text;
}

}  // namespace

// Every string member and an integer max_file_size_mb must be present; the loop stops at the first
// missing string, and the partly filled policy is dropped in favour of the error, which quotes the
// whole answer with controls escaped.
std::expected<StoragePolicy, std::string> read_policy(const Json& answer) {
  StoragePolicy policy;
  const std::pair<const char*, std::string*> members[] = {
      {"/data/policy", &policy.policy},
      {"/data/signature", &policy.signature},
      {"/data/upload_dir", &policy.upload_dir},
      {"/data/upload_host", &policy.upload_host},
      {"/data/oss_access_key_id", &policy.oss_access_key_id},
      {"/data/x_oss_object_acl", &policy.object_acl},
      {"/data/x_oss_forbid_overwrite", &policy.forbid_overwrite},
  };
  // A limit given as a float such as 10.0, or as a string, counts as missing.
  const Json* limit = json_pointer::at(answer, "/data/max_file_size_mb");
  bool complete = limit != nullptr && limit->is_number_integer();
  for (const auto& [pointer, field] : members) {
    const std::string* value = json_pointer::string_at(answer, pointer);
    if (value == nullptr) {
      complete = false;
      break;
    }
    *field = *value;
  }
  if (!complete)
    return std::unexpected("no upload policy in answer: " +
                           text::escape_controls(compact_json(answer)));
  // Reached only when complete is true, so limit is non-null here.
  policy.max_file_size_mb = limit->get<std::int64_t>();
  return policy;
}

bool acceptable_upload_host(std::string_view url) {
  const bool secure = url.starts_with("https://");
  if (!secure && !url.starts_with("http://")) return false;
  std::string_view authority = url.substr(secure ? 8 : 7);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.empty()) return false;
  for (const char c : authority)
    if (!is_host_char(c)) return false;
  // Any https authority whose characters pass is accepted; the host name itself is checked only
  // for plain http.
  if (secure) return true;
  // The port is cut at the last ':' unless the text ends in ']': "localhost:8080" gives
  // "localhost", "[::1]:8080" gives "[::1]", and "[::1]" stays whole, so colons inside the
  // brackets are never taken for a port.
  const auto colon = authority.rfind(':');
  const std::string_view name = colon == std::string_view::npos || authority.ends_with(']')
                                    ? authority
                                    : authority.substr(0, colon);
  return is_loopback(name);
}

std::string storage_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path ending in '/' gives an empty name and so "upload"; "dir/my photo.png" gives
  // "my_photo.png", and each byte of a multi-byte UTF-8 character becomes its own '_'.
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  // Keeps the object key's last component from being "." or ".."; a name such as "..." is left as
  // is.
  if (name.empty() || name == "." || name == "..") name = "upload";
  return name;
}

std::vector<wire::FormField> upload_fields(const StoragePolicy& policy,
                                           const std::string& object_key) {
  // The list's order is the form's field order; the file part is added after these by the form
  // post.
  return {
      {"OSSAccessKeyId", policy.oss_access_key_id},
      {"Signature", policy.signature},
      {"policy", policy.policy},
      {"x-oss-object-acl", policy.object_acl},
      {"x-oss-forbid-overwrite", policy.forbid_overwrite},
      {"key", object_key},
      {"success_action_status", "200"},
  };
}

std::string upload_refusal(long status, std::string_view body) {
  std::string text = "HTTP " + std::to_string(status);
  // If either tag is found the bracketed form is used: status 403 with only "<Code>X</Code>" gives
  // "HTTP 403 — [X] ". With neither tag, the body's first line is used, or just "HTTP 403" when
  // that line is empty.
  const std::string_view code = xml_element(body, "Code");
  const std::string_view message = xml_element(body, "Message");
  if (!code.empty() || !message.empty())
    return text + " — [" + text::escape_controls(wire::first_line(text::utf8_lossy(code))) + "] " +
           text::escape_controls(wire::first_line(text::utf8_lossy(message)));
  const std::string line = wire::first_line(text::utf8_lossy(body));
  if (line.empty()) return text;
  return text + " — " + text::escape_controls(line);
}

long upload_timeout_s(std::uint64_t size) {
  // Integer division: a 1 MiB file gets 10 + 1048576 / 65536 = 26 seconds, and any file under 64
  // KiB gets 10.
  return UPLOAD_BASE_S + static_cast<long>(size / UPLOAD_BYTES_PER_S);
}

std::expected<std::string, CommandError> upload_to_storage(const resolve::Host& host,
                                                           std::string_view key,
                                                           std::string_view source,
                                                           std::string_view model,
                                                           wire::InlineFile file) {
  // No file data leaves the machine until the policy has been read, its host accepted and the size
  // found within its limit.
  const auto answer = wire::get(
      host, key, source, "/uploads?action=getPolicy&model=" + std::string(model), POLICY_TIMEOUT_S);
  if (!answer) return std::unexpected(runtime_failure(answer.error()));
  const auto policy = read_policy(*answer);
  if (!policy) return std::unexpected(runtime_failure(policy.error()));
  if (!acceptable_upload_host(policy->upload_host))
    return std::unexpected(runtime_failure("the storage's upload host " +
                                           text::quoted_literal(policy->upload_host) +
                                           " is not https — " + file.path + " was not sent"));
  // A negative limit refuses every file; a limit of 100 allows up to 100 * 1048576 = 104857600
  // bytes.
  if (policy->max_file_size_mb < 0 ||
      file.size > static_cast<std::uint64_t>(policy->max_file_size_mb) * MIB)
    return std::unexpected(runtime_failure(file.path + " is " + mib_text(file.size) +
                                           " MiB, over the storage's limit of " +
                                           std::to_string(policy->max_file_size_mb) + " MB"));

  const std::string object_key = policy->upload_dir + "/" + storage_file_name(file.path);
  std::string url = policy->upload_host;
  if (!url.ends_with('/')) url += '/';
  // The path, name, MIME type and timeout are all taken before file is moved into the form, since
  // the messages below still need the path.
  const std::string path = file.path;
  const long timeout_s = upload_timeout_s(file.size);
  wire::FormFile form;
  form.filename = storage_file_name(file.path);
  form.mime = file.mime.empty() ? "application/octet-stream" : file.mime;
  form.file = std::move(file);
  // The transfer line shows progress while the post runs; stop() ends it before any result or
  // error is returned.
  TransferLine line(request_line(model, timeout_s));
  const auto sent = wire::post_form_anonymous(url, upload_fields(*policy, object_key),
                                              std::move(form), timeout_s);
  line.stop();
  if (!sent)
    return std::unexpected(
        runtime_failure("uploading " + path + " to the temporary storage failed: " + sent.error()));
  // Any other status, including other 2xx codes, is treated as a refusal and explained from the
  // body.
  if (sent->status != 200 && sent->status != 204)
    return std::unexpected(runtime_failure(
        "uploading " + path +
        " to the temporary storage failed: " + upload_refusal(sent->status, sent->body)));
  // The URL is built from the object key sent, not read from the upload host's answer.
  return "oss://" + object_key;
}

namespace {

// Begins with a NUL, which no text from the command line can hold, and
// differs from the inline files' place-holders in its second byte.
std::string pending_mark(std::size_t index) {
  // The length 5 is passed explicitly so the leading NUL is kept; index 3 gives NUL followed by
  // "oss:3".
  return std::string("\0oss:", 5) + std::to_string(index);
}

// Replaces the string `mark` wherever it stands in `value`.
bool replace_mark(Json& value, const std::string& mark, const std::string& url) {
  // Compares whole strings, so the mark for index 1 never matches the one for 10; the walk is
  // depth-first and stops at the first replacement, leaving any later copy of the same mark
  // untouched.
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() != mark) return false;
    value = url;
    return true;
  }
  if (value.is_structured())
    for (Json& item : value)
      if (replace_mark(item, mark, url)) return true;
  return false;
}

}  // namespace

std::expected<std::string, CommandError> LocalMedia::picture(const std::string& path) {
  auto file = open_picture(path);
  if (!file) return std::unexpected(file.error());
  // A picture exactly at INPUT_CAP is still inlined; open_picture's errors pass through unchanged.
  if (file->size <= INPUT_CAP) return files_.add(std::move(*file));
  return defer(std::move(*file));
}

std::string LocalMedia::defer(wire::InlineFile file) {
  pending_.push_back(std::move(file));
  // The mark's index is the file's position in pending_, which upload() uses to rebuild the same
  // mark.
  return pending_mark(pending_.size() - 1);
}

std::expected<void, CommandError> LocalMedia::upload(const resolve::Credential& credential,
                                                     Json& body) {
  // Files go one at a time in the order they were deferred; the first failure returns at once,
  // before pending_ is cleared.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // Copied because pending_[i] is moved into the upload on the next line.
    std::string path = pending_[i].path;
    auto stored = upload_to_storage(*credential.host, credential.key, credential.source, model_,
                                    std::move(pending_[i]));
    if (!stored) return std::unexpected(stored.error());
    // The result is not checked: if the mark is not in body, body is unchanged but the path is
    // still listed as uploaded.
    replace_mark(body, pending_mark(i), *stored);
    uploaded_.push_back(std::move(path));
  }
  pending_.clear();
  return {};
}

}  // namespace nimbra
