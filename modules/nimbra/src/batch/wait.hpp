// Waiting for a batch to end, on the task lane's seams: the same 15-second
// interval, but no overall bound (a batch runs for hours), ended by the
// batch itself or by the user.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "command_error.hpp"
#include "nimbra/resolve.hpp"
#include "tasks.hpp"

namespace nimbra::batch_lane {

// Asks at once and then every 15 s until the batch has ended (completed,
// failed, expired, cancelled); returns that answer. Each change of status
// or counts is one progress line, "batch {id}: {status} — {counts}";
// `waiting` gets the status line's text ("in_progress · 1,234 of 20,000")
// and the seconds waited.
[[nodiscard]] std::expected<nlohmann::ordered_json, CommandError> wait_for_batch(
    const PollSeams& seams, std::string_view id);

// The seams for a real credential: the batch's GET, a real sleep that keeps
// the status line ("batch in_progress · 1,234 of 20,000 · 38 min") on a
// terminal, and progress lines on standard error.
[[nodiscard]] PollSeams live_batch_seams(const resolve::Credential& credential);

// While it lives, an interrupt, hang-up or termination first prints
// "batch {id} goes on at the service — resume with: orvik nimbra batch {id}
// --wait" on standard error, then ends the process as it would have.
class ResumeNote {
 public:
  explicit ResumeNote(std::string_view id);
  ~ResumeNote();
  ResumeNote(const ResumeNote&) = delete;
  ResumeNote& operator=(const ResumeNote&) = delete;
};

}  // namespace nimbra::batch_lane
