// The catalog rows, voices, fixed sizes and probe date. Every table is
// constant-initialised: the listing and the lookups read it in place.
#include "nimbra/catalog.hpp"

#include <array>
#include <vector>

#include "orvik/text.hpp"

namespace catalog {
namespace {

// Holds the model catalog as constant tables and answers lookups over them. Each row carries an
// id, a kind, an endpoint, a flag, a capability note, a note on where its facts come from, and for
// some rows the media it accepts. The tables are exposed as spans, so callers walk the arrays in
// place and nothing is copied. find_row and chat_models_taking scan those rows. image_input_of and
// wants_input_image decide from the model id's text alone and never read the table, so they answer
// for ids the catalog does not list as well.
constexpr MediaSet VISION = NO_MEDIA | Media::Image | Media::Video;
// The four vision rows take VISION, and the one omni row takes EVERY_MEDIA, which is VISION with
// audio added; chat_models_taking reads these sets to say which rows accept a given medium.
constexpr MediaSet EVERY_MEDIA = VISION | Media::Audio;

// The probe column says where each row's facts come from, and users read it
// in the listing exactly as written here: "LIVE date …" is a request made to
// the service on that date, "vendor spec date" the vendor's published model
// page of that date.
constexpr auto ROWS = std::to_array<ModelRow>({
    {"qwen3.8-max", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "1M ctx; thinking dial reasoning_effort low|medium|xhigh; --no-think switches it off",
     "LIVE 2026-08-28 intl payg: streaming chat ~75 tok/s; the default"},
    {"qwen3.8-flash", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "1M ctx; the cheap fast row", "listed on intl + workspace /models 2026-08-28"},
    {"glm-5.1", ModelKind::Chat, Endpoint::ChatCompletions, false, "202K ctx; thinking high|max",
     "registry modelstudio-standard: intl payg serves it"},
    {"glm-5.2", ModelKind::Chat, Endpoint::ChatCompletions, false, "202K ctx; thinking high|max",
     "LIVE 2026-08-30 intl payg: answers 200. It was listed here as token-plan/asia-only, which "
     "was never true of the intl host"},
    {"ZHIPU/GLM-5.3", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "202K ctx, 128K out; ALWAYS thinks (reasoning_effort low|high|max); needs the credits key",
     "LIVE 2026-08-20 intl credits key; vendor-prefixed spelling IS the model name"},
    {"kimi-k3", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "Moonshot's flagship, served here rather than at Moonshot",
     "LIVE 2026-08-30 intl payg: answers 200"},
    {"deepseek-v4-pro", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "DeepSeek's flagship; thinks by default", "LIVE 2026-08-30 intl payg: answers 200"},
    {"qwen3-coder-next", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "the coding row — for agent work over a repo", "LIVE 2026-08-30 intl payg: answers 200"},
    // What the vision and omni rows take and their limits come from the
    // vendor's model pages (Vision, Omni-modal) as they read in late 2025;
    // the service itself was not asked.
    {"qwen3-vl-plus", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "sees pictures and video (--image, --video); picture or Base64 video "
     "< 10 MB inline, video by URL up to 2 GB, 2 s–20 min; hears no sound track",
     "vendor doc Vision, late 2025", VISION},
    {"qwen3-vl-flash", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "the cheap fast Qwen3-VL: pictures and video, same limits as qwen3-vl-plus",
     "vendor doc Vision, late 2025", VISION},
    {"qwen-vl-max", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "pictures and video; picture < 10 MB inline, video by URL up to 2 GB",
     "vendor doc Vision, late 2025", VISION},
    {"qvq-max", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "visual reasoning over pictures and video; always thinks (--show-reasoning shows it)",
     "vendor doc Visual reasoning, late 2025", VISION},
    {"qwen3-omni-flash", ModelKind::Chat, Endpoint::ChatCompletions, false,
     "hears and sees: one picture, video or audio per message; streamed only (no --raw); audio "
     "≤ 20 min, video file ≤ 150 s; < 10 MB inline",
     "vendor doc Omni-modal, late 2025", EVERY_MEDIA, true},
    {"z-image-turbo", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "the fast cheap draw", "LIVE 2026-08-30 intl: model accepted on multimodal-generation"},
    {"qwen-image-3.0-pro", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "n 1-6; pixels 512*512–2048*2048, ratio 1:8–8:1; thinking mode",
     "vendor spec 2026-08-27; flagship, slowest, best text rendering"},
    {"qwen-image-3.0", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "n 1-6; pixels 512*512–2048*2048, ratio 1:8–8:1; thinking mode", "vendor spec 2026-08-27"},
    {"qwen-image-2.0-pro", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "n 1-6; pixels 512*512–2048*2048",
     "vendor spec 2026-08-27; was the edit default before the qwen-image-edit-* rows existed"},
    {"qwen-image-2.0", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "n 1-6; pixels 512*512–2048*2048; accelerated 2.0",
     "LIVE 2026-08-27 intl: sync 200, 1328*1328 png in gallery, usage w/h/image_count"},
    {"qwen-image-max", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "n fixed 1; custom pixels 512²–2048² or the 5 fixed sizes", "vendor spec 2026-08-27"},
    {"qwen-image-plus", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "n fixed 1; the 5 fixed sizes (1664*928 default)",
     "vendor spec 2026-08-27; also has a legacy async row below"},
    {"qwen-image", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "n fixed 1; the 5 fixed sizes", "vendor spec 2026-08-27; also has a legacy async row below"},
    {"qwen-image-edit-max", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "multi-reference edit; needs --edit FILE; RPM 2 — the slowest gate in the catalog",
     "LIVE 2026-08-30 intl: model accepted on multimodal-generation"},
    {"qwen-image-edit-plus", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "multi-reference edit; needs --edit FILE",
     "LIVE 2026-08-30 intl: model accepted on multimodal-generation"},
    {"qwen-image-edit", ModelKind::Image, Endpoint::MultimodalGeneration, false,
     "single-reference edit; needs --edit FILE",
     "LIVE 2026-08-30 intl: model accepted on multimodal-generation"},
    {"wan2.6-t2i", ModelKind::Image, Endpoint::ImageGeneration, true,
     "text-to-image; multiple choices per call; the vendor's own t2i default",
     "LIVE 2026-08-30 intl: submitted, SUCCEEDED in ~10s, image in choices[].message.content[]"},
    {"wan2.7-image-pro", ModelKind::Image, Endpoint::ImageGeneration, true,
     "4K; thinking mode; sequential images, multi-reference and interactive edit",
     "LIVE 2026-08-30 intl: model accepted on image-generation"},
    {"wan2.7-image", ModelKind::Image, Endpoint::ImageGeneration, true, "2K; the cheaper 2.7 row",
     "LIVE 2026-08-30 intl: model accepted on image-generation"},
    {"wan2.6-image", ModelKind::Image, Endpoint::ImageGeneration, true,
     "EDIT/reference only — needs --edit FILE; errors on a bare prompt",
     "LIVE 2026-08-30 intl: model accepted; vendor skill says never use it for pure t2i"},
    {"qwen-image-plus", ModelKind::Image, Endpoint::Text2Image, true,
     "n fixed 1; sizes 1664*928|1472*1104|1328*1328|1104*1472|928*1664",
     "LIVE 2026-08-27 intl: submit PENDING → SUCCEEDED in ~45s, results[].url downloaded"},
    {"qwen-image", ModelKind::Image, Endpoint::Text2Image, true,
     "n fixed 1; the same 5 fixed sizes", "vendor spec 2026-08-27; submit/poll lane"},
    {"wan2.7-t2v", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "up to 15 s; resolution 720P|1080P + ratio; multi-shot cuts; audio input",
     "LIVE 2026-08-30 intl: submit accepted (a fake model id is rejected at submit, so this is "
     "real)"},
    {"wan2.7-i2v", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "image-to-video (first frame); needs --image", "LIVE 2026-08-30 intl: submit accepted"},
    {"wan2.6-t2v", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "2–15 s; 1280*720|1920*1080; multi-shot; auto-dubbing",
     "vendor spec 2026-08-27; newest wan t2v"},
    {"wan2.5-t2v-preview", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "5|10 s; 480P|720P|1080P; audio-sync input", "vendor spec 2026-08-27"},
    {"wan2.2-t2v-plus", ModelKind::Video, Endpoint::VideoSynthesis, true, "5 s; 832*480|1920*1080",
     "vendor spec 2026-08-27"},
    {"wan2.1-t2v-turbo", ModelKind::Video, Endpoint::VideoSynthesis, true, "5 s; 832*480|1280*720",
     "LIVE 2026-08-27 intl: submit 200, PENDING→RUNNING observed; the cheap row"},
    {"wan2.1-t2v-plus", ModelKind::Video, Endpoint::VideoSynthesis, true, "5 s; 1280*720",
     "vendor spec 2026-08-27"},
    {"happyhorse-1.1-t2v", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "resolution 480P|720P|1080P + ratio 16:9|9:16|1:1|4:3|3:4|4:5",
     "vendor spec 2026-08-27; newer family, different parameters"},
    {"wan2.6-i2v-flash", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "image-to-video (first frame); needs --image", "vendor spec 2026-08-27"},
    {"wan2.6-i2v", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "image-to-video (first frame); needs --image", "vendor spec 2026-08-27"},
    {"wan2.5-i2v-preview", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "image-to-video (first frame); needs --image", "vendor spec 2026-08-27"},
    {"wan2.2-i2v-flash", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "image-to-video (first frame); needs --image", "vendor spec 2026-08-27"},
    {"wan2.2-i2v-plus", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "image-to-video (first frame); needs --image", "vendor spec 2026-08-27"},
    {"wan2.1-i2v-turbo", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "image-to-video (first frame); needs --image", "vendor spec 2026-08-27"},
    {"wan2.1-i2v-plus", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "image-to-video (first frame); needs --image", "vendor spec 2026-08-27"},
    {"wan2.6-r2v-flash", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "reference-to-video: a subject image drives a NEW scene; needs --image",
     "LIVE 2026-08-30 intl: submit accepted"},
    {"wan2.2-kf2v-flash", ModelKind::Video, Endpoint::VideoSynthesis, true,
     "keyframe-to-video: first AND last frame; needs --image",
     "LIVE 2026-08-30 intl: submit accepted (rejected the empty body on the URL field, not the "
     "model)"},
    {"qwen3-tts-flash", ModelKind::Speech, Endpoint::MultimodalGeneration, false,
     "voices: Cherry Serena Ethan Chelsie Momo Vivian Moon Maia Kai + more",
     "LIVE 2026-08-27 intl: sync 200, output.audio.url wav downloaded, usage.characters"},
    {"qwen3-tts-instruct-flash", ModelKind::Speech, Endpoint::MultimodalGeneration, false,
     "as qwen3-tts-flash + instruction control (zh/en instructions)", "vendor spec 2026-08-27"},
    {"qwen3-asr-flash", ModelKind::Asr, Endpoint::ChatCompletions, false,
     "recordings up to 5 min and 10 MB encoded; text only, no timings; the quick lane",
     "vendor spec: Qwen-ASR API reference"},
    {"fun-asr", ModelKind::Asr, Endpoint::Transcription, true,
     "files by URL up to 2 GB / 12 h; sentence timings; --speakers; the long-recording default",
     "vendor spec: Paraformer / Fun-ASR recorded speech recognition"},
    {"paraformer-v2", ModelKind::Asr, Endpoint::Transcription, true,
     "files by URL up to 2 GB / 12 h; sentence timings; --speakers",
     "vendor spec: Paraformer / Fun-ASR recorded speech recognition"},
    {"qwen3-asr-flash-filetrans", ModelKind::Asr, Endpoint::Transcription, true,
     "files by URL up to 12 h; sentence timings; no speakers",
     "vendor spec: Qwen-ASR API reference"},
});

// Fifteen names, exposed as VOICES; the speech row's capability note spells out only nine of them
// by hand, so adding or removing a voice here does not change that note.
constexpr auto VOICE_NAMES = std::to_array<std::string_view>(
    {"Cherry", "Serena", "Ethan", "Chelsie", "Momo", "Vivian", "Moon", "Maia", "Kai", "Nofish",
     "Bella", "Jennifer", "Ryan", "Katerina", "Aiden"});

// The same five sizes, in the same order, are written out by hand in the capability note of the
// submit/poll image row, so a change here must be repeated there.
constexpr auto SIZES = std::to_array<std::string_view>(
    {"1664*928", "1472*1104", "1328*1328", "1104*1472", "928*1664"});

}  // namespace

// constinit makes these spans constant-initialised, so code that runs during other files' static
// initialisation can read them without depending on initialisation order; each span points into an
// array in the unnamed namespace above, so it stays valid for the whole program.
constinit const std::span<const ModelRow> CATALOG = ROWS;
constinit const std::span<const std::string_view> VOICES = VOICE_NAMES;
constinit const std::span<const std::string_view> FIXED_SIZES = SIZES;

// Holds the probe date string and a caveat about the compatible-mode listing; the catalog shows it
// alongside the rows.
constinit const LiveProbe LIVE_PROBE{
    "2026-08-30",
    "the compatible-mode listing omits the DashScope-native video models; absence here is not "
    "proof a model is unserved"};

// Scans every row in table order and returns a pointer into the static table, which stays valid
// for the whole program. Rows of other kinds are skipped, so an id is only found under its own
// kind. Two ids appear twice under the same image kind; the first row in table order always wins,
// so a later duplicate row is never returned from here.
std::expected<const ModelRow*, std::string> find_row(std::string_view model, ModelKind kind) {
  // Filled only for the error message. A successful match returns early, so the list is complete
  // only on failure, when every row of the kind has been scanned; a duplicated id appears twice in
  // it.
  std::vector<std::string_view> ids;
  for (const ModelRow& row : CATALOG) {
    if (row.kind != kind) continue;
    if (row.id == model) return &row;
    ids.push_back(row.id);
  }
  // One kind name serves twice, as the word in the message and as the argument of the suggested
  // --kind command, so the message and the suggested command always agree.
  const std::string_view name = kind_name(kind);
  std::string message = "unknown ";
  message += name;
  message += " model ";
  // The unknown model name is quoted through text::quoted_literal rather than pasted in raw, since
  // it comes from the user.
  message += text::quoted_literal(model);
  message += " — the catalog knows: ";
  message += text::join_comma(ids);
  message += " (see `orvik nimbra models --kind ";
  message += name;
  message += "`)";
  return std::unexpected(std::move(message));
}

// Returns a comma-joined list of chat rows whose media set contains the given medium, or an empty
// string when none do. Audio yields only the omni row. Image or Video yields the four vision rows
// plus the omni row, since VISION is part of EVERY_MEDIA.
std::string chat_models_taking(Media kind) {
  std::vector<std::string_view> ids;
  for (const ModelRow& row : CATALOG)
    if (row.kind == ModelKind::Chat && row.takes.has(kind)) ids.push_back(row.id);
  return text::join_comma(ids);
}

// The checks run in order and the first one that matches decides. Any id beginning with "wan2.7"
// gives Media, even if it also contains "-r2v" or "-kf2v". An id containing "-kf2v" gives
// Keyframes. An id with none of the marks, including any text-to-video id, falls back to ImgUrl.
ImageInput image_input_of(std::string_view model) {
  if (model.starts_with("wan2.7")) return ImageInput::Media;
  if (model.find("-r2v") != std::string_view::npos) return ImageInput::ReferenceUrls;
  if (model.find("-kf2v") != std::string_view::npos) return ImageInput::Keyframes;
  return ImageInput::ImgUrl;
}

// Only the id's text is checked, never its row. An id containing any of the three marks needs an
// input image, so a "-kf2v" id is caught here as well as in image_input_of.
bool wants_input_image(std::string_view model) {
  for (const std::string_view mark : {"-i2v", "-kf2v", "-r2v"}) {
    if (model.find(mark) != std::string_view::npos) return true;
  }
  // The edit prefix covers every id that starts with it, including the three edit rows. The last
  // test is an exact match, because that image-generation id has no mark in its name but its row
  // note says it errors on a bare prompt.
  return model.starts_with("qwen-image-edit") || model == "wan2.6-image";
}

}  // namespace catalog
