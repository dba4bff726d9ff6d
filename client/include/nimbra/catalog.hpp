// The built-in catalog of DashScope models, the voice list and the fixed
// image sizes. Static data: nothing is built at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace catalog {

enum class ModelKind { Chat, Image, Video, Speech, Asr };
enum class Endpoint {
  MultimodalGeneration,
  Text2Image,
  ImageGeneration,
  VideoSynthesis,
  ChatCompletions,
  Transcription
};
enum class ImageInput { ImgUrl, Media, ReferenceUrls, Keyframes };

// What a chat prompt can carry besides its text.
enum class Media : std::uint8_t { Image = 1, Video = 2, Audio = 4 };

// A set of Media kinds, one bit each.
struct MediaSet {
  std::uint8_t bits = 0;
  [[nodiscard]] constexpr bool has(Media kind) const {
    return (bits & static_cast<std::uint8_t>(kind)) != 0;
  }
};
inline constexpr MediaSet NO_MEDIA{};
[[nodiscard]] constexpr MediaSet operator|(MediaSet set, Media kind) {
  return MediaSet{static_cast<std::uint8_t>(set.bits | static_cast<std::uint8_t>(kind))};
}

struct ModelRow {
  std::string_view id;
  ModelKind kind;
  Endpoint endpoint;
  bool async;
  std::string_view shape;
  std::string_view probe;
  // The attachments a chat row reads; rows that take none leave it out.
  MediaSet takes = NO_MEDIA;
  // The service answers this model only as a stream (the omni models), and
  // reads one attachment per message.
  bool omni = false;
};

[[nodiscard]] constexpr std::string_view kind_name(ModelKind kind) {
  switch (kind) {
    case ModelKind::Chat:
      return "chat";
    case ModelKind::Image:
      return "image";
    case ModelKind::Video:
      return "video";
    case ModelKind::Speech:
      return "speech";
    case ModelKind::Asr:
      return "asr";
  }
  return "";
}

[[nodiscard]] constexpr std::string_view endpoint_path(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::MultimodalGeneration:
      return "/services/aigc/multimodal-generation/generation";
    case Endpoint::Text2Image:
      return "/services/aigc/text2image/image-synthesis";
    case Endpoint::ImageGeneration:
      return "/services/aigc/image-generation/generation";
    case Endpoint::VideoSynthesis:
      return "/services/aigc/video-generation/video-synthesis";
    case Endpoint::ChatCompletions:
      return "/chat/completions";
    case Endpoint::Transcription:
      return "/services/audio/asr/transcription";
  }
  return "";
}

// The names `models --kind` accepts: each kind's name, and "tts" for speech.
// Speech recognition is a kind of its own ("asr"): its rows run the other
// way round from speech synthesis, and `transcribe` takes only them.
struct KindName {
  std::string_view name;
  ModelKind kind;
};
inline constexpr KindName KIND_NAMES[] = {{kind_name(ModelKind::Chat), ModelKind::Chat},
                                          {kind_name(ModelKind::Image), ModelKind::Image},
                                          {kind_name(ModelKind::Video), ModelKind::Video},
                                          {kind_name(ModelKind::Speech), ModelKind::Speech},
                                          {"tts", ModelKind::Speech},
                                          {kind_name(ModelKind::Asr), ModelKind::Asr}};

// Defined in catalog.cpp (constant-initialised), which counts the rows.
extern const std::span<const ModelRow> CATALOG;
extern const std::span<const std::string_view> VOICES;
extern const std::span<const std::string_view> FIXED_SIZES;

struct LiveProbe {
  std::string_view date;
  std::string_view note;
};
extern const LiveProbe LIVE_PROBE;

// The first row with this id and kind, or the usage message
// "unknown {kind} model {model} — the catalog knows: …".
[[nodiscard]] std::expected<const ModelRow*, std::string> find_row(std::string_view model,
                                                                   ModelKind kind);
// The chat rows that read attachments of this kind, in catalog order.
[[nodiscard]] std::string chat_models_taking(Media kind);
[[nodiscard]] ImageInput image_input_of(std::string_view model);
[[nodiscard]] bool wants_input_image(std::string_view model);

}  // namespace catalog
