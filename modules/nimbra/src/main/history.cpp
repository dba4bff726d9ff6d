// orvik nimbra history …: what earlier commands asked and got, from the
// history database. Its sub-words are a small table, as the commands are.
#include <algorithm>
#include <array>

#include "commands.hpp"
#include "history_report.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "recording.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

// The history command sends its first positional operand to a handler. With no operand it lists
// recent entries, runs a --search, or, with --usage, totals the last days. Any other first word is
// looked up in SUB_WORDS, and the remaining operands go to show, forget or path. Every handler
// gets one Request built from the arguments. Each handler opens the store through read_history,
// whose value may be empty when there is no history, and decides for itself what that means.
// --json switches each handler from plain lines to a single JSON document.
constexpr std::string_view USAGE_LINE =
    "usage: orvik nimbra history [--limit N] [--json] | --search TEXT | --usage | show ID | "
    "forget ID|--older-than DAYS|--all | path";
// Used only when --limit is absent; --limit itself must be 1 or more.
constexpr int DEFAULT_LIMIT = 20;
constexpr int USAGE_DAYS = 30;
// Milliseconds in a day, 86,400,000, so that "--older-than 7" cuts at now_ms() minus 604,800,000.
constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;

// The arguments are kept whole so that handlers can read their own flags; history() removes the
// sub-word from operands before any handler sees them.
struct Request {
  Args args;
  std::vector<std::string> operands;  // after the sub-word
  bool json = false;
};

// "--limit 0", "--limit -3" or a non-number is a usage error that quotes the text given; no flag
// at all gives DEFAULT_LIMIT.
std::expected<int, CommandError> limit_of(Args args) {
  const auto value = flag_value(args, "--limit");
  if (!value) return DEFAULT_LIMIT;
  const auto n = parse_int32(*value);
  if (!n || *n < 1)
    return std::unexpected(
        usage("--limit needs a positive integer, got " + text::quoted_literal(*value)));
  return *n;
}

// With no rows, JSON still prints {"entries":[]} while plain text prints nothing; the width is
// taken once so that every line is cut to the same listing width.
CommandResult print_rows(const std::vector<history::Row>& rows, bool json) {
  if (json) {
    Json entries = Json::array();
    for (const history::Row& row : rows) entries.push_back(entry_summary(row));
    out_json(Json{{"entries", std::move(entries)}});
    return {};
  }
  const std::size_t width = listing_width();
  for (const history::Row& row : rows) out_line(entry_line(row, width));
  return {};
}

// Without a store, rows stay empty and the listing is empty rather than an error.
CommandResult list(const Request& request) {
  const auto limit = limit_of(request.args);
  if (!limit) return std::unexpected(limit.error());
  auto store = read_history("history");
  if (!store) return std::unexpected(store.error());
  std::vector<history::Row> rows;
  if (*store) {
    const auto search = flag_value(request.args, "--search");
    if (search) {
      auto found = (*store)->search(*search, *limit);
      // A query the store cannot parse is the user's mistake, so it becomes a usage error
      // explaining the syntax; any other search failure is a runtime failure.
      if (!found && found.error().bad_query)
        return std::unexpected(
            usage("cannot search for " + text::quoted_literal(*search) +
                  ": words are matched together, \"double quotes\" make a phrase, and other "
                  "punctuation needs quoting"));
      if (!found) return std::unexpected(runtime_failure(found.error().message));
      rows = std::move(*found);
    } else {
      auto listed = (*store)->list(*limit);
      if (!listed) return std::unexpected(runtime_failure(listed.error()));
      rows = std::move(*listed);
    }
  } else if (has_switch(request.args, "--search") && !flag_value(request.args, "--search")) {
    return std::unexpected(usage("--search needs a text"));
  }
  return print_rows(rows, request.json);
}

// What an id names, or the error: unknown (runtime), ambiguous (usage).
std::expected<history::Found, CommandError> find(history::Store& store, const std::string& id) {
  auto found = store.find(id);
  if (!found) return std::unexpected(runtime_failure(found.error()));
  if (found->ambiguous)
    return std::unexpected(usage(text::quoted_literal(id) +
                                 " begins more than one id in the history — give more of it"));
  if (!found->entry && !found->conversation)
    return std::unexpected(runtime_failure("no entry or conversation " + text::quoted_literal(id) +
                                           " in the history"));
  return std::move(*found);
}

CommandResult show(const Request& request) {
  if (request.operands.empty()) return std::unexpected(usage(std::string(USAGE_LINE)));
  const std::string& id = request.operands.front();
  auto store = read_history("history show");
  if (!store) return std::unexpected(store.error());
  // No history at all gets the same message as an id that is not in it.
  if (!*store)
    return std::unexpected(runtime_failure("no entry or conversation " + text::quoted_literal(id) +
                                           " in the history"));
  auto found = find(**store, id);
  if (!found) return std::unexpected(found.error());
  // A chat entry is shown with its whole conversation.
  if (!found->conversation && found->entry->conversation) {
    auto whole = (*store)->conversation(*found->entry->conversation);
    if (!whole) return std::unexpected(runtime_failure(whole.error()));
    found->conversation = std::move(*whole);
  }
  if (found->conversation) {
    if (request.json) {
      Json turns = Json::array();
      for (const history::Row& turn : found->conversation->turns)
        turns.push_back(entry_whole(turn));
      out_json(Json{{"conversation", found->conversation->id}, {"turns", std::move(turns)}});
    } else {
      out(conversation_text(*found->conversation));
    }
    return {};
  }
  if (request.json)
    out_json(entry_whole(*found->entry));
  else
    out(entry_text(*found->entry));
  return {};
}

// --all wins over --older-than, which wins over an id operand; an id is used only when neither
// flag is given.
CommandResult forget(const Request& request) {
  const bool all = has_switch(request.args, "--all");
  const auto days_text = flag_value(request.args, "--older-than");
  if (!all && !days_text && request.operands.empty())
    return std::unexpected(usage(std::string(USAGE_LINE)));
  std::optional<std::int32_t> days;
  if (days_text) {
    days = parse_int32(*days_text);
    if (!days || *days < 0)
      return std::unexpected(
          usage("--older-than needs a number of days, got " + text::quoted_literal(*days_text)));
  }
  auto store = read_history("history forget");
  if (!store) return std::unexpected(store.error());
  // Without a store, --all and --older-than go on and report zero removed, but a single id can
  // only be unknown.
  if (!*store && !all && !days)
    return std::unexpected(runtime_failure("no entry or conversation " +
                                           text::quoted_literal(request.operands.front()) +
                                           " in the history"));
  const auto count = [](std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
  };
  if (all || days) {
    std::int64_t removed = 0;
    if (*store) {
      // days is widened to 64 bits by DAY_MS before multiplying; "--older-than 0" cuts at the
      // present moment.
      auto done = all ? (*store)->forget_all() : (*store)->forget_before(now_ms() - *days * DAY_MS);
      if (!done) return std::unexpected(runtime_failure(done.error()));
      removed = *done;
    }
    out_line("forgot " + count(removed) +
             (all ? std::string() : " older than " + std::to_string(*days) + " days"));
    return {};
  }
  auto found = find(**store, request.operands.front());
  if (!found) return std::unexpected(found.error());
  auto removed = (*store)->forget(*found);
  if (!removed) return std::unexpected(runtime_failure(removed.error()));
  if (found->conversation)
    out_line("forgot conversation " + found->conversation->id + " (" + count(*removed) + ")");
  else
    out_line("forgot entry " + found->entry->id);
  return {};
}

// An error reading the location is a runtime failure. An empty location means the history is
// switched off, and the message treats that as a usage error.
CommandResult path(const Request&) {
  const auto where = history_path();
  if (!where) return std::unexpected(runtime_failure("history: " + where.error()));
  if (!*where)
    return std::unexpected(
        usage("history path needs the history, which is off (ORVIK_NIMBRA_HISTORY=off)"));
  out_line((*where)->string());
  return {};
}

// An empty day or model is omitted, so the total row, whose model is empty, carries no model key.
Json usage_json(const history::UsageRow& row) {
  Json out = Json::object();
  if (!row.day.empty()) out["day"] = row.day;
  if (!row.model.empty()) out["model"] = row.model;
  out["entries"] = row.entries;
  out["tokens_in"] = row.tokens_in;
  out["tokens_out"] = row.tokens_out;
  out["reasoning_tokens"] = row.reasoning_tokens;
  out["characters"] = row.characters;
  out["seconds"] = row.seconds;
  out["pictures"] = row.pictures;
  return out;
}

// The widths match the header printed in usage_report. Seconds get one decimal, so 12.345 shows as
// "12.3".
std::string usage_line(const history::UsageRow& row) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", row.seconds);
  std::string line =
      text::pad_right(row.day, 10) + "  " + text::pad_right(text::escape_controls(row.model), 24);
  for (const std::int64_t n :
       {row.entries, row.tokens_in, row.tokens_out, row.reasoning_tokens, row.characters})
    line += "  " + text::pad_right(std::to_string(n), 9);
  line += "  " + text::pad_right(seconds, 8) + "  " + std::to_string(row.pictures);
  return line;
}

CommandResult usage_report(const Request& request) {
  auto store = read_history("history --usage");
  if (!store) return std::unexpected(store.error());
  std::vector<history::UsageRow> rows;
  if (*store) {
    // The report covers USAGE_DAYS back from now, a cutoff of now_ms() minus 2,592,000,000.
    auto read = (*store)->usage(now_ms() - USAGE_DAYS * DAY_MS);
    if (!read) return std::unexpected(runtime_failure(read.error()));
    rows = std::move(*read);
  }
  // The total row has the day "total" and an empty model, and it adds up every row. With no store
  // it stays all zeros and is still printed.
  history::UsageRow total{"total", ""};
  for (const history::UsageRow& row : rows) {
    total.entries += row.entries;
    total.tokens_in += row.tokens_in;
    total.tokens_out += row.tokens_out;
    total.reasoning_tokens += row.reasoning_tokens;
    total.characters += row.characters;
    total.seconds += row.seconds;
    total.pictures += row.pictures;
  }
  if (request.json) {
    Json days = Json::array();
    for (const history::UsageRow& row : rows) days.push_back(usage_json(row));
    Json sum = usage_json(total);
    // In JSON the total is a separate key, so its "day" label is removed.
    sum.erase("day");
    out_json(Json{{"days", std::move(days)}, {"total", std::move(sum)}});
    return {};
  }
  out_line(
      "day         model                     entries    in         out        reasoning  "
      "chars      seconds   pictures");
  for (const history::UsageRow& row : rows) out_line(usage_line(row));
  out_line(usage_line(total));
  return {};
}

// One row of the sub-word table: the word matched exactly, and its handler.
struct SubWord {
  std::string_view word;
  CommandResult (*run)(const Request&);
};

constexpr auto SUB_WORDS = std::to_array<SubWord>({
    {"show", show},
    {"forget", forget},
    {"path", path},
});

}  // namespace

// Only the first operand can be a sub-word. --usage counts only when there are no operands, and an
// unknown word prints the usage line.
CommandResult history(Args args) {
  Request request{args, positionals(args, "history"), has_switch(args, "--json")};
  if (request.operands.empty()) {
    if (has_switch(args, "--usage")) return usage_report(request);
    return list(request);
  }
  const std::string word = request.operands.front();
  request.operands.erase(request.operands.begin());
  for (const SubWord& sub : SUB_WORDS)
    if (sub.word == word) return sub.run(request);
  return std::unexpected(usage(std::string(USAGE_LINE)));
}

}  // namespace nimbra
