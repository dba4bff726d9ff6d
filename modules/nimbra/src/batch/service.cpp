/*
 * Thin wrappers over the wire calls for the batch and file endpoints. Each builds its URL from the
 * host's compatible v1 base plus a path, and passes the credential's host, key and source through.
 * Most calls use the fixed CALL_TIMEOUT_S. Uploads and downloads take a deadline scaled by size,
 * which download_timeout_s works out from an extra metadata request.
 */
#include "batch/service.hpp"

#include <algorithm>

#include "batch/input.hpp"
#include "orvik/json_pointer.hpp"

namespace nimbra::batch_lane {

namespace {

// Plain concatenation, so every path passed in starts with '/'.
std::string url_of(const resolve::Credential& credential, std::string_view path) {
  return resolve::compatible_v1(*credential.host) + std::string(path);
}

}  // namespace

long transfer_timeout_s(std::uint64_t bytes) {
  constexpr std::uint64_t BYTES_PER_SECOND = 256 * 1024;
  // Integer division, so each full 256 KiB adds a second and a remainder adds nothing. E.g. 10 MiB
  // (10,485,760 bytes) gives 60 + 40 = 100 s, and anything under 256 KiB gives 60 s.
  return CALL_TIMEOUT_S + static_cast<long>(bytes / BYTES_PER_SECOND);
}

Answer upload_file(const resolve::Credential& credential, wire::InlineFile file,
                   std::string_view filename, long timeout_s) {
  wire::FormFile part;
  part.filename = filename;
  part.mime = "application/jsonl";
  part.file = std::move(file);
  return wire::post_form(*credential.host, credential.key, credential.source,
                         url_of(credential, "/files"), {{"purpose", "batch"}}, std::move(part),
                         timeout_s);
}

Answer create_batch(const resolve::Credential& credential, std::string_view input_file_id,
                    std::string_view endpoint, std::string_view window,
                    const std::optional<std::string>& name) {
  Json body = Json::object();
  body["input_file_id"] = input_file_id;
  body["endpoint"] = endpoint;
  body["completion_window"] = window;
  // The metadata object is sent only when a name was given, so an unnamed batch carries no
  // metadata key.
  if (name) body["metadata"] = {{"ds_name", *name}};
  return wire::post_absolute(*credential.host, credential.key, credential.source,
                             url_of(credential, "/batches"), body, CALL_TIMEOUT_S);
}

Answer get_batch(const resolve::Credential& credential, std::string_view id) {
  return wire::get_absolute(*credential.host, credential.key, credential.source,
                            url_of(credential, "/batches/" + std::string(id)), CALL_TIMEOUT_S);
}

Answer list_batches(const resolve::Credential& credential, std::size_t limit,
                    const std::optional<std::string>& after) {
  std::string path = "/batches?limit=" + std::to_string(limit);
  // The cursor follows the limit as given, without encoding.
  if (after) path += "&after=" + *after;
  return wire::get_absolute(*credential.host, credential.key, credential.source,
                            url_of(credential, path), CALL_TIMEOUT_S);
}

Answer cancel_batch(const resolve::Credential& credential, std::string_view id) {
  // The cancel call sends an empty JSON object as its body.
  return wire::post_absolute(*credential.host, credential.key, credential.source,
                             url_of(credential, "/batches/" + std::string(id) + "/cancel"),
                             Json::object(), CALL_TIMEOUT_S);
}

Answer get_file(const resolve::Credential& credential, std::string_view file_id) {
  return wire::get_absolute(*credential.host, credential.key, credential.source,
                            url_of(credential, "/files/" + std::string(file_id)), CALL_TIMEOUT_S);
}

long download_timeout_s(const resolve::Credential& credential, std::string_view file_id) {
  // This is the fallback when the size is unknown, and also the cap on a reported size. An
  // oversized "bytes" value therefore cannot stretch the deadline past that of the largest file.
  constexpr std::uint64_t LARGEST = 2 * MAX_FILE_BYTES;
  const auto file = get_file(credential, file_id);
  // A failed lookup is not reported: the download goes ahead with the widest deadline and meets
  // any real error itself.
  if (!file) return transfer_timeout_s(LARGEST);
  const Json* bytes = json_pointer::at(*file, "/bytes");
  // Only a non-negative integer counts. A missing field, a float or a string falls back to the
  // largest deadline.
  if (bytes == nullptr || !bytes->is_number_unsigned()) return transfer_timeout_s(LARGEST);
  return transfer_timeout_s(std::min(bytes->get<std::uint64_t>(), LARGEST));
}

std::expected<void, std::string> download_file(const resolve::Credential& credential,
                                               std::string_view file_id, long timeout_s,
                                               const wire::ByteSink& sink) {
  return wire::download_with_key(*credential.host, credential.key, credential.source,
                                 url_of(credential, "/files/" + std::string(file_id) + "/content"),
                                 timeout_s, sink);
}

}  // namespace nimbra::batch_lane
