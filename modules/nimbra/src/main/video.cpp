// orvik nimbra video "<prompt>" …: submit a video task (text-, image- or
// reference-to-video, first and last frame), or wait for it with --wait.
#include "commands.hpp"
#include "credential.hpp"
#include "input_media.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/wire.hpp"
#include "progress.hpp"
#include "prompt_input.hpp"
#include "recording.hpp"
#include "storage.hpp"
#include "tasks.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;
using catalog::ImageInput;

// Chosen by whether --image was given; an explicit --model overrides both defaults.
constexpr std::string_view DEFAULT_MODEL = "wan2.6-t2v";
constexpr std::string_view DEFAULT_I2V_MODEL = "wan2.6-i2v-flash";
constexpr long SUBMIT_TIMEOUT_S = 60;
constexpr std::string_view USAGE_LINE =
    "usage: orvik nimbra video \"<prompt>\" [--model M] [--image FILE|URL] "
    "[--last-frame FILE|URL] [--duration N] [--wait|--submit]";

Json frame(const char* type, std::string url) {
  Json object = Json::object();
  object["type"] = type;
  object["url"] = std::move(url);
  return object;
}

// A URL passes unchanged; a local file becomes a data URL, or an oss:// URL
// when it is too big to inline.
std::expected<std::string, CommandError> picture_value(const std::string& picture,
                                                       LocalMedia& local) {
  // A URL passes unchanged; anything else is handed to LocalMedia, which prepares the local file
  // for the request.
  if (is_http_url(picture)) return picture;
  return local.picture(picture);
}

// "input": the prompt, then the picture in the model's input shape.
std::expected<Json, CommandError> video_input(Args args, const std::string& model,
                                              const std::string& prompt,
                                              const std::optional<std::string>& image,
                                              LocalMedia& local) {
  Json input = {{"prompt", prompt}};
  if (!image) return input;
  auto first = picture_value(*image, local);
  if (!first) return std::unexpected(first.error());
  // The catalog's input shape for the model decides where the picture goes; only the Media shape
  // reads --last-frame, so other shapes never look at it.
  switch (catalog::image_input_of(model)) {
    case ImageInput::ImgUrl:
      input["img_url"] = std::move(*first);
      break;
    case ImageInput::Media: {
      Json media = Json::array();
      media.push_back(frame("first_frame", std::move(*first)));
      if (const auto last = flag_value(args, "--last-frame")) {
        auto closing = picture_value(*last, local);
        if (!closing) return std::unexpected(closing.error());
        media.push_back(frame("last_frame", std::move(*closing)));
      }
      input["media"] = std::move(media);
      break;
    }
    case ImageInput::ReferenceUrls:
      input["reference_urls"] = Json::array();
      input["reference_urls"].push_back(std::move(*first));
      break;
    // Refused as a usage error before anything is sent.
    case ImageInput::Keyframes:
      return std::unexpected(usage("model " + model +
                                   " takes a keyframe pair this module cannot yet spell — use "
                                   "wan2.7-i2v, which takes --image as the first frame and "
                                   "--last-frame as the other end"));
  }
  return input;
}

std::expected<Json, CommandError> video_parameters(Args args, const std::string& model) {
  // Prompt extension stays on unless --no-prompt-extend is given; watermark is always sent as
  // false.
  Json parameters = {{"prompt_extend", !has_switch(args, "--no-prompt-extend")},
                     {"watermark", false}};
  // happyhorse models read --resolution and --ratio and ignore --size; every other model reads
  // only --size.
  if (model.starts_with("happyhorse")) {
    if (const auto resolution = flag_value(args, "--resolution"))
      parameters["resolution"] = *resolution;
    if (const auto ratio = flag_value(args, "--ratio")) parameters["ratio"] = *ratio;
  } else if (const auto size = flag_value(args, "--size")) {
    parameters["size"] = *size;
  }
  // An invalid --duration or seed fails the command; an absent one leaves its key out of the
  // parameters.
  const auto duration = int32_flag(args, "--duration");
  if (!duration) return std::unexpected(duration.error());
  if (*duration) parameters["duration"] = **duration;
  const auto seed = seed_value(args);
  if (!seed) return std::unexpected(seed.error());
  if (*seed) parameters["seed"] = **seed;
  return parameters;
}

}  // namespace

// Checks run in order: operands, model lookup, image against model, prompt, then credential, so
// usage errors never need a credential. Local pictures are prepared while the input is built and
// uploaded only after the whole body exists.
CommandResult video(Args args) {
  const bool json = has_switch(args, "--json");
  const bool wait = has_switch(args, "--wait");
  const auto image = flag_value(args, "--image");
  const auto operands = positionals(args, "video");
  if (operands.empty()) return std::unexpected(usage(std::string(USAGE_LINE)));
  const std::string model =
      flag_value(args, "--model").value_or(std::string(image ? DEFAULT_I2V_MODEL : DEFAULT_MODEL));
  const auto row = catalog::find_row(model, catalog::ModelKind::Video);
  if (!row) return std::unexpected(usage(row.error()));
  const bool wants_image = catalog::wants_input_image(model);
  // --image must match the model: text-to-video models refuse it and image-to-video models require
  // it.
  if (!wants_image && image)
    return std::unexpected(usage(
        "model " + model + " is text-to-video and ignores --image — pick an i2v model (e.g. " +
        std::string(DEFAULT_I2V_MODEL) + ")"));
  if (wants_image && !image)
    return std::unexpected(usage("model " + model + " is image-to-video — pass --image FILE|URL"));
  const auto prompt = read_prompt(operands.front(), USAGE_LINE);
  if (!prompt) return std::unexpected(prompt.error());
  note_model(model);
  note_prompt(*prompt);
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());

  LocalMedia media(model);
  auto input = video_input(args, model, *prompt, image, media);
  if (!input) return std::unexpected(input.error());
  auto parameters = video_parameters(args, model);
  if (!parameters) return std::unexpected(parameters.error());
  Json body = request_body(model, std::move(*input), std::move(*parameters));
  // media.upload receives the finished body; resolve_oss is then asked for only if something was
  // actually uploaded.
  if (auto stored = media.upload(*credential, body); !stored)
    return std::unexpected(stored.error());
  TransferLine line(request_line(model, SUBMIT_TIMEOUT_S));
  const auto answer =
      wire::post_url(*credential->host, credential->key, credential->source,
                     wire::native_url(*credential->host, catalog::endpoint_path((*row)->endpoint)),
                     body, media.take_files(),
                     {.async = true, .resolve_oss = !media.uploaded().empty()}, SUBMIT_TIMEOUT_S);
  line.stop();
  if (!answer) return std::unexpected(runtime_failure(answer.error()));
  // Without --wait the submit answer is reported at once, listing any uploaded files; submitting
  // is the default, and only --wait changes it.
  if (!wait) return report_submit(*answer, model, credential->host->name, json, media.uploaded());
  return wait_and_report(*credential, *answer, json, {}, media.uploaded());
}

}  // namespace nimbra
