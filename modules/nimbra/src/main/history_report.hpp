// How the history's entries, conversations, usage and tasks are shown: the
// lines of the listings and the members of the JSON documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "nimbra/history.hpp"

namespace nimbra {

// "2026-12-13 04:50" in local time (with ":SS" when `seconds`).
[[nodiscard]] std::string local_time(std::int64_t ms, bool seconds = false);
// ISO 8601 in local time with its offset: "2026-12-13T04:50:12+01:00".
[[nodiscard]] std::string iso_time(std::int64_t ms);

// The columns a listing may use: the terminal's width when standard output
// is one, else 80.
[[nodiscard]] std::size_t listing_width();

// The first line of a text, control characters escaped.
[[nodiscard]] std::string first_line_shown(std::string_view text);
// A text for the terminal: each line's control characters escaped, the
// line feeds kept.
[[nodiscard]] std::string lines_shown(std::string_view text);

// "{id}  {local time}  {command}  {model}  {mark}{first line of prompt}",
// cut to `width`; the mark is "! " for a failed entry and "~ " for a cut one.
[[nodiscard]] std::string entry_line(const history::Row& row, std::size_t width);
// {"id","conversation","started","duration_ms","command","model","host",
// "prompt","exit_status","cut"}.
[[nodiscard]] nlohmann::ordered_json entry_summary(const history::Row& row);
// The summary and everything else recorded: "key_source","options",
// "request_ids","usage","message","system","content","attachments",
// "answer","reasoning","finish_reason","task_id","task_status","paths".
[[nodiscard]] nlohmann::ordered_json entry_whole(const history::Row& row);

// The lines of `history show` for one entry and for a conversation.
[[nodiscard]] std::string entry_text(const history::Row& row);
[[nodiscard]] std::string conversation_text(const history::Conversation& conversation);

}  // namespace nimbra
