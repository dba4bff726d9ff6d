// Local pictures going into a request, and pictures coming out of a
// synchronous image answer.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/request_body.hpp"

namespace nimbra {

// The largest local picture that is inlined (10 × 1024 × 1024 bytes).
inline constexpr std::uintmax_t INPUT_CAP = 10485760;

// {"model","input","parameters"}, its members moved in.
[[nodiscard]] nlohmann::ordered_json request_body(std::string_view model,
                                                  nlohmann::ordered_json input,
                                                  nlohmann::ordered_json parameters);

// The MIME type for a lower-cased extension, or empty when unknown.
[[nodiscard]] std::string_view image_mime_type(std::string_view extension);
// The same for any kind of attachment: empty when the service takes no
// such file of that kind.
[[nodiscard]] std::string_view mime_type(catalog::Media kind, std::string_view extension);
// The extensions of a kind as messages list them: "mp4, avi, mkv, …".
[[nodiscard]] std::string media_extensions(catalog::Media kind);

// The path's extension lower-cased (ASCII only): none for a name without a
// dot, or whose only dot leads it, or that is not UTF-8; empty for a name
// ending in ".".
[[nodiscard]] std::optional<std::string> lower_extension(std::string_view path);

// Opens a local file to be inlined: a regular file, readable, still open;
// or the system's reason.
[[nodiscard]] std::expected<wire::InlineFile, std::string> open_input(const std::string& path);

// The audio MIME type for a lower-cased extension, or empty when unknown.
[[nodiscard]] std::string_view audio_mime_type(std::string_view extension);

// Opens a local recording and checks it: readable, a regular file, a known
// audio extension. Errors, in this order: "cannot read {path}: {reason}",
// "{path} has no extension — …", "unsupported audio type .{ext} — …". Its
// size is the caller's to judge: it decides the lane.
[[nodiscard]] std::expected<wire::InlineFile, CommandError> open_recording(const std::string& path);

// Checks a local picture and adds it, still open, to `files`; returns what
// stands in the body for its "data:{mime};base64,{bytes}", which is written
// from the open file while the body is sent (wire::post with `files`). The
// type comes from the extension alone. Errors, in the order they are
// checked: "cannot read {path}: {reason}", "{path} is over the 10 MB input
// cap", "{path} has no extension — …", "unsupported input type .{ext} — …".
[[nodiscard]] std::expected<std::string, CommandError> file_to_data_url(const std::string& path,
                                                                        wire::InlineFiles& files);

// Opens a local picture and checks its type, as file_to_data_url does,
// but not its size: for pictures that may go through the storage.
[[nodiscard]] std::expected<wire::InlineFile, CommandError> open_picture(const std::string& path);

// Opens a local picture and checks its type, as file_to_data_url does,
// but not its size: for pictures that may go through the storage.
[[nodiscard]] std::expected<wire::InlineFile, CommandError> open_picture(const std::string& path);

// Opens a local recording and checks it: readable, a regular file, a known
// audio extension. Errors, in this order: "cannot read {path}: {reason}",
// "{path} has no extension — …", "unsupported audio type .{ext} — …". Its
// size is the caller's to judge: it decides the lane.
[[nodiscard]] std::expected<wire::InlineFile, CommandError> open_recording(const std::string& path);

// True when the text begins with "http://" or "https://" (case-sensitive).
[[nodiscard]] bool is_http_url(std::string_view text);

// The "image" strings of every "/output/choices" item's "/message/content"
// list, in answer order; empty when there are none.
[[nodiscard]] std::vector<std::string> choice_image_urls(const nlohmann::ordered_json& answer);

}  // namespace nimbra
