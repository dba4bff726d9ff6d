// `chat`: one prompt to a chat model on the OpenAI-compatible surface,
// streamed to standard output, collected as JSON, or the raw answer.
#include <optional>
#include <string>
#include <string_view>

#include "chat_body.hpp"
#include "chat_loop.hpp"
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

// --raw: one non-streamed request, the whole answer pretty-printed.
CommandResult print_raw(const resolve::Credential& cred, std::string_view model, const Json& body) {
  TransferLine line(waiting_line(model));
  const auto answer = wire::chat_post(*cred.host, cred.key, cred.source, body, CHAT_TIMEOUT_S);
  line.stop();
  if (!answer) return std::unexpected(runtime_failure(answer.error()));
  note_chat_answer(*answer);
  out_json_pretty(*answer);
  return {};
}

// --json: the deltas collected, then one document with the provenance.
CommandResult print_collected(const resolve::Credential& cred, std::string_view model,
                              const Json& body) {
  std::string collected;
  bool oversized = false;
  TransferLine line(waiting_line(model));
  const auto done = wire::chat_stream(
      *cred.host, cred.key, cred.source, body, CHAT_TIMEOUT_S, [&](std::string_view delta) {
        line.stop();
        // Endless deltas stop the stream, not the memory.
        if (delta.size() > wire::MAX_COLLECTED_TEXT - collected.size()) {
          oversized = true;
          return false;
        }
        collected += delta;
        return true;
      });
  line.stop();
  note_chat_text(collected);
  if (done) note_chat_done(*done);
  if (oversized)
    return std::unexpected(
        runtime_failure(wire::too_large("answer from " + std::string(cred.host->name))));
  if (!done) return std::unexpected(runtime_failure(done.error()));
  if (text::trim(collected).empty())
    return std::unexpected(runtime_failure("the model returned no text"));
  Json document = Json::object();
  document["text"] = collected;
  document["model"] = model;
  document["host"] = cred.host->name;
  document["key_source"] = cred.source;
  document["finish_reason"] = optional_json(done->finish_reason);
  document["usage"] = optional_json(done->usage);
  out_json(document);
  return {};
}

// The default: each delta written and flushed as it arrives, one line feed
// at the end. Text written before a failure stays written.
CommandResult print_streamed(const resolve::Credential& cred, std::string_view model,
                             const Json& body) {
  bool printed = false;
  TransferLine line(waiting_line(model));
  const auto done = wire::chat_stream(*cred.host, cred.key, cred.source, body, CHAT_TIMEOUT_S,
                                      [&](std::string_view delta) {
                                        if (delta.empty()) return true;
                                        if (!printed) line.stop();
                                        printed = true;
                                        note_chat_text(delta);
                                        out(delta);
                                        flush_out();
                                        return true;
                                      });
  line.stop();
  if (done) note_chat_done(*done);
  if (!done) return std::unexpected(runtime_failure(done.error()));
  if (!printed) return std::unexpected(runtime_failure("the model returned no text"));
  out("\n");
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

CommandResult chat(Args args) {
  const bool json = has_switch(args, "--json");
  const bool raw = has_switch(args, "--raw");
  const bool no_think = has_switch(args, "--no-think");
  const std::vector<std::string> operands = positionals(args);
  if (operands.empty() && !interactive_terminals())
    return std::unexpected(usage(std::string(USAGE_LINE)));

  const auto earlier = continued_conversation(args);
  if (!earlier) return std::unexpected(earlier.error());
  const std::string model =
      flag_value(args, "--model")
          .value_or(*earlier ? (*earlier)->model : std::string(DEFAULT_CHAT_MODEL));
  if (auto row = catalog::find_row(model, catalog::ModelKind::Chat); !row)
    return std::unexpected(usage(row.error()));
  const auto max_tokens = max_tokens_of(args);
  if (!max_tokens) return std::unexpected(max_tokens.error());
  const auto effort = reasoning_effort_of(args);
  if (!effort) return std::unexpected(effort.error());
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
  const auto credential =
      credential_for(model, args, *earlier ? std::optional((*earlier)->host) : std::nullopt);
  if (!credential) return std::unexpected(credential.error());
  std::optional<std::string> system = flag_value(args, "--system");
  if (!system && *earlier) system = (*earlier)->system;

  Json body = chat_body(model, *prompt, system, *max_tokens, *effort, no_think, !raw);
  if (*earlier) add_earlier_turns(body, (*earlier)->messages);
  note_model(model);
  note_prompt(*prompt);
  note_chat_request(body, *earlier, system);
  if (raw) return print_raw(*credential, model, body);
  if (json) return print_collected(*credential, model, body);
  return print_streamed(*credential, model, body);
}

}  // namespace nimbra
