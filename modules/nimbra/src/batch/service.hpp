// The batch calls of the service's compatible surface, for one credential:
// files and batches. Every answer is the wire's JSON or its message text.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "nimbra/resolve.hpp"
#include "nimbra/wire.hpp"

namespace nimbra::batch_lane {

using Json = nlohmann::ordered_json;
using Answer = std::expected<Json, std::string>;

inline constexpr long CALL_TIMEOUT_S = 60;

// The overall deadline of moving `bytes` up or down: a minute, and a
// second for every 256 KiB (a slow line still finishes; a dead one stops).
[[nodiscard]] long transfer_timeout_s(std::uint64_t bytes);

// POST {compatible}/files: the file as a multipart form with "purpose"
// "batch", streamed from its descriptor.
[[nodiscard]] Answer upload_file(const resolve::Credential& credential, wire::InlineFile file,
                                 std::string_view filename, long timeout_s);

// POST {compatible}/batches: the input file, the endpoint (the lines' url),
// the window, and "metadata" {"ds_name"} when a name is given.
[[nodiscard]] Answer create_batch(const resolve::Credential& credential,
                                  std::string_view input_file_id, std::string_view endpoint,
                                  std::string_view window, const std::optional<std::string>& name);

// GET {compatible}/batches/{id}.
[[nodiscard]] Answer get_batch(const resolve::Credential& credential, std::string_view id);

// GET {compatible}/batches?limit=…[&after=…]: one page, newest first.
[[nodiscard]] Answer list_batches(const resolve::Credential& credential, std::size_t limit,
                                  const std::optional<std::string>& after);

// POST {compatible}/batches/{id}/cancel.
[[nodiscard]] Answer cancel_batch(const resolve::Credential& credential, std::string_view id);

// GET {compatible}/files/{id}: the stored file's "bytes" among others.
[[nodiscard]] Answer get_file(const resolve::Credential& credential, std::string_view file_id);

// The overall deadline of downloading a stored file: the one for its size
// when the service says it, else the one for the largest file a batch can
// leave (twice its input limit).
[[nodiscard]] long download_timeout_s(const resolve::Credential& credential,
                                      std::string_view file_id);

// GET {compatible}/files/{id}/content, handed to `sink` as it arrives.
[[nodiscard]] std::expected<void, std::string> download_file(const resolve::Credential& credential,
                                                             std::string_view file_id,
                                                             long timeout_s,
                                                             const wire::ByteSink& sink);

}  // namespace nimbra::batch_lane
