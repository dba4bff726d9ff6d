// orvik nimbra transcribe FILE|URL …: the text of a recording, on the quick
// synchronous lane for short local files, else as a file-transcription
// task that is polled, fetched and printed (or only submitted).
#include "commands.hpp"
#include "credential.hpp"
#include "input_media.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/wire.hpp"
#include "orvik/json_pointer.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "storage.hpp"
#include "tasks.hpp"
#include "transcript.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

// The default only for a local recording whose data URL fits under SYNC_DATA_URL_LIMIT and when no
// speakers, subtitles or --submit are asked for.
constexpr std::string_view SYNC_MODEL = "qwen3-asr-flash";
// The default for every other case: remote URLs, recordings too large to inline, and any request
// for speakers, subtitles or --submit.
constexpr std::string_view FILE_MODEL = "fun-asr";
// Singled out by task_body and unfit: this model takes one file_url with channel parameters
// instead of a file_urls array, and it cannot label speakers.
constexpr std::string_view FILETRANS_MODEL = "qwen3-asr-flash-filetrans";
// The quick lane takes a data URL of at most 10 MB (decimal, to be safe).
constexpr std::uint64_t SYNC_DATA_URL_LIMIT = 10'000'000;
// The quick lane waits for the whole transcript in one request, so its timeout is far longer than
// the submit timeout, which covers only creating the task.
constexpr long SYNC_TIMEOUT_S = 300;
constexpr long SUBMIT_TIMEOUT_S = 60;
constexpr std::string_view USAGE_LINE =
    "usage: orvik nimbra transcribe FILE|URL [--model M] [--language L] [--speakers] "
    "[--srt|--vtt|--json] [--submit]";

// Parsed switches only; the model and the source operand are read separately by transcribe.
struct Options {
  TranscriptFormat format = TranscriptFormat::Text;
  bool speakers = false;
  bool submit = false;
  std::optional<std::string> language;
};

// Each format switch that is present overwrites the format and is counted, so passing two of them
// is a usage error instead of last-one-wins; with no --language, language stays unset and neither
// request body sends one.
std::expected<Options, CommandError> read_options(Args args) {
  Options options;
  int formats = 0;
  for (const auto& [flag, format] :
       {std::pair{"--srt", TranscriptFormat::Srt}, std::pair{"--vtt", TranscriptFormat::Vtt},
        std::pair{"--json", TranscriptFormat::Json}}) {
    if (!has_switch(args, flag)) continue;
    options.format = format;
    ++formats;
  }
  if (formats > 1) return std::unexpected(usage("choose one of --srt, --vtt and --json"));
  options.speakers = has_switch(args, "--speakers");
  options.submit = has_switch(args, "--submit");
  options.language = flag_value(args, "--language");
  return options;
}

// The length of the data URL a file of `size` bytes becomes.
std::uint64_t data_url_size(const wire::InlineFile& file) {
  // Worked example: a 10-byte file with mime "audio/wav" (9 characters) gives 13 + 9 + (12 / 3 * 4
  // = 16) = 38 characters, since base64 turns every started 3 bytes into 4.
  return 13 + file.mime.size() + (file.size + 2) / 3 * 4;  // "data:" mime ";base64,"
}

// The model's limits against what was asked of it; the usage error, if any.
std::optional<CommandError> unfit(const catalog::ModelRow& row, const Options& options) {
  const std::string model(row.id);
  // Checks run in order and the first failure is returned, so asking a synchronous model for both
  // --submit and --srt reports only the submit problem.
  if (!row.async && options.submit)
    return usage(model +
                 " answers at once — there is no task to submit; drop --submit or pick a "
                 "file-transcription model (fun-asr, paraformer-v2, qwen3-asr-flash-filetrans)");
  if (!row.async && (options.speakers || options.format == TranscriptFormat::Srt ||
                     options.format == TranscriptFormat::Vtt))
    return usage(model +
                 " gives no timings or speakers — subtitles and --speakers need a "
                 "file-transcription model (fun-asr, paraformer-v2, qwen3-asr-flash-filetrans)");
  // Only the filetrans model is refused here; the other asynchronous models accept --speakers.
  if (options.speakers && row.id == FILETRANS_MODEL)
    return usage(model + " does not tell speakers apart — use fun-asr or paraformer-v2");
  return std::nullopt;
}

// One user message whose single content part carries the audio: the string files.add returned for
// a local file, or the remote URL. enable_itn is always sent as false, and language only when
// given.
Json sync_body(std::string_view model, std::string audio, const Options& options) {
  Json part = {{"type", "input_audio"}, {"input_audio", {{"data", std::move(audio)}}}};
  Json message = {{"role", "user"}, {"content", Json::array({std::move(part)})}};
  Json asr_options = Json::object();
  if (options.language) asr_options["language"] = *options.language;
  asr_options["enable_itn"] = false;
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({std::move(message)});
  body["stream"] = false;
  body["asr_options"] = std::move(asr_options);
  return body;
}

// Two body shapes: the filetrans model gets one file_url, channel 0 and a plain language; the
// others get a file_urls array, the language as a one-element hint list, and diarization only when
// --speakers is set.
Json task_body(std::string_view model, const std::string& url, const Options& options) {
  Json input = Json::object();
  Json parameters = Json::object();
  if (model == FILETRANS_MODEL) {
    input["file_url"] = url;
    parameters["channel_id"] = Json::array({0});
    if (options.language) parameters["language"] = *options.language;
    parameters["enable_itn"] = false;
  } else {
    input["file_urls"] = Json::array({url});
    if (options.language) parameters["language_hints"] = Json::array({*options.language});
    if (options.speakers) parameters["diarization_enabled"] = true;
  }
  return request_body(model, std::move(input), std::move(parameters));
}

// The quick lane: the recording inlined (or its URL), the text at once.
CommandResult transcribe_now(const resolve::Credential& credential, std::string_view model,
                             std::string audio, wire::InlineFiles files, const Options& options) {
  const Json body = sync_body(model, std::move(audio), options);
  TransferLine line(request_line(model, SYNC_TIMEOUT_S));
  const auto answer = wire::post_url(*credential.host, credential.key, credential.source,
                                     resolve::compatible_v1(*credential.host) + "/chat/completions",
                                     body, std::move(files), {}, SYNC_TIMEOUT_S);
  // Stopped right after the request returns and before the result is checked, so the progress line
  // ends on both the success and the failure path.
  line.stop();
  if (!answer) return std::unexpected(runtime_failure(answer.error()));
  auto transcript = sync_transcript(*answer);
  if (!transcript) return std::unexpected(runtime_failure(transcript.error()));
  // Set here because sync_transcript leaves the model unset; it appears only in JSON output.
  transcript->model = std::string(model);
  out(render_transcript(*transcript, options.format, options.speakers));
  return {};
}

// The file lane: a task on the recording's URL, polled unless only
// submitted.
CommandResult transcribe_task(const resolve::Credential& credential, const catalog::ModelRow& row,
                              const std::string& url, std::vector<std::string> uploaded,
                              const Options& options) {
  const std::string model(row.id);
  const Json body = task_body(model, url, options);
  TransferLine line(request_line(model, SUBMIT_TIMEOUT_S));
  const auto answer =
      wire::post_url(*credential.host, credential.key, credential.source,
                     wire::native_url(*credential.host, catalog::endpoint_path(row.endpoint)), body,
                     {}, {.async = true, .resolve_oss = !uploaded.empty()}, SUBMIT_TIMEOUT_S);
  line.stop();
  if (!answer) return std::unexpected(runtime_failure(answer.error()));
  // With --submit nothing is polled; the submit answer is reported and --json only changes how
  // that report is printed.
  if (options.submit)
    return report_submit(*answer, model, credential.host->name,
                         options.format == TranscriptFormat::Json);
  // The task id is needed only for polling, so a submit answer without one fails only on this
  // path.
  const std::string* id = json_pointer::string_at(*answer, "/output/task_id");
  if (id == nullptr) return std::unexpected(runtime_failure("no task_id in submit answer"));
  const auto final_answer = poll_task(credential, *id);
  if (!final_answer) return std::unexpected(final_answer.error());
  // A task that ended with a failure status becomes the error; transcription URLs are read only
  // from a task that passed this check.
  if (auto failure = task_failure(*final_answer)) return std::unexpected(std::move(*failure));
  // uploaded is passed on so the JSON output can list the local files that went through storage.
  return report_transcription(*final_answer, model, std::move(uploaded), options.format,
                              options.speakers, fetch_transcription);
}

}  // namespace

// Order matters: options and the local file are checked before a model is chosen, because the
// default model depends on whether the file fits inline; the credential is picked only after every
// usage check has passed.
CommandResult transcribe(Args args) {
  const auto operands = positionals(args, "transcribe");
  if (operands.empty()) return std::unexpected(usage(std::string(USAGE_LINE)));
  const auto options = read_options(args);
  if (!options) return std::unexpected(options.error());
  const std::string& source = operands.front();
  // A remote source is never opened or uploaded; its URL goes into the request body as it stands.
  const bool remote = is_http_url(source);

  std::optional<wire::InlineFile> recording;
  if (!remote) {
    auto opened = open_recording(source);
    if (!opened) return std::unexpected(opened.error());
    recording = std::move(*opened);
  }
  const bool wants_timings = options->speakers || options->submit ||
                             options->format == TranscriptFormat::Srt ||
                             options->format == TranscriptFormat::Vtt;
  // recording is empty for a remote source, so fits_inline is false and remote URLs always default
  // to FILE_MODEL.
  const bool fits_inline = recording && data_url_size(*recording) <= SYNC_DATA_URL_LIMIT;
  // Example: a 6 MB local file with --srt fits inline, but wants_timings is true, so the default
  // is FILE_MODEL; an explicit --model overrides either default.
  const std::string model =
      flag_value(args, "--model")
          .value_or(std::string(fits_inline && !wants_timings ? SYNC_MODEL : FILE_MODEL));
  const auto row = catalog::find_row(model, catalog::ModelKind::Asr);
  if (!row) return std::unexpected(usage(row.error()));
  if (auto problem = unfit(**row, *options)) return std::unexpected(std::move(*problem));
  // Reachable only when --model names a synchronous model explicitly, since an oversized file
  // would otherwise have defaulted to FILE_MODEL.
  if (!(*row)->async && recording && !fits_inline)
    return std::unexpected(runtime_failure(
        source + " is too large for " + model +
        " (a data URL over 10 MB) — use a file-transcription model such as fun-asr"));
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());

  if (!(*row)->async) {
    wire::InlineFiles files;
    // A local recording is handed to files, which travels with the request, and the body carries
    // the string add returns for it.
    std::string audio = remote ? source : files.add(std::move(*recording));
    return transcribe_now(*credential, model, std::move(audio), std::move(files), *options);
  }
  // Remote sources skip storage; the empty uploaded list keeps resolve_oss off in the submit
  // request.
  if (remote) return transcribe_task(*credential, **row, source, {}, *options);
  // File transcription reads only URLs: the recording goes to the storage.
  const auto stored = upload_to_storage(*credential->host, credential->key, credential->source,
                                        model, std::move(*recording));
  if (!stored) return std::unexpected(stored.error());
  // The stored URL replaces the source in the request, while the original path is kept in uploaded
  // for the report.
  return transcribe_task(*credential, **row, *stored, {source}, *options);
}

}  // namespace nimbra
