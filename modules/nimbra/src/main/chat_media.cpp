/*
 * Turns --image, --video and --audio values into the content parts of a chat user message.
 * attachments_of collects the flags in order and marks which values are URLs. check_model_reads
 * rejects attachments that the model's catalog row cannot read. user_content then builds one part
 * per attachment, followed by the text part. attach_file opens each local file and types it by its
 * extension, then hands it to LocalMedia, either inline or deferred to storage depending on its
 * Base64 size. MEDIA_WORDS supplies the flag and the wording for each kind's messages.
 */
#include "chat_media.hpp"

#include <array>

#include "input_media.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;
using catalog::Media;

// Each kind's flag and the words its messages use.
struct MediaWords {
  Media kind;
  std::string_view flag;
  std::string_view plural;    // "does not read pictures"
  std::string_view as;        // "as a picture"
  std::string_view listname;  // "(pictures: png, …)"
};

constexpr auto MEDIA_WORDS = std::to_array<MediaWords>({
    {Media::Image, "--image", "pictures", "a picture", "pictures"},
    {Media::Video, "--video", "video", "a video", "video"},
    {Media::Audio, "--audio", "audio", "audio", "audio"},
});

constexpr auto MEDIA_FLAGS = std::to_array<std::string_view>({"--image", "--video", "--audio"});

const MediaWords& words_of(Media kind) {
  for (const MediaWords& words : MEDIA_WORDS)
    if (words.kind == kind) return words;
  // Reached only for a kind missing from the table, which falls back to the picture row.
  return MEDIA_WORDS.front();
}

// Each started group of 3 bytes becomes 4 characters: 7,864,320 bytes gives exactly INLINE_LIMIT,
// while one byte more gives 10,485,764 and the file is deferred.
std::uint64_t base64_size(std::uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

// "(video: mp4, avi, …)"
std::string accepted_list(Media kind) {
  return "(" + std::string(words_of(kind).listname) + ": " + media_extensions(kind) + ")";
}

// The extension of a URL's path: the query and fragment do not count.
std::optional<std::string> url_extension(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (slash == std::string_view::npos) return std::nullopt;
  return lower_extension(url.substr(slash));
}

// The content part of one attachment whose URL (or place-holder) is `url`.
Json part_of(Media kind, std::string url, std::string_view audio_format) {
  // Audio puts the URL or place-holder under "data" next to its format. Pictures and video put it
  // under a "url" member.
  switch (kind) {
    case Media::Image:
      return Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
    case Media::Video:
      return Json{{"type", "video_url"}, {"video_url", {{"url", std::move(url)}}}};
    case Media::Audio:
      return Json{{"type", "input_audio"},
                  {"input_audio", {{"data", std::move(url)}, {"format", audio_format}}}};
  }
  // Reached only for a kind outside the three cases, and gives a null JSON value.
  return Json();
}

// Checks a local file and adds it to `files`: its place-holder.
std::expected<std::string, CommandError> attach_file(MediaAttachment& attachment,
                                                     const std::optional<std::string>& extension,
                                                     LocalMedia& media) {
  const std::string& path = attachment.source;
  // The file is opened before its extension is checked, so an unreadable path reports "cannot
  // read" first.
  auto file = open_input(path);
  if (!file) return std::unexpected(runtime_failure("cannot read " + path + ": " + file.error()));
  const MediaWords& words = words_of(attachment.kind);
  if (!extension)
    return std::unexpected(runtime_failure("cannot attach " + path +
                                           ": without an extension its type is unknown " +
                                           accepted_list(attachment.kind)));
  const std::string_view mime = mime_type(attachment.kind, *extension);
  // An empty MIME type means the service takes no file with this extension for this kind.
  if (mime.empty())
    return std::unexpected(runtime_failure("cannot attach " + path + ": the service takes no ." +
                                           *extension + " file as " + std::string(words.as) + " " +
                                           accepted_list(attachment.kind)));
  // The size is stored on the attachment, which outlives the request.
  attachment.size = file->size;
  file->mime = std::string(mime);
  // Past the inline limit once encoded, the file goes through the storage.
  if (base64_size(file->size) > INLINE_LIMIT) return media.defer(std::move(*file));
  return media.inline_file(std::move(*file));
}

}  // namespace

std::vector<MediaAttachment> attachments_of(Args args) {
  std::vector<MediaAttachment> attachments;
  for (auto& [flag, value] : flag_values(args, MEDIA_FLAGS)) {
    MediaAttachment attachment;
    // The kind stays Image, the default, unless a table flag matches.
    for (const MediaWords& words : MEDIA_WORDS)
      if (words.flag == flag) attachment.kind = words.kind;
    attachment.url = is_http_url(value);
    attachment.source = std::move(value);
    attachments.push_back(std::move(attachment));
  }
  return attachments;
}

std::expected<void, CommandError> check_model_reads(
    const catalog::ModelRow& row, const std::vector<MediaAttachment>& attachments) {
  for (const MediaAttachment& attachment : attachments) {
    // Attachments are checked in order, and the first one the model cannot read is reported,
    // before the count rule applies.
    if (row.takes.has(attachment.kind)) continue;
    const MediaWords& words = words_of(attachment.kind);
    return std::unexpected(usage("model " + std::string(row.id) + " does not read " +
                                 std::string(words.plural) + " — " + std::string(words.flag) +
                                 " needs one of: " + catalog::chat_models_taking(attachment.kind)));
  }
  // An omni model takes at most one attachment per message, whatever its kinds.
  if (row.omni && attachments.size() > 1)
    return std::unexpected(usage("model " + std::string(row.id) +
                                 " reads one picture, video or audio per message — got " +
                                 std::to_string(attachments.size())));
  return {};
}

std::expected<Json, CommandError> user_content(std::vector<MediaAttachment>& attachments,
                                               std::string_view prompt, LocalMedia& media) {
  Json content = Json::array();
  for (MediaAttachment& attachment : attachments) {
    const auto extension =
        attachment.url ? url_extension(attachment.source) : lower_extension(attachment.source);
    // A missing extension becomes "", which part_of also uses as the audio format.
    const std::string ext = extension.value_or("");
    // Audio names its format; a URL without a known one cannot.
    if (attachment.kind == Media::Audio && attachment.url && mime_type(Media::Audio, ext).empty())
      return std::unexpected(runtime_failure("cannot attach " + attachment.source +
                                             ": its path names no audio type the service takes " +
                                             accepted_list(Media::Audio)));
    std::string url = attachment.source;
    // Only local files go through attach_file, and the place-holder it returns replaces the path
    // in the part.
    if (!attachment.url) {
      auto place = attach_file(attachment, extension, media);
      if (!place) return std::unexpected(place.error());
      url = std::move(*place);
    }
    content.push_back(part_of(attachment.kind, std::move(url), ext));
  }
  content.push_back(Json{{"type", "text"}, {"text", prompt}});
  return content;
}

}  // namespace nimbra
