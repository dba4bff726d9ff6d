// orvik nimbra speech "<text>" …: synthesise speech on the synchronous lane
// and save the audio into the gallery.
#include "commands.hpp"
#include "credential.hpp"
#include "gallery_store.hpp"
#include "input_media.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/wire.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "prompt_input.hpp"
#include "recording.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

// Used when --model or --voice is not given.
constexpr std::string_view DEFAULT_SPEECH_MODEL = "qwen3-tts-flash";
constexpr std::string_view DEFAULT_VOICE = "Cherry";
// Passed both to request_line and to wire::post, so the line's "of 120 s" names the same limit the
// request is given.
constexpr long SPEECH_TIMEOUT_S = 120;

}  // namespace

CommandResult speech(Args args) {
  // Refused before anything else is looked at.
  if (has_switch(args, "--submit"))
    return std::unexpected(usage(
        "speech is synchronous on DashScope — there is no async lane to submit to; drop --submit"));
  const auto voice = flag_value(args, "--voice");
  // "list" or "?" prints the voices and succeeds without a prompt, model check or credential.
  if (voice == "list" || voice == "?") {
    out_line("voices (common multilingual set): " + text::join_comma(catalog::VOICES));
    out_line("full table: vendor-spec/api-reference/speech-synthesis/qwen-tts/voice-list.md");
    return {};
  }
  const bool json = has_switch(args, "--json");
  const auto operands = positionals(args, "speech");
  const std::string usage_line =
      "usage: orvik nimbra speech \"<text>\" [--model M] [--voice V] [--language L] — voices: " +
      text::join_comma(catalog::VOICES) + " (or --voice list)";
  if (operands.empty()) return std::unexpected(usage(usage_line));
  const std::string model = flag_value(args, "--model").value_or(std::string(DEFAULT_SPEECH_MODEL));
  // The model is checked as a speech model before the prompt is read, so a bad --model does not
  // consume standard input.
  const auto row = catalog::find_row(model, catalog::ModelKind::Speech);
  if (!row) return std::unexpected(usage(row.error()));
  const auto text = read_prompt(operands.front(), usage_line);
  if (!text) return std::unexpected(text.error());
  note_model(model);
  note_prompt(*text);
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());

  // language_type and instructions are sent only when their flags are given.
  Json input = {{"text", *text}, {"voice", voice.value_or(std::string(DEFAULT_VOICE))}};
  if (const auto language = flag_value(args, "--language")) input["language_type"] = *language;
  if (const auto instructions = flag_value(args, "--instructions"))
    input["instructions"] = *instructions;
  const Json body = {{"model", model}, {"input", std::move(input)}};
  TransferLine line(request_line(model, SPEECH_TIMEOUT_S));
  const auto answer =
      wire::post(*credential->host, credential->key, credential->source,
                 catalog::endpoint_path((*row)->endpoint), body, false, SPEECH_TIMEOUT_S);
  // The line is erased before any error or save output is written.
  line.stop();
  if (!answer) return std::unexpected(runtime_failure(answer.error()));
  const std::string* url = json_pointer::string_at(*answer, "/output/audio/url");
  // An answer without an audio url fails and shows the whole answer, compacted and with controls
  // escaped.
  if (url == nullptr)
    return std::unexpected(
        runtime_failure("no audio url in answer: " + text::escape_controls(compact_json(*answer))));
  // The audio is fetched into the gallery under the kind "speech", then reported as text or JSON.
  const auto saved = save_urls({*url}, "speech");
  if (!saved) return std::unexpected(saved.error());
  report_saved(*saved, *answer, credential->host->name, json);
  return {};
}

}  // namespace nimbra
