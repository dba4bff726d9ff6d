/*
 * Turns history rows into what the history commands print: single listing lines cut to a width,
 * JSON summaries and whole records, and multi-line texts for one entry or a whole conversation.
 * Times are stored as milliseconds and rendered in local time through localtime_r and strftime.
 * Prompts, models, answers and stored JSON meant for the terminal go through escape_controls, line
 * by line in lines_shown. The JSON documents carry those strings raw, and they nest the stored
 * JSON columns as parsed values rather than as text.
 */
#include "history_report.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>

#include "orvik/bounded_json.hpp"
#include "orvik/text.hpp"

namespace nimbra {

using Json = nlohmann::ordered_json;

namespace {

// Integer division drops the milliseconds, so 1500 ms becomes second 1. localtime_r fills the
// caller's struct instead of shared static storage.
std::tm local_tm(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

// strftime returns 0 when the result would not fit in the 64 bytes, and the string then comes back
// empty rather than truncated.
std::string format_tm(const std::tm& tm, const char* format) {
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return {buffer, n};
}

// A stored JSON text as a value; null when empty or unreadable.
Json stored_json(const std::string& text) {
  // An empty column counts as absent without calling the parser. A parse failure also yields null,
  // so one damaged column shows as null instead of failing the whole document.
  if (text.empty()) return nullptr;
  auto value = bounded_json::parse(text);
  return value ? std::move(*value) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string local_time(std::int64_t ms, bool seconds) {
  return format_tm(local_tm(ms), seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M");
}

std::string iso_time(std::int64_t ms) {
  // %z gives a sign and four digits. Inserting a colon after the hours turns "+0100" into
  // "+01:00", the ISO 8601 extended form. Any other length is left as strftime wrote it.
  std::string zone = format_tm(local_tm(ms), "%z");  // "+0100"
  if (zone.size() == 5) zone.insert(3, ":");
  return format_tm(local_tm(ms), "%Y-%m-%dT%H:%M:%S") + zone;
}

// A pipe or file on standard output, a failing ioctl, or a terminal reporting zero columns all
// fall back to 80.
std::size_t listing_width() {
  winsize size{};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
      size.ws_col > 0)
    return size.ws_col;
  return 80;
}

std::string first_line_shown(std::string_view text) {
  // find returns npos when there is no line feed, and substr(0, npos) then keeps the whole text.
  return text::escape_controls(text.substr(0, text.find('\n')));
}

std::string lines_shown(std::string_view text) {
  std::string out;
  // Each segment is escaped on its own and the line feed it was split on is added back. For
  // example, "a\nb\n" yields "a", "\n", "b", "\n" and a final empty segment, so a trailing line
  // feed survives.
  for (;;) {
    const auto end = text.find('\n');
    out += text::escape_controls(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

std::string entry_line(const history::Row& row, std::size_t width) {
  std::string line = row.id + "  " + local_time(row.started_ms) + "  " +
                     text::pad_right(row.command, 6) + "  " + text::escape_controls(row.model) +
                     "  ";
  // The failure mark takes precedence over the cut mark when both apply, so a failed entry never
  // also shows "~ ".
  if (row.exit_status != 0)
    line += "! ";
  else if (row.cut)
    line += "~ ";
  line += first_line_shown(row.prompt);
  // The cut applies to the whole assembled line. The prompt sits last, so it is what a narrow
  // width truncates first.
  return std::string(text::first_chars(line, width));
}

// ordered_json keeps insertion order, so the members appear in exactly the order they are set
// here. "conversation" is null when the row has none.
Json entry_summary(const history::Row& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["conversation"] = optional_text(row.conversation);
  out["started"] = iso_time(row.started_ms);
  out["duration_ms"] = row.duration_ms;
  out["command"] = row.command;
  out["model"] = row.model;
  out["host"] = row.host;
  out["prompt"] = row.prompt;
  out["exit_status"] = row.exit_status;
  out["cut"] = row.cut;
  return out;
}

// This starts from the summary, so its ten members come first and these follow. Stored JSON
// columns become nested values, or null when empty or unparsable. "content" is null both when
// absent and when unparsable.
Json entry_whole(const history::Row& row) {
  Json out = entry_summary(row);
  out["key_source"] = row.key_source;
  out["options"] = stored_json(row.options);
  out["request_ids"] = stored_json(row.request_ids);
  out["usage"] = stored_json(row.usage);
  out["message"] = row.message;
  out["system"] = optional_text(row.system);
  out["content"] = row.content ? stored_json(*row.content) : Json(nullptr);
  out["attachments"] = stored_json(row.attachments);
  out["answer"] = optional_text(row.answer);
  out["reasoning"] = optional_text(row.reasoning);
  out["finish_reason"] = optional_text(row.finish_reason);
  out["task_id"] = optional_text(row.task_id);
  out["task_status"] = optional_text(row.task_status);
  out["paths"] = stored_json(row.paths);
  return out;
}

// The header omits an empty model or host. The labelled lines below appear only when their column
// differs from its empty form: "{}" for options, "[]" for request ids and paths, an empty string
// for usage and message, and absence for the optional fields.
std::string entry_text(const history::Row& row) {
  std::string out = "entry " + row.id + " · " + row.command;
  if (!row.model.empty()) out += " · " + text::escape_controls(row.model);
  if (!row.host.empty()) out += " · " + row.host + " (key from " + row.key_source + ")";
  out += "\nstarted " + local_time(row.started_ms, true) + ", took " +
         std::to_string(row.duration_ms) + " ms, exit status " + std::to_string(row.exit_status);
  if (row.cut) out += ", cut";
  out += '\n';
  if (row.conversation) out += "conversation " + *row.conversation + '\n';
  if (row.options != "{}") out += "options " + lines_shown(row.options) + '\n';
  if (row.task_id)
    out += "task " + text::escape_controls(*row.task_id) + " " +
           text::escape_controls(row.task_status.value_or("")) + '\n';
  if (row.request_ids != "[]") out += "request ids " + lines_shown(row.request_ids) + '\n';
  if (!row.usage.empty()) out += "usage " + lines_shown(row.usage) + '\n';
  if (row.paths != "[]") out += "files " + lines_shown(row.paths) + '\n';
  if (!row.message.empty()) out += "error " + lines_shown(row.message) + '\n';
  if (row.system) out += "\nsystem:\n" + lines_shown(*row.system) + '\n';
  if (!row.prompt.empty()) out += "\nprompt:\n" + lines_shown(row.prompt) + '\n';
  if (row.answer) out += "\nanswer:\n" + lines_shown(*row.answer) + '\n';
  return out;
}

std::string conversation_text(const history::Conversation& conversation) {
  // The count is pluralised by hand: 1 gives "1 turn" and 3 gives "3 turns".
  std::string out = "conversation " + conversation.id + " · " +
                    std::to_string(conversation.turns.size()) +
                    (conversation.turns.size() == 1 ? " turn\n" : " turns\n");
  // This holds the previous turn's system prompt, so a system prompt shared by consecutive turns
  // prints only once, at the first of them.
  std::optional<std::string> system;
  for (const history::Row& turn : conversation.turns) {
    out += "\n[" + turn.id + "] " + local_time(turn.started_ms) + " · " +
           text::escape_controls(turn.model);
    if (turn.exit_status != 0) out += " · failed";
    if (turn.cut) out += " · cut";
    out += '\n';
    // A turn without a system prompt prints nothing but still resets the tracked value, so if a
    // later turn brings back the same prompt it is printed again.
    if (turn.system != system && turn.system) out += "system: " + lines_shown(*turn.system) + '\n';
    system = turn.system;
    out += "> " + lines_shown(turn.prompt) + '\n';
    // An empty answer is skipped just like a missing one, so no blank line follows the prompt.
    if (turn.answer && !turn.answer->empty()) out += lines_shown(*turn.answer) + '\n';
  }
  return out;
}

}  // namespace nimbra
