// What the batch command prints of the service's batch objects: pure
// functions from an answer to lines of text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::batch_lane {

// "orvik nimbra batch {id} --wait".
[[nodiscard]] std::string resume_command(std::string_view id);

// completed, failed, expired and cancelled: the batch will not change again.
[[nodiscard]] bool has_ended(std::string_view status);

// The batch's "status", or "unknown" when it carries none.
[[nodiscard]] std::string status_of(const nlohmann::ordered_json& batch);

// "{completed}/{total} completed, {failed} failed" (missing counts are 0).
[[nodiscard]] std::string counts_text(const nlohmann::ordered_json& batch);

// "in_progress · 1,234 of 20,000": the status line's view of a batch.
[[nodiscard]] std::string progress_text(const nlohmann::ordered_json& batch);

// "38 s", "38 min", "3 h 5 min".
[[nodiscard]] std::string elapsed_text(std::int64_t seconds);

// "2026-12-13 04:55:00 UTC".
[[nodiscard]] std::string utc_time(std::int64_t unix_seconds);

// The report of one batch: "batch {id}: {status} — {counts}", then each
// time that is set ("  created      2026-…"), the file ids that are set,
// and each error of a failed validation ("  line 1: [code] message").
// Texts from the service have their controls escaped.
[[nodiscard]] std::vector<std::string> status_lines(const nlohmann::ordered_json& batch);

// One line of the listing: id, status, counts, creation time, name.
[[nodiscard]] std::string list_line(const nlohmann::ordered_json& batch);

}  // namespace nimbra::batch_lane
