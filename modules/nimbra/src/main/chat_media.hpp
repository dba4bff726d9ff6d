// Pictures, video and audio attached to a chat prompt (--image, --video,
// --audio): which models read them, and the content parts that carry them.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "command_error.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/request_body.hpp"
#include "storage.hpp"

namespace nimbra {

// The largest Base64 text of one file that a message carries inline, the
// service's limit for pictures, video and audio alike (10 × 1024 × 1024
// characters: a file of at most 7,864,320 bytes).
inline constexpr std::uint64_t INLINE_LIMIT = 10485760;

// One attachment as the user gave it: a plain record that outlives the
// request (a history can keep it and send it again).
struct MediaAttachment {
  catalog::Media kind = catalog::Media::Image;
  std::string source;      // the http(s) URL, or the local path as written
  bool url = false;        // `source` is an http(s) URL, sent as it is
  std::uint64_t size = 0;  // a local file's bytes, once checked
};

// The --image, --video and --audio values, in command-line order.
[[nodiscard]] std::vector<MediaAttachment> attachments_of(Args args);

// The usage errors of attachments the model cannot read: "model {id} does
// not read video — --video needs one of: …", and for a model that reads
// one attachment per message, "model {id} reads one picture, video or audio
// per message — got {n}".
[[nodiscard]] std::expected<void, CommandError> check_model_reads(
    const catalog::ModelRow& row, const std::vector<MediaAttachment>& attachments);

// The user message's content: one part per attachment, in order, then the
// text part. Local files are checked and opened here (they join `media`,
// which inlines them while the request goes out, or puts those past the
// 10 MB inline limit into the temporary storage; their sizes are recorded).
// Runtime errors, in the order they are checked: "cannot read {path}:
// {reason}", "cannot attach {path}: …" (a type the service does not take);
// and for audio by URL whose path names no audio type, "cannot attach
// {url}: …".
[[nodiscard]] std::expected<nlohmann::ordered_json, CommandError> user_content(
    std::vector<MediaAttachment>& attachments, std::string_view prompt, LocalMedia& media);

}  // namespace nimbra
