/*
 * Prepares local files for requests and builds the model/input/parameters body. Extensions map to
 * MIME types through one table of kind, extension and type. open_input makes a file that cannot be
 * opened or read fail before any request is made. file_to_data_url hands the open file to an
 * InlineFiles set, while open_picture and open_recording return it to the caller.
 * choice_image_urls reads picture URLs out of a synchronous answer.
 */
#include "input_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

using catalog::Media;

// One row per accepted extension. Several extensions can share a MIME type, such as jpg and jpeg,
// or tif and tiff.
struct MediaType {
  Media kind;
  std::string_view extension;  // lower-case
  std::string_view mime;
};

// The file types the service documents for each kind. Audio's extension is
// also the "format" its message part names.
constexpr auto MEDIA_TYPES = std::to_array<MediaType>({
    {Media::Image, "png", "image/png"},        {Media::Image, "jpg", "image/jpeg"},
    {Media::Image, "jpeg", "image/jpeg"},      {Media::Image, "webp", "image/webp"},
    {Media::Image, "gif", "image/gif"},        {Media::Image, "bmp", "image/bmp"},
    {Media::Image, "tif", "image/tiff"},       {Media::Image, "tiff", "image/tiff"},
    {Media::Video, "mp4", "video/mp4"},        {Media::Video, "avi", "video/x-msvideo"},
    {Media::Video, "mkv", "video/x-matroska"}, {Media::Video, "mov", "video/quicktime"},
    {Media::Video, "flv", "video/x-flv"},      {Media::Video, "wmv", "video/x-ms-wmv"},
    {Media::Audio, "mp3", "audio/mpeg"},       {Media::Audio, "wav", "audio/wav"},
    {Media::Audio, "aac", "audio/aac"},        {Media::Audio, "amr", "audio/amr"},
    {Media::Audio, "flac", "audio/flac"},      {Media::Audio, "m4a", "audio/mp4"},
    {Media::Audio, "ogg", "audio/ogg"},        {Media::Audio, "opus", "audio/opus"},
});

// The extension of the path's last component: none for a name without a
// dot, or whose only dot leads it; empty for a name ending in ".".
std::optional<std::string_view> extension_of(std::string_view path) {
  // For example, "a.d/file" gives none (no dot after the slash), ".bashrc" gives none (its dot
  // leads), "a.tar.gz" gives "gz", and "x." gives an empty extension.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this check, ".." would yield an empty extension, because its last dot is not at index
  // 0.
  if (name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

Json request_body(std::string_view model, Json input, Json parameters) {
  Json body = Json::object();
  // ordered_json's object is a vector-backed map, so reserving room for three members avoids
  // regrowth. The insertion order fixes the member order as model, input, parameters.
  body.get_ref<Json::object_t&>().reserve(3);
  body["model"] = model;
  body["input"] = std::move(input);
  body["parameters"] = std::move(parameters);
  return body;
}

std::string_view image_mime_type(std::string_view extension) {
  return mime_type(Media::Image, extension);
}

std::string_view mime_type(Media kind, std::string_view extension) {
  // A linear scan with exact comparison, so the extension must already be lower-cased; "PNG" finds
  // nothing.
  for (const MediaType& type : MEDIA_TYPES)
    if (type.kind == kind && type.extension == extension) return type.mime;
  return {};
}

std::string media_extensions(Media kind) {
  std::vector<std::string_view> names;
  for (const MediaType& type : MEDIA_TYPES) {
    // The long spellings of jpg and tiff go unnamed, as they always have.
    if (type.kind != kind || type.extension == "jpeg" || type.extension == "tif") continue;
    names.push_back(type.extension);
  }
  return text::join_comma(names);
}

std::optional<std::string> lower_extension(std::string_view path) {
  const auto ext = extension_of(path);
  // An extension that is not valid UTF-8 counts as none, so callers report it as "no extension".
  if (!ext || !text::is_valid_utf8(*ext)) return std::nullopt;
  return text::ascii_lower(*ext);
}

// The open file and its size, or the system's reason for failing. Only
// regular files pass: a FIFO or a device could block forever or never end.
// One byte is read, so that a file that opens but cannot be read fails here,
// before any request.
std::expected<wire::InlineFile, std::string> open_input(const std::string& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  posix::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(posix::error_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(posix::error_text(errno));
  // A directory is reported with EISDIR's system text rather than the generic message used for
  // other non-regular files.
  if (S_ISDIR(st.st_mode)) return std::unexpected(posix::error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  char probe = 0;
  ssize_t n;
  do {
    // pread at offset 0 leaves the file position untouched, so later reading starts from the
    // beginning. An interrupted read is retried. An empty file reads 0 bytes and passes.
    n = ::pread(file.get(), &probe, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(posix::error_text(errno));
  wire::InlineFile opened;
  opened.fd = std::move(file);
  // The identity comes from the same fstat that checked the file type.
  opened.opened = posix::FileIdentity::of(st);
  // A negative st_size is clamped to 0 rather than wrapping to a huge unsigned value.
  opened.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  opened.path = path;
  return opened;
}

namespace {

// A picture's MIME type from its path's extension, or the usage error.
std::expected<std::string, CommandError> picture_mime(const std::string& path) {
  const auto lowered = lower_extension(path);
  if (!lowered)
    return std::unexpected(usage(path + " has no extension — cannot infer an image mime type"));
  const std::string_view mime = image_mime_type(*lowered);
  if (mime.empty())
    return std::unexpected(
        usage("unsupported input type ." + *lowered + " — images: png, jpg, webp, gif, bmp, tiff"));
  return std::string(mime);
}

}  // namespace

std::expected<std::string, CommandError> file_to_data_url(const std::string& path,
                                                          wire::InlineFiles& files) {
  auto file = open_input(path);
  if (!file) return std::unexpected(runtime_failure("cannot read " + path + ": " + file.error()));
  // The size comes from the open-time fstat. A file of exactly 10485760 bytes passes; one byte
  // more fails.
  if (file->size > INPUT_CAP)
    return std::unexpected(runtime_failure(path + " is over the 10 MB input cap"));
  auto mime = picture_mime(path);
  if (!mime) return std::unexpected(mime.error());
  file->mime = std::move(*mime);
  // InlineFiles takes ownership of the open file and returns the string that stands for it in the
  // body.
  return files.add(std::move(*file));
}

std::expected<wire::InlineFile, CommandError> open_picture(const std::string& path) {
  auto file = open_input(path);
  if (!file) return std::unexpected(runtime_failure("cannot read " + path + ": " + file.error()));
  auto mime = picture_mime(path);
  if (!mime) return std::unexpected(mime.error());
  file->mime = std::move(*mime);
  return std::move(*file);
}

std::expected<wire::InlineFile, CommandError> open_recording(const std::string& path) {
  // The error for an unknown audio type lists its extensions from the table. The picture error
  // instead names a fixed list.
  auto file = open_input(path);
  if (!file) return std::unexpected(runtime_failure("cannot read " + path + ": " + file.error()));
  const auto lowered = lower_extension(path);
  if (!lowered)
    return std::unexpected(usage(path + " has no extension — cannot infer an audio type"));
  const std::string_view mime = mime_type(Media::Audio, *lowered);
  if (mime.empty())
    return std::unexpected(usage("unsupported audio type ." + *lowered +
                                 " — audio: " + media_extensions(Media::Audio)));
  file->mime = std::string(mime);
  return std::move(*file);
}

bool is_http_url(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

std::vector<std::string> choice_image_urls(const Json& answer) {
  std::vector<std::string> urls;
  // A missing or mis-shaped answer, choice, content list or item is skipped rather than treated as
  // an error. Only string "image" members are collected.
  const Json* choices = json_pointer::at(answer, "/output/choices");
  if (choices == nullptr || !choices->is_array()) return urls;
  for (const Json& choice : *choices) {
    const Json* content = json_pointer::at(choice, "/message/content");
    if (content == nullptr || !content->is_array()) continue;
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      const auto it = item.find("image");
      if (it != item.end() && it->is_string()) urls.push_back(it->get<std::string>());
    }
  }
  return urls;
}

}  // namespace nimbra
