// orvik nimbra batch …: many prompts on the service's batch engine. The
// sub-words are a table like the command table; `batch <id>` (no sub-word)
// inspects, waits for and collects one batch.
#include <algorithm>
#include <array>
#include <filesystem>
#include <span>

#include "batch/input.hpp"
#include "batch/report.hpp"
#include "batch/results.hpp"
#include "batch/service.hpp"
#include "batch/submit.hpp"
#include "batch/wait.hpp"
#include "commands.hpp"
#include "credential.hpp"
#include "nimbra/catalog.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "recording.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;
using Operands = std::span<const std::string>;

constexpr std::string_view DEFAULT_MODEL = "qwen3.8-max";
constexpr std::string_view DEFAULT_WINDOW = "24h";
// Counted in characters by text::char_count, not bytes. The default name taken from the file name
// is cut to the same length.
constexpr std::size_t MAX_NAME_CHARS = 100;
constexpr std::size_t PAGE_SIZE = 100;
// The listing follows the service's pages up to this many batches.
constexpr std::size_t MAX_PAGES = 100;

constexpr std::string_view USAGE_LINE =
    "usage: orvik nimbra batch submit FILE [--model M] [--system S] [--window 24h] [--name TEXT]\n"
    "       orvik nimbra batch <id> [--wait] [--results] [--text] [--out DIR]\n"
    "       orvik nimbra batch list\n"
    "       orvik nimbra batch cancel <id>";

// Batch and file ids go into URL paths: letters, digits, "-", "_", ".".
std::expected<std::string, CommandError> checked_id(const std::string& id) {
  // ASCII letters, digits and "-", "_" and "." only, and never empty. "a/b" is rejected.
  const bool plain = !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  if (!plain) return std::unexpected(usage("not a batch id: " + text::quoted_literal(id)));
  return id;
}

CommandResult submit(Args args, Operands operands) {
  const bool json = has_switch(args, "--json");
  // operands[0] is the sub-word "submit", so the file is operands[1].
  if (operands.size() < 2) return std::unexpected(usage(std::string(USAGE_LINE)));
  const std::string& file = operands[1];
  auto window = batch_lane::checked_window(
      flag_value(args, "--window").value_or(std::string(DEFAULT_WINDOW)));
  if (!window) return std::unexpected(window.error());
  std::optional<std::string> name = flag_value(args, "--name");
  if (name && text::char_count(*name) > MAX_NAME_CHARS)
    return std::unexpected(usage("--name holds at most 100 characters"));
  // Standard input ("-") gets no default name. "prompts/q.txt" gets the name "q.txt".
  if (!name && file != "-")
    name = std::string(
        text::first_chars(std::filesystem::path(file).filename().string(), MAX_NAME_CHARS));
  const std::string model = flag_value(args, "--model").value_or(std::string(DEFAULT_MODEL));
  // The model is checked against the chat catalog even when it is only the default.
  if (auto row = catalog::find_row(model, catalog::ModelKind::Chat); !row)
    return std::unexpected(usage(row.error()));

  const auto system = flag_value(args, "--system");
  // These calls come before prepare_input, so they happen even when the input then fails.
  note_model(model);
  note_prompt(file);
  auto input = batch_lane::prepare_input(file, {model, system});
  if (!input) return std::unexpected(input.error());
  // Request lines carry their own model and messages: a flag that would
  // have changed them must not be dropped without a word.
  if (!input->checked.converted && (has_switch(args, "--model") || system))
    return std::unexpected(usage("--model and --system shape the prompts of a text file; " +
                                 text::escape_controls(file) + " holds complete request lines"));
  // The credential is resolved only after the input is read and checked, so a bad file fails
  // without any key lookup.
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());
  return batch_lane::send_batch(std::move(*input), *credential,
                                {std::move(*window), std::move(name), json});
}

CommandResult list(Args args, Operands /*operands*/) {
  const bool json = has_switch(args, "--json");
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());
  Json all = Json::array();
  std::optional<std::string> after;
  // Each page starts after the previous page's last_id. The walk stops when has_more is missing,
  // not a boolean or false, or when last_id is missing or not a plain id, so an odd cursor never
  // reaches a URL.
  for (std::size_t page = 0; page < MAX_PAGES; ++page) {
    auto answer = batch_lane::list_batches(*credential, PAGE_SIZE, after);
    // A failed page discards the pages already gathered.
    if (!answer) return std::unexpected(runtime_failure(answer.error()));
    // An empty listing has "data": null.
    if (const Json* data = json_pointer::at(*answer, "/data"); data != nullptr && data->is_array())
      for (const Json& item : *data) all.push_back(item);
    const Json* more = json_pointer::at(*answer, "/has_more");
    const std::string* last = json_pointer::string_at(*answer, "/last_id");
    if (more == nullptr || !more->is_boolean() || !more->get<bool>() || last == nullptr ||
        !checked_id(*last))
      break;
    after = *last;
  }
  if (json) {
    out_json(all);
    return {};
  }
  if (all.empty()) out_line("no batches");
  for (const Json& item : all) out_line(batch_lane::list_line(item));
  return {};
}

CommandResult cancel(Args args, Operands operands) {
  const bool json = has_switch(args, "--json");
  if (operands.size() < 2) return std::unexpected(usage(std::string(USAGE_LINE)));
  auto id = checked_id(operands[1]);
  if (!id) return std::unexpected(id.error());
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());
  auto answer = batch_lane::cancel_batch(*credential, *id);
  if (!answer) return std::unexpected(runtime_failure(answer.error()));
  note_task(*id, batch_lane::status_of(*answer));
  if (json) {
    out_json(*answer);
    return {};
  }
  out_line("batch " + *id + ": " + batch_lane::status_of(*answer) +
           " — follow with: " + batch_lane::resume_command(*id));
  return {};
}

// The input order recorded at submit: in the results folder, else in the
// batch's own folder.
std::expected<std::vector<std::string>, CommandError> input_order(const std::filesystem::path& dir,
                                                                  const std::string& id) {
  const std::filesystem::path here = dir / batch_lane::ORDER_FILE;
  const std::filesystem::path own = std::filesystem::path(id) / batch_lane::ORDER_FILE;
  std::error_code ec;
  // The batch's own folder is used only when the results folder has no order file; when both have
  // one, the results folder wins. A filesystem error counts as "not there".
  if (!std::filesystem::exists(here, ec) && std::filesystem::exists(own, ec))
    return batch_lane::read_order(own);
  if (!std::filesystem::exists(here, ec))
    return std::unexpected(runtime_failure(
        "answers.txt follows the input order that submit records in " + own.string() +
        ", which is not there — collect without --text, or from the folder submit ran in"));
  return batch_lane::read_order(here);
}

// Downloads what an ended batch has into its results folder.
CommandResult collect(Args args, const resolve::Credential& credential, const std::string& id,
                      const Json& answer, bool json) {
  // Without --out, the folder is the id itself, relative to the current directory.
  const std::filesystem::path dir = flag_value(args, "--out").value_or(id);
  std::optional<std::vector<std::string>> order;
  // The order is read before any download, so a missing order file fails before anything is
  // fetched.
  if (has_switch(args, "--text")) {
    auto read = input_order(dir, id);
    if (!read) return std::unexpected(read.error());
    order = std::move(*read);
  }
  const batch_lane::FileFetcher fetch = [&](std::string_view file_id, const wire::ByteSink& sink) {
    const long timeout_s = batch_lane::download_timeout_s(credential, file_id);
    // The status line lives only for this one download and closes when the lambda returns.
    const TransferLine line(
        [](const wire::Progress& progress) { return download_text(progress, 0, 1); });
    return batch_lane::download_file(credential, file_id, timeout_s, sink);
  };
  auto paths = batch_lane::save_results(answer, dir, order, fetch);
  if (!paths) return std::unexpected(paths.error());
  if (json) {
    out_json(Json{{"batch", answer}, {"paths", *paths}});
  } else {
    for (const std::string& line : batch_lane::status_lines(answer)) out_line(line);
    for (const std::string& path : *paths) out_line(path);
  }
  // A failed batch with nothing saved still prints its status lines, then returns an error. A
  // failed batch that left some files counts as success.
  if (paths->empty() && batch_lane::status_of(answer) == "failed")
    return std::unexpected(runtime_failure("batch " + id + " failed — nothing to download"));
  return {};
}

CommandResult inspect(Args args, const std::string& operand) {
  const bool json = has_switch(args, "--json");
  const bool wait = has_switch(args, "--wait");
  // --text implies --results.
  const bool results = has_switch(args, "--results") || has_switch(args, "--text");
  auto id = checked_id(operand);
  if (!id) return std::unexpected(id.error());
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());

  std::expected<Json, CommandError> answer;
  if (wait) {
    // The note covers only the wait. An interrupt during the collect that follows prints no resume
    // line.
    const batch_lane::ResumeNote note(*id);
    answer = batch_lane::wait_for_batch(batch_lane::live_batch_seams(*credential), *id);
  } else if (auto got = batch_lane::get_batch(*credential, *id); got) {
    answer = std::move(*got);
  } else {
    answer = std::unexpected(runtime_failure(got.error()));
  }
  if (!answer) return std::unexpected(answer.error());
  const std::string status = batch_lane::status_of(*answer);
  note_task(*id, status);
  // wait_for_batch returns only an ended status, so --wait always collects. Plain --results
  // collects only if the batch has already ended.
  if ((wait || results) && batch_lane::has_ended(status))
    return collect(args, *credential, *id, *answer, json);
  // Example: --results on a batch that is still in_progress fails with the resume command instead
  // of downloading.
  if (results)
    return std::unexpected(
        runtime_failure("batch " + *id + " is still " + status +
                        " — wait for it with: " + batch_lane::resume_command(*id)));
  if (json) {
    out_json(*answer);
    return {};
  }
  for (const std::string& line : batch_lane::status_lines(*answer)) out_line(line);
  // The resume hint appears only in text output for a batch that has not ended.
  if (!batch_lane::has_ended(status)) out_line("resume: " + batch_lane::resume_command(*id));
  return {};
}

struct SubWord {
  std::string_view word;
  CommandResult (*handler)(Args args, Operands operands);
};

// `batch <id>` is every other first operand.
constexpr auto SUB_WORDS = std::to_array<SubWord>({
    {"submit", submit},
    {"list", list},
    {"cancel", cancel},
});
// The completions offer the command table's list of them.
static_assert(std::ranges::equal(SUB_WORDS, command_flags::BATCH_WORDS, {}, &SubWord::word));

}  // namespace

// Sub-words must match exactly. Any other first operand, even a misspelt sub-word, is checked and
// looked up as a batch id.
CommandResult batch(Args args) {
  const auto operands = positionals(args, "batch");
  if (operands.empty()) return std::unexpected(usage(std::string(USAGE_LINE)));
  for (const SubWord& sub : SUB_WORDS)
    if (operands.front() == sub.word) return sub.handler(args, operands);
  return inspect(args, operands.front());
}

}  // namespace nimbra
