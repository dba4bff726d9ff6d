/*
 * Turns a batch object from the service into printable text: a one-line status or progress
 * summary, a full multi-line report, and a row of a listing. Every value is read through a JSON
 * pointer with a fallback, so a missing or wrongly typed member gives a default such as "?",
 * "unknown", "-" or 0 rather than an error. Strings sent by the service go through shown before
 * they are printed.
 */
#include "batch/report.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "batch/input.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"

namespace nimbra::batch_lane {

namespace {

using Json = nlohmann::ordered_json;

// The times of a batch in the order they happen, with their labels.
constexpr auto TIMES = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"/created_at", "created"},
    {"/in_progress_at", "in_progress"},
    {"/finalizing_at", "finalizing"},
    {"/completed_at", "completed"},
    {"/failed_at", "failed"},
    {"/expired_at", "expired"},
    {"/cancelling_at", "cancelling"},
    {"/cancelled_at", "cancelled"},
    {"/expires_at", "expires"},
});
// The longest labels, "in_progress" and "output file", have 11 characters, so a width of 13 leaves
// at least two spaces before each value.
constexpr std::size_t LABEL_WIDTH = 13;

constexpr auto ENDED =
    std::to_array<std::string_view>({"completed", "failed", "expired", "cancelled"});

// Missing members, floats and other non-integers read as 0, and a negative integer is clamped to 0
// (-5 gives 0); an unsigned value is read as unsigned, so counts above the int64 range are never
// cast through a signed type.
std::uint64_t count_at(const Json& batch, std::string_view pointer) {
  const Json* value = json_pointer::at(batch, pointer);
  if (value == nullptr || !value->is_number_integer()) return 0;
  return value->is_number_unsigned()
             ? value->get<std::uint64_t>()
             : static_cast<std::uint64_t>(std::max<std::int64_t>(0, value->get<std::int64_t>()));
}

std::string shown(std::string_view server_text) { return text::escape_controls(server_text); }

// A found string has its controls escaped, but the fallback is returned exactly as given.
std::string string_or(const Json& value, std::string_view pointer, std::string_view fallback) {
  const std::string* found = json_pointer::string_at(value, pointer);
  return found != nullptr ? shown(*found) : std::string(fallback);
}

}  // namespace

std::string resume_command(std::string_view id) {
  return "orvik nimbra batch " + std::string(id) + " --wait";
}

bool has_ended(std::string_view status) {
  for (const auto ended : ENDED)
    if (status == ended) return true;
  return false;
}

std::string status_of(const Json& batch) { return string_or(batch, "/status", "unknown"); }

std::string counts_text(const Json& batch) {
  return grouped(count_at(batch, "/request_counts/completed")) + "/" +
         grouped(count_at(batch, "/request_counts/total")) + " completed, " +
         grouped(count_at(batch, "/request_counts/failed")) + " failed";
}

// Completed and failed both count as done: 1,200 completed and 34 failed out of 20,000 give
// "in_progress · 1,234 of 20,000".
std::string progress_text(const Json& batch) {
  const std::uint64_t done =
      count_at(batch, "/request_counts/completed") + count_at(batch, "/request_counts/failed");
  return status_of(batch) + " · " + grouped(done) + " of " +
         grouped(count_at(batch, "/request_counts/total"));
}

// Only whole units are shown, rounded down: 3,725 s is 62 min, which prints as "1 h 2 min". A
// negative count is below 60, so it prints in seconds.
std::string elapsed_text(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

std::string utc_time(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // When the time cannot be broken down, the raw number is printed instead of failing.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  std::array<char, 32> buffer{};
  // strftime returns 0 when the text does not fit, and that gives an empty string; with a
  // four-digit year the text needs 23 characters, well under 32.
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buffer.data(), n);
}

std::vector<std::string> status_lines(const Json& batch) {
  std::vector<std::string> lines;
  lines.push_back("batch " + string_or(batch, "/id", "?") + ": " + status_of(batch) + " — " +
                  counts_text(batch));
  // A time that is absent or not an integer is skipped, so each line is a time the service set,
  // listed in the order of TIMES.
  for (const auto& [pointer, label] : TIMES) {
    const Json* value = json_pointer::at(batch, pointer);
    if (value == nullptr || !value->is_number_integer()) continue;
    lines.push_back("  " + text::pad_right(label, LABEL_WIDTH) +
                    utc_time(value->get<std::int64_t>()));
  }
  for (const auto& [pointer, label] : std::to_array<std::pair<std::string_view, std::string_view>>(
           {{"/input_file_id", "input file"},
            {"/output_file_id", "output file"},
            {"/error_file_id", "error file"}}))
    if (const std::string* id = json_pointer::string_at(batch, pointer))
      lines.push_back("  " + text::pad_right(label, LABEL_WIDTH) + shown(*id));
  // Without an errors array the report ends after the file ids. Each error adds one line, which
  // starts with its line number when that is an integer; a missing code prints as "[]".
  const Json* errors = json_pointer::at(batch, "/errors/data");
  if (errors == nullptr || !errors->is_array()) return lines;
  for (const Json& error : *errors) {
    std::string line = "  ";
    if (const Json* at = json_pointer::at(error, "/line"); at != nullptr && at->is_number_integer())
      line += "line " + std::to_string(at->get<std::int64_t>()) + ": ";
    line +=
        "[" + string_or(error, "/code", "") + "] " + string_or(error, "/message", "(no message)");
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string list_line(const Json& batch) {
  // The columns are 44, 11 and 28 wide. The creation time is "-" when it is absent, and
  // metadata.ds_name is appended only when it is a string.
  std::string created = "-";
  if (const Json* at = json_pointer::at(batch, "/created_at");
      at != nullptr && at->is_number_integer())
    created = utc_time(at->get<std::int64_t>());
  std::string line = text::pad_right(string_or(batch, "/id", "?"), 44) + "  " +
                     text::pad_right(status_of(batch), 11) + "  " +
                     text::pad_right(counts_text(batch), 28) + "  " + created;
  if (const std::string* name = json_pointer::string_at(batch, "/metadata/ds_name"))
    line += "  " + shown(*name);
  return line;
}

}  // namespace nimbra::batch_lane
