// The service's temporary storage for local files too big to inline (or
// for lanes that take only URLs): a policy asked of the DashScope host with
// the key, then the file posted as a form to the policy's upload host,
// which never sees the key (the form carries the policy's own signature).
// The file lives there for 48 hours, readable only by the model it was
// asked for, on the same account, through its oss:// URL; a request that
// uses such a URL carries X-DashScope-OssResourceResolve: enable.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_error.hpp"
#include "nimbra/resolve.hpp"
#include "nimbra/wire.hpp"

namespace nimbra {

// What the policy answer says ("/data/…").
struct StoragePolicy {
  std::string policy;
  std::string signature;
  std::string upload_dir;
  std::string upload_host;
  std::string oss_access_key_id;
  std::string object_acl;
  std::string forbid_overwrite;
  std::int64_t max_file_size_mb = 0;
};

// The policy of an answer, or "no upload policy in answer: {answer}".
[[nodiscard]] std::expected<StoragePolicy, std::string> read_policy(
    const nlohmann::ordered_json& answer);

// True for https://HOST[:PORT], or http:// with a loopback host, with an
// optional "/" at the end.
[[nodiscard]] bool acceptable_upload_host(std::string_view url);

// The name a file gets in the storage: its last path component, with every
// byte but ASCII letters, digits, ".", "-" and "_" written as "_".
[[nodiscard]] std::string storage_file_name(std::string_view path);

// The form's fields in the documented order; the file goes after them.
[[nodiscard]] std::vector<wire::FormField> upload_fields(const StoragePolicy& policy,
                                                         const std::string& object_key);

// Why the upload host refused: "HTTP {status} — [{Code}] {Message}" from
// its XML error (each cut to one line of 300 characters, controls
// escaped), else "HTTP {status}" and the first line of the body.
[[nodiscard]] std::string upload_refusal(long status, std::string_view body);

// The overall deadline of an upload of `size` bytes: 10 s, and one more per
// 64 KiB (a link of 512 kbit/s still makes it).
[[nodiscard]] long upload_timeout_s(std::uint64_t size);

// Puts `file` into the temporary storage for `model` and returns its
// "oss://…" URL. Errors: the policy request's wire error, "no upload
// policy in answer: …", "the storage's upload host {host} is not https —
// {path} was not sent", "{path} is {n} MiB, over the storage's limit of
// {m} MB", "uploading {path} to the temporary storage failed: …".
[[nodiscard]] std::expected<std::string, CommandError> upload_to_storage(const resolve::Host& host,
                                                                         std::string_view key,
                                                                         std::string_view source,
                                                                         std::string_view model,
                                                                         wire::InlineFile file);

// The local pictures of one request: inlined while within the 10 MiB
// cap, else put into the temporary storage for the model.
class LocalMedia {
 public:
  explicit LocalMedia(std::string model) : model_(std::move(model)) {}

  // What stands in the body for a checked picture: the data URL
  // place-holder of one within the cap (its file joins take_files()), or,
  // for a larger one, a place-holder that upload() replaces by its oss://
  // URL. Errors: those of file_to_data_url but the cap's.
  [[nodiscard]] std::expected<std::string, CommandError> picture(const std::string& path);

  // A checked file to inline: its data URL place-holder.
  [[nodiscard]] std::string inline_file(wire::InlineFile file) {
    return files_.add(std::move(file));
  }
  // A checked file for the storage: the place-holder upload() replaces.
  [[nodiscard]] std::string defer(wire::InlineFile file);

  // Once every check of the command has passed: puts the larger pictures
  // into the storage and writes their oss:// URLs into `body`. Errors: those
  // of upload_to_storage.
  [[nodiscard]] std::expected<void, CommandError> upload(const resolve::Credential& credential,
                                                         nlohmann::ordered_json& body);

  [[nodiscard]] wire::InlineFiles take_files() { return std::move(files_); }
  // The paths that went to the storage, in order.
  [[nodiscard]] const std::vector<std::string>& uploaded() const { return uploaded_; }

 private:
  std::string model_;
  wire::InlineFiles files_;
  std::vector<wire::InlineFile> pending_;
  std::vector<std::string> uploaded_;
};

}  // namespace nimbra
