// `chat`: one prompt to a chat model on the OpenAI-compatible surface,
// streamed to standard output, collected as JSON, or the raw answer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_body.hpp"
#include "chat_loop.hpp"
#include "chat_media.hpp"
#include "chat_options.hpp"
#include "commands.hpp"
#include "conversation.hpp"
#include "credential.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/resolve.hpp"
#include "nimbra/wire.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "prompt_input.hpp"
#include "recording.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view DEFAULT_CHAT_MODEL = "qwen3.8-max";
// Models billed to the credits wallet, always on the intl host.
constexpr std::string_view MARKETPLACE_PREFIX = "ZHIPU/";
constexpr long CHAT_TIMEOUT_S = 300;

constexpr std::string_view USAGE_LINE =
    "usage: orvik nimbra chat \"<prompt>\" [--model M] [--host intl|asia] [--system S] "
    "[--max-tokens N] [--reasoning-effort L] [--no-think] [--raw|--json]";

std::expected<std::optional<std::int32_t>, CommandError> max_tokens_of(Args args) {
  const std::optional<std::string> value = flag_value(args, "--max-tokens");
  if (!value) return std::nullopt;
  const std::optional<std::int32_t> number = parse_int32(*value);
  if (!number || *number < 1) {
    return std::unexpected(
        usage("--max-tokens needs a positive integer, got " + text::quoted_literal(*value)));
  }
  return number;
}

// Full lower-casing as far as the effort words can tell: U+0130 (capital I
// with dot above) is the one character whose full lower case is two
// characters, "i" and U+0307, so that "MİNIMAL" is not taken for "minimal".
std::string full_lower(std::string_view value) {
  constexpr std::string_view DOTTED_CAPITAL_I = "\u0130";
  std::string lower;
  for (std::size_t at; (at = value.find(DOTTED_CAPITAL_I)) != std::string_view::npos;) {
    lower += text::to_lower(value.substr(0, at));
    lower += "i\u0307";
    value.remove_prefix(at + DOTTED_CAPITAL_I.size());
  }
  return lower + text::to_lower(value);
}

std::expected<std::optional<std::string_view>, CommandError> reasoning_effort_of(Args args) {
  const std::optional<std::string> value = flag_value(args, "--reasoning-effort");
  if (!value) return std::nullopt;
  const std::string lower = full_lower(*value);
  for (const std::string_view word : REASONING_EFFORTS) {
    if (word == lower) return word;
  }
  return std::unexpected(usage("unknown reasoning effort " + text::quoted_literal(lower) +
                               " — expected low|medium|high|max|xhigh (qwen3.8 dial: "
                               "low|medium|xhigh; GLM-5.3: low|high|max)"));
}

// Marketplace models ride the credits key on the intl host; the rest honour --host.
std::expected<resolve::Credential, CommandError> credential_for(
    std::string_view model, Args args, const std::optional<std::string>& fallback_host) {
  if (!model.starts_with(MARKETPLACE_PREFIX)) return pick_credential(args, fallback_host);
  std::optional<resolve::KeyAndSource> credits = resolve::resolve_credits();
  if (!credits) {
    return std::unexpected(runtime_failure(
        "marketplace models (ZHIPU/…) ride a separate billing wallet: set "
        "DASHSCOPE_API_KEY_CREDITS (env, or `secrets set DASHSCOPE_API_KEY_CREDITS`) — the plain "
        "DASHSCOPE_API_KEY cannot reach them"));
  }
  resolve::Credential credential{std::move(credits->key), std::move(credits->source),
                                 &resolve::host_of(resolve::HostKind::Intl)};
  note_credential(credential);
  return credential;
}

// The status line until the answer's first text: the model and the wait.
TransferLine::Describe waiting_line(std::string_view model) {
  return [model = std::string(model)](const wire::Progress& progress) {
    return chat_wait_text(model, progress);
  };
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// One request: whom it goes to, as whom, and what it carries.
struct ChatCall {
  resolve::Credential cred;
  std::string model;
  Json body;
  wire::InlineFiles files;
  bool show_reasoning = false;
  // The local files that went through the temporary storage; the body
  // names them by oss:// URL.
  std::vector<std::string> uploaded = {};
};

// --raw: one non-streamed request, the whole answer pretty-printed.
CommandResult print_raw(ChatCall call) {
  TransferLine line(waiting_line(call.model));
  const auto answer = wire::chat_post(
      *call.cred.host, call.cred.key, call.cred.source, call.body,
      wire::ChatExtras{std::move(call.files), {}, !call.uploaded.empty()}, CHAT_TIMEOUT_S);
  line.stop();
  if (!answer) return std::unexpected(runtime_failure(answer.error()));
  note_chat_answer(*answer);
  out_json_pretty(*answer);
  return {};
}

// --json: the deltas collected, then one document with the provenance (and
// the reasoning, when it was asked for).
CommandResult print_collected(ChatCall call) {
  std::string collected;
  std::string reasoning;
  bool oversized = false;
  // Endless deltas stop the stream, not the memory: both texts share the limit.
  const auto keep = [&](std::string& into, std::string_view delta) {
    if (delta.size() > wire::MAX_COLLECTED_TEXT - collected.size() - reasoning.size()) {
      oversized = true;
      return false;
    }
    into += delta;
    return true;
  };
  TransferLine line(waiting_line(call.model));
  wire::ChatExtras extras{std::move(call.files), {}, !call.uploaded.empty()};
  // The reasoning is printed only when asked for, and kept in the history
  // either way.
  extras.reasoning = [&](std::string_view delta) {
    if (call.show_reasoning) return keep(reasoning, delta);
    note_chat_reasoning(delta);
    return true;
  };
  const auto done =
      wire::chat_stream(*call.cred.host, call.cred.key, call.cred.source, call.body,
                        std::move(extras), CHAT_TIMEOUT_S, [&](std::string_view delta) {
                          line.stop();
                          return keep(collected, delta);
                        });
  line.stop();
  note_chat_text(collected);
  note_chat_reasoning(reasoning);
  if (done) note_chat_done(*done);
  if (oversized)
    return std::unexpected(
        runtime_failure(wire::too_large("answer from " + std::string(call.cred.host->name))));
  if (!done) return std::unexpected(runtime_failure(done.error()));
  if (text::trim(collected).empty())
    return std::unexpected(runtime_failure("the model returned no text"));
  Json document = Json::object();
  document["text"] = collected;
  if (call.show_reasoning) document["reasoning"] = reasoning;
  document["model"] = call.model;
  document["host"] = call.cred.host->name;
  document["key_source"] = call.cred.source;
  document["finish_reason"] = optional_json(done->finish_reason);
  document["usage"] = optional_json(done->usage);
  if (!call.uploaded.empty()) document["uploaded"] = call.uploaded;
  out_json(document);
  return {};
}

// Network text for standard error: its line feeds kept, every other
// control escaped.
std::string shown_reasoning(std::string_view delta) {
  std::string shown;
  for (std::size_t at = 0;;) {
    const auto end = delta.find('\n', at);
    shown += text::escape_controls(delta.substr(at, end - at));
    if (end == std::string_view::npos) return shown;
    shown += '\n';
    at = end + 1;
  }
}

// The reasoning as it arrives, on standard error; one blank line ends it.
class ReasoningShown {
 public:
  explicit ReasoningShown(TransferLine& line) : line_(line) {}
  void add(std::string_view delta) {
    line_.stop();
    err_dim(shown_reasoning(delta));
    shown_ = true;
    at_line_start_ = delta.ends_with('\n');
  }
  // Before the answer: a blank line after the reasoning.
  void end_with_blank_line() {
    if (!shown_ || ended_) return;
    err(at_line_start_ ? "\n" : "\n\n");
    ended_ = true;
  }
  // Before an error: the reasoning's last line ended.
  void end_line() {
    if (shown_ && !ended_ && !at_line_start_) err("\n");
    ended_ = true;
  }

 private:
  TransferLine& line_;
  bool shown_ = false;
  bool ended_ = false;
  bool at_line_start_ = true;
};

// The default: each delta written and flushed as it arrives, one line feed
// at the end; on a terminal, the token counts after it. Text written before
// a failure stays written. A reader that has gone stops the stream at once:
// the rest of the answer is paid for and read by nobody.
CommandResult print_streamed(ChatCall call) {
  bool printed = false;
  TransferLine line(waiting_line(call.model));
  ReasoningShown reasoning(line);
  wire::ChatExtras extras{std::move(call.files), {}, !call.uploaded.empty()};
  extras.reasoning = [&](std::string_view delta) {
    note_chat_reasoning(delta);
    if (call.show_reasoning && !printed) reasoning.add(delta);
    return true;
  };
  const auto done =
      wire::chat_stream(*call.cred.host, call.cred.key, call.cred.source, call.body,
                        std::move(extras), CHAT_TIMEOUT_S, [&](std::string_view delta) {
                          if (delta.empty()) return true;
                          if (!printed) {
                            line.stop();
                            reasoning.end_with_blank_line();
                          }
                          printed = true;
                          note_chat_text(delta);
                          out(delta);
                          flush_out();
                          return out_error() == 0;
                        });
  line.stop();
  reasoning.end_line();
  if (done) note_chat_done(*done);
  if (out_error() != 0) return std::unexpected(runtime_failure(out_error_message()));
  if (!done) return std::unexpected(runtime_failure(done.error()));
  if (!printed) return std::unexpected(runtime_failure("the model returned no text"));
  out("\n");
  if (styled_stderr() && done->usage) {
    if (const auto summary = usage_summary(*done->usage)) {
      flush_out();
      err_dim(*summary);
      err("\n");
    }
  }
  return {};
}

}  // namespace

Json chat_body(std::string_view model, std::string_view prompt,
               std::optional<std::string_view> system, std::optional<std::int32_t> max_tokens,
               std::optional<std::string_view> reasoning_effort, bool no_think, bool stream) {
  Json messages = Json::array();
  if (system) messages.push_back(Json{{"role", "system"}, {"content", *system}});
  messages.push_back(Json{{"role", "user"}, {"content", prompt}});
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  if (stream) body["stream_options"] = Json{{"include_usage", true}};
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (reasoning_effort) body["reasoning_effort"] = *reasoning_effort;
  if (no_think) body["enable_thinking"] = false;
  return body;
}

namespace {

// The checks of the attachments and answer options that come before the
// prompt is read: usage errors only, or a schema file that cannot be read.
struct ChatChecks {
  std::vector<MediaAttachment> attachments;
  std::optional<Json> response_format;
};

std::expected<ChatChecks, CommandError> check_chat_options(Args args, const catalog::ModelRow& row,
                                                           bool raw) {
  ChatChecks checks;
  checks.attachments = attachments_of(args);
  if (auto reads = check_model_reads(row, checks.attachments); !reads)
    return std::unexpected(reads.error());
  if (raw && row.omni)
    return std::unexpected(usage("model " + std::string(row.id) +
                                 " answers only as a stream — drop --raw (--json collects the "
                                 "streamed answer)"));
  auto format = response_format_of(args);
  if (!format) return std::unexpected(format.error());
  checks.response_format = std::move(*format);
  return checks;
}

// What the history keeps of the new message: URLs as they went. A local
// file went inlined or through the temporary storage, and neither can be
// sent again from the history, so its part becomes the text that says so.
Json content_for_history(const Json& content, const std::vector<MediaAttachment>& attachments) {
  if (!content.is_array()) return content;
  Json kept = content;
  for (std::size_t i = 0; i < attachments.size() && i < kept.size(); ++i)
    if (!attachments[i].url)
      kept[i] = Json{
          {"type", "text"},
          {"text", "[attachment no longer available: " +
                       std::filesystem::path(attachments[i].source).filename().string() + "]"}};
  return kept;
}

}  // namespace

CommandResult chat(Args args) {
  const bool json = has_switch(args, "--json");
  const bool raw = has_switch(args, "--raw");
  const bool no_think = has_switch(args, "--no-think");
  const std::vector<std::string> operands = positionals(args, "chat");
  if (operands.empty() && !interactive_terminals())
    return std::unexpected(usage(std::string(USAGE_LINE)));

  const auto earlier = continued_conversation(args);
  if (!earlier) return std::unexpected(earlier.error());
  const std::string model =
      flag_value(args, "--model")
          .value_or(*earlier ? (*earlier)->model : std::string(DEFAULT_CHAT_MODEL));
  const auto row = catalog::find_row(model, catalog::ModelKind::Chat);
  if (!row) return std::unexpected(usage(row.error()));
  const auto max_tokens = max_tokens_of(args);
  if (!max_tokens) return std::unexpected(max_tokens.error());
  const auto effort = reasoning_effort_of(args);
  if (!effort) return std::unexpected(effort.error());
  auto checks = check_chat_options(args, **row, raw);
  if (!checks) return std::unexpected(checks.error());
  if (operands.empty()) {
    auto credential =
        credential_for(model, args, *earlier ? std::optional((*earlier)->host) : std::nullopt);
    if (!credential) return std::unexpected(credential.error());
    std::optional<std::string> system = flag_value(args, "--system");
    if (!system && *earlier) system = (*earlier)->system;
    return chat_loop(LoopStart{std::move(*credential), model, std::move(system), *max_tokens,
                               *effort, no_think, *earlier});
  }
  // Standard input and the files are read after the arguments are checked
  // and before any key is resolved.
  const auto prompt =
      read_prompt_with_files(operands.front(), flag_values(args, "--file"), USAGE_LINE);
  if (!prompt) return std::unexpected(prompt.error());
  std::optional<std::string> system = flag_value(args, "--system");
  if (!system && *earlier) system = (*earlier)->system;
  if (checks->response_format) {
    if (auto mentions = check_mentions_json(*checks->response_format, *prompt, system); !mentions)
      return std::unexpected(mentions.error());
  }
  LocalMedia media(model);
  std::optional<Json> content;
  if (!checks->attachments.empty()) {
    auto parts = user_content(checks->attachments, *prompt, media);
    if (!parts) return std::unexpected(parts.error());
    content = std::move(*parts);
  }
  auto credential =
      credential_for(model, args, *earlier ? std::optional((*earlier)->host) : std::nullopt);
  if (!credential) return std::unexpected(credential.error());

  Json body = chat_body(model, *prompt, system, *max_tokens, *effort, no_think, !raw);
  if (content) body["messages"].back()["content"] = std::move(*content);
  if (*earlier) add_earlier_turns(body, (*earlier)->messages);
  add_answer_options(body, has_switch(args, "--search"), checks->response_format);
  if (auto stored = media.upload(*credential, body); !stored)
    return std::unexpected(stored.error());
  note_model(model);
  note_prompt(*prompt);
  {
    Json noted = body;
    noted["messages"].back()["content"] =
        content_for_history(body["messages"].back()["content"], checks->attachments);
    note_chat_request(noted, *earlier, system);
  }
  ChatCall call{std::move(*credential),
                model,
                std::move(body),
                media.take_files(),
                has_switch(args, "--show-reasoning"),
                media.uploaded()};
  if (raw) return print_raw(std::move(call));
  if (json) return print_collected(std::move(call));
  return print_streamed(std::move(call));
}

}  // namespace nimbra
