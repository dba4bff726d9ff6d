/*
 * Turns the first argument into an action. The help words, --describe and --version print fixed
 * text; any other word is looked up in the COMMANDS table, whose handler gets the remaining
 * arguments. Before a matched handler runs, the base-URL overrides are loaded and, for recording
 * commands, a history record is begun. An unmatched word is a usage error whose message lists the
 * table's listed words.
 */
#include "dispatch.hpp"

#include <algorithm>
#include <ranges>

#include "commands.hpp"
#include "nimbra/resolve.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "recording.hpp"

namespace nimbra {

// Printed as is for each help word and for an empty command line. It is not derived from COMMANDS,
// so a change to the table does not change it.
const std::string_view HELP_TEXT =
    "orvik nimbra — DashScope on YOUR key (no gateway, no fallback)\n"
    "\n"
    "  accounts [--example] [--json]   key provenance per host (never the key)\n"
    "  status [--host H] [--json]      keys resolve? host probes reachable?\n"
    "  models [--kind chat|image|video|speech] [--live] [--json]\n"
    "                                  the catalog — chat + media (data file).\n"
    "                                  --live asks the platform what it serves\n"
    "                                  TODAY and flags what this table lacks\n"
    "  chat \"<prompt>\" [--model M] [--host intl|asia] [--system S]\n"
    "       [--max-tokens N] [--reasoning-effort L] [--no-think]\n"
    "       [--raw|--json]             chat completions on the OpenAI-compatible\n"
    "                                  surface; STREAMS to stdout by default.\n"
    "                                  Default model qwen3.8-max\n"
    "  image \"<prompt>\" [--model M] [--size WxH] [--n N] [--edit FILE]…\n"
    "        [--negative S] [--seed N] [--no-prompt-extend]\n"
    "        [--wait|--submit] [--host intl|asia] [--json]\n"
    "                                  generate (or edit) images; files land in\n"
    "                                  ~/Pictures/generated\n"
    "  video \"<prompt>\" [--model M] [--image FILE|URL] [--last-frame FILE|URL] [--duration N]\n"
    "        [--size WxH | --resolution R --ratio R] [--seed N]\n"
    "        [--wait|--submit] [--host intl|asia] [--json]\n"
    "                                  submit a video task. DEFAULT --submit:\n"
    "                                  prints the task id + resume command\n"
    "  speech \"<text>\" [--model M] [--voice V] [--language L]\n"
    "        [--host intl|asia] [--json]\n"
    "                                  synthesize speech (synchronous lane)\n"
    "  task <id> [--wait] [--host intl|asia] [--json]\n"
    "                                  inspect/poll any submitted task; --wait\n"
    "                                  downloads the artifact on success\n"
    "  gallery [--json]                ~/Pictures/generated, newest first\n"
    "                                  (the SAME gallery orvik vorl writes)\n"
    "\n"
    "Credentials resolve: env DASHSCOPE_API_KEY → `secrets get DASHSCOPE_API_KEY`\n"
    "→ <fleet home>/config/alicloud-accounts.json DashScope keys[]. The env var\n"
    "alone is sufficient — nothing else is required. Keys are HOST-SCOPED: a\n"
    "pay-as-you-go key (sk-…) belongs to dashscope-intl.aliyuncs.com, a\n"
    "token-plan key (sk-sp-…) to token-plan.ap-southeast-1.maas.aliyuncs.com —\n"
    "a valid key on the wrong host 401s, and the error says so. Chat rides the\n"
    "OpenAI-compatible surface on both hosts; the marketplace model ZHIPU/GLM-5.3\n"
    "additionally wants DASHSCOPE_API_KEY_CREDITS (same intl host, a separate\n"
    "billing wallet).";

// The single line --describe prints.
const std::string_view DESCRIPTION =
    "nimbra — BYO-key DashScope: chat + image/video/speech + async tasks on your own key (your "
    "key, "
    "your bill)";

// NIMBRA_VERSION has to expand to a string literal, which is joined to the prefix at compile time.
const std::string_view VERSION_LINE = "orvik-nimbra " NIMBRA_VERSION;

// Lists the listed rows in table order. With this table the tail reads "chat, image, video,
// speech, task, models, status, accounts, gallery.", since transcribe, tasks, batch and history
// are unlisted. The word is quoted as given, without escaping.
std::string unknown_command_message(std::string_view word) {
  return "unknown command '" + std::string(word) + "'. Try: orvik nimbra " +
         text::join_comma(COMMANDS | std::views::filter(&Command::listed) |
                          std::views::transform(&Command::word)) +
         ".";
}

CommandResult run(Args args) {
  // No arguments act as the first help word, so a bare invocation prints the help.
  const std::string_view word = args.empty() ? HELP_WORDS[0] : std::string_view(args[0]);
  if (std::ranges::find(HELP_WORDS, word) != HELP_WORDS.end()) {
    out_line(HELP_TEXT);
    return {};
  }
  if (word == DESCRIBE_WORD) {
    out_line(DESCRIPTION);
    return {};
  }
  if (word == VERSION_WORD) {
    out_line(VERSION_LINE);
    return {};
  }
  // Words are matched exactly and in table order; the first row with the word wins.
  for (const auto& command : COMMANDS) {
    if (word != command.word) continue;
    // A bad base-URL override must stop every command that may use a host.
    if (auto loaded = resolve::load_base_url_overrides(); !loaded)
      return std::unexpected(runtime_failure(loaded.error()));
    // Only rows marked records begin a history record, with the arguments after the word, and this
    // happens before the handler runs.
    if (command.records) begin_record(command, args.subspan(1));
    return command.handler(args.subspan(1));
  }
  // Nothing matched, so the overrides were never loaded and a bad override cannot hide this usage
  // error.
  return std::unexpected(usage(unknown_command_message(word)));
}

}  // namespace nimbra
