// orvik nimbra image "<prompt>" …: generate or edit pictures on the sync
// lane or on one of the two async lanes, as the model's catalog row says.
#include <algorithm>

#include "commands.hpp"
#include "credential.hpp"
#include "gallery_store.hpp"
#include "input_media.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/wire.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "preview.hpp"
#include "progress.hpp"
#include "prompt_input.hpp"
#include "recording.hpp"
#include "storage.hpp"
#include "tasks.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;
using catalog::Endpoint;
using catalog::ModelKind;
using catalog::ModelRow;

constexpr std::string_view DEFAULT_MODEL = "wan2.6-t2i";
constexpr std::string_view DEFAULT_EDIT_MODEL = "qwen-image-edit-max";
constexpr std::string_view DEFAULT_SIZE = "1664*928";
// The async post only submits a task, so it gets a shorter timeout than the sync lane. On the sync
// lane the reply itself must carry the pictures.
constexpr long ASYNC_TIMEOUT_S = 60;
constexpr long SYNC_TIMEOUT_S = 240;
constexpr std::string_view USAGE_LINE =
    "usage: orvik nimbra image \"<prompt>\" [--model M] [--edit FILE]… [--size WxH] [--n N] "
    "[--wait|--submit]";

// The first image row of the model on an async lane, or the usage error.
std::expected<const ModelRow*, CommandError> async_row(const std::string& model) {
  // The loop gathers every async image id it passes so that the error can list the choices. On a
  // match it returns early, and the partial list is never used.
  std::vector<std::string_view> ids;
  for (const ModelRow& row : catalog::CATALOG) {
    if (row.kind != ModelKind::Image || !row.async) continue;
    if (row.id == model) return &row;
    ids.push_back(row.id);
  }
  return std::unexpected(usage("model " + model + " has no async lane — --submit is only for: " +
                               text::join_comma(ids) + " (or drop --submit)"));
}

// "seed" and "negative_prompt", in that order, when given.
std::expected<void, CommandError> add_seed_and_negative(Args args, Json& parameters) {
  // seed_value reports a bad seed as an error and a missing one as an empty optional. That is why
  // the value is dereferenced twice.
  const auto seed = seed_value(args);
  if (!seed) return std::unexpected(seed.error());
  if (*seed) parameters["seed"] = **seed;
  if (const auto negative = flag_value(args, "--negative"))
    parameters["negative_prompt"] = *negative;
  return {};
}

// The Text2Image lane: {"model","input":{"prompt"},"parameters"}.
std::expected<Json, CommandError> prompt_body(Args args, const std::string& model,
                                              const std::string& prompt, bool prompt_extend) {
  // The size defaults to DEFAULT_SIZE and must match one of the catalog's fixed sizes exactly as
  // text, so spellings that differ are rejected. "n" is pinned to 1 on this lane.
  const std::string size = flag_value(args, "--size").value_or(std::string(DEFAULT_SIZE));
  if (std::ranges::find(catalog::FIXED_SIZES, size) == catalog::FIXED_SIZES.end())
    return std::unexpected(usage("the async lane for " + model + " takes one of the fixed sizes: " +
                                 text::join_comma(catalog::FIXED_SIZES)));
  Json parameters = {
      {"size", size}, {"n", 1}, {"prompt_extend", prompt_extend}, {"watermark", false}};
  if (auto extra = add_seed_and_negative(args, parameters); !extra)
    return std::unexpected(extra.error());
  return request_body(model, Json{{"prompt", prompt}}, std::move(parameters));
}

// The messages body: the edit pictures as data URLs (or oss:// URLs when
// too big to inline), then the prompt text.
std::expected<Json, CommandError> messages_body(Args args, const std::string& model,
                                                const std::string& prompt, bool prompt_extend,
                                                const std::vector<std::string>& edits,
                                                LocalMedia& media) {
  // Pictures go in before the text part, in the order --edit gave them. The first picture that
  // cannot be read or typed stops the whole body.
  Json content = Json::array();
  for (const std::string& path : edits) {
    auto url = media.picture(path);
    if (!url) return std::unexpected(url.error());
    content.push_back(Json{{"image", std::move(*url)}});
  }
  content.push_back(Json{{"text", prompt}});
  Json parameters = {{"prompt_extend", prompt_extend}, {"watermark", false}};
  // Unlike the Text2Image lane, the size is passed through unchecked here.
  if (const auto size = flag_value(args, "--size")) parameters["size"] = *size;
  // "n" is sent only when --n is given. A non-integer such as "two" fails before the range check;
  // 0 and 7 fail the range check; 1 through 6 are accepted.
  if (const auto n_text = flag_value(args, "--n")) {
    const auto n = parse_int32(*n_text);
    if (!n)
      return std::unexpected(usage("--n needs an integer, got " + text::quoted_literal(*n_text)));
    if (*n < 1 || *n > 6)
      return std::unexpected(
          usage("--n is 1–6 for the 2.0/3.0 series and fixed at 1 for max/plus/image"));
    parameters["n"] = *n;
  }
  if (auto extra = add_seed_and_negative(args, parameters); !extra)
    return std::unexpected(extra.error());
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json input = Json::object();
  input["messages"] = Json::array();
  input["messages"].push_back(std::move(message));
  return request_body(model, std::move(input), std::move(parameters));
}

}  // namespace

// The command parses its flags and chooses the model, then rejects bad model and --edit
// combinations before any file or network work. Next it resolves the catalog row, reads the prompt
// and picks a credential. Finally it builds and uploads the body, posts it, and then reports a
// submitted task, waits on it, or saves the pictures from a sync answer.
CommandResult image(Args args) {
  const bool json = has_switch(args, "--json");
  const bool submit = has_switch(args, "--submit");
  const std::vector<std::string> edits = flag_values(args, "--edit");
  const auto operands = positionals(args, "image");
  if (operands.empty()) return std::unexpected(usage(std::string(USAGE_LINE)));
  // Without --model, the default depends on whether --edit was given: the plain generation model
  // without it, the edit model with it.
  const std::string model =
      flag_value(args, "--model")
          .value_or(std::string(edits.empty() ? DEFAULT_MODEL : DEFAULT_EDIT_MODEL));
  // A model that needs an input image is refused without --edit before any lookup, prompt read or
  // request.
  if (catalog::wants_input_image(model) && edits.empty())
    return std::unexpected(usage(
        "model " + model + " edits reference images — pass --edit FILE (for a bare prompt use " +
        std::string(DEFAULT_MODEL) + ")"));
  const ModelRow* row = nullptr;
  // With --submit, only image rows that have an async lane qualify. Otherwise any catalog row for
  // the model as an image model is taken.
  if (submit) {
    const auto found = async_row(model);
    if (!found) return std::unexpected(found.error());
    row = *found;
  } else {
    const auto found = catalog::find_row(model, ModelKind::Image);
    if (!found) return std::unexpected(usage(found.error()));
    row = *found;
  }
  const auto read = read_prompt(operands.front(), USAGE_LINE);
  if (!read) return std::unexpected(read.error());
  const std::string& prompt = *read;
  note_model(model);
  note_prompt(prompt);
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());
  const resolve::Host& host = *credential->host;
  const bool prompt_extend = !has_switch(args, "--no-prompt-extend");

  // Only the Text2Image endpoint gets the prompt-only body. Every other endpoint gets the messages
  // body with the edit pictures.
  const bool text2image = row->endpoint == Endpoint::Text2Image;
  LocalMedia media(model);
  auto body = text2image ? prompt_body(args, model, prompt, prompt_extend)
                         : messages_body(args, model, prompt, prompt_extend, edits, media);
  if (!body) return std::unexpected(body.error());
  // The upload runs before the generation post, so a storage failure ends the command before any
  // generation request is sent.
  if (auto stored = media.upload(*credential, *body); !stored)
    return std::unexpected(stored.error());
  // Only MultimodalGeneration answers synchronously; Text2Image and any other endpoint post on the
  // async lane.
  const bool async = row->endpoint != Endpoint::MultimodalGeneration;
  const long timeout_s = async ? ASYNC_TIMEOUT_S : SYNC_TIMEOUT_S;
  TransferLine line(request_line(model, timeout_s));
  const auto answer = wire::post_url(
      host, credential->key, credential->source,
      wire::native_url(host, catalog::endpoint_path(row->endpoint)), *body, media.take_files(),
      {.async = async, .resolve_oss = !media.uploaded().empty()}, timeout_s);
  // The progress line is stopped before the answer is checked, so it is cleared on failure as
  // well.
  line.stop();
  if (!answer) return std::unexpected(runtime_failure(answer.error()));

  if (async) {
    // Text2Image tasks are always reported as submitted, as is anything under --submit. Other
    // async rows are waited on and previewed.
    if (text2image || submit)
      return report_submit(*answer, model, host.name, json, media.uploaded());
    return wait_and_report(*credential, *answer, json, picture_preview(args, json),
                           media.uploaded());
  }
  // A sync answer with no picture URL is a failure, and the compacted, escaped answer is shown so
  // the reply can be inspected.
  const auto urls = choice_image_urls(*answer);
  if (urls.empty())
    return std::unexpected(
        runtime_failure("no image in answer: " + text::escape_controls(compact_json(*answer))));
  const auto saved = save_urls(urls, "image");
  if (!saved) return std::unexpected(saved.error());
  report_saved(*saved, *answer, host.name, json, picture_preview(args, json), media.uploaded());
  return {};
}

}  // namespace nimbra
